/*
 * Reads the configuration built into the program as UTF-8 text and loads it through configure.
 */
#include <mutex>

#include <QFile>
#include <QTextStream>

#include "velk-smartcard.h"

// The resource lives in a static library: nothing registers it unless asked.
static void registerConfigResource()
{
    // Kept outside the namespace, because Q_INIT_RESOURCE does not work inside one.
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(smartcard_config); });
}

namespace velk::smartcard {

QString configResourceText()
{
    registerConfigResource();
    QFile file(QString::fromLatin1(CONFIG_RESOURCE_PATH));
    // The resulting empty text makes configure return 1, since pugixml rejects a document without
    // an element.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    return stream.readAll();
}

int configureFromResource()
{
    const QByteArray text = configResourceText().toUtf8();
    return configure(text.constData());
}

} // namespace velk::smartcard
