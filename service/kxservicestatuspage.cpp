#include "kxservicestatuspage.h"

#include <QFile>

// The resource lives in a static library: registered by hand before the first read (outside
// any namespace, as the registration function's declaration must be).
static void registerServiceResource()
{
    Q_INIT_RESOURCE(service);
}

namespace kxservice {

const QByteArray &statusPage()
{
    static const QByteArray page = [] {
        registerServiceResource();
        QFile file(QStringLiteral(":/new/rs/service-status-page.html"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    return page;
}

} // namespace kxservice
