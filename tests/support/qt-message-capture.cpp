#include "qt-message-capture.h"

#include <mutex>

namespace tolvane::test {

namespace {

std::mutex captureMutex;
QList<QtMessageCapture::Message> captured;
QtMessageHandler previous = nullptr;

void record(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    std::lock_guard<std::mutex> guard(captureMutex);
    captured.append({type, text});
}

} // namespace

QtMessageCapture::QtMessageCapture()
{
    std::lock_guard<std::mutex> guard(captureMutex);
    captured.clear();
    previous = qInstallMessageHandler(record);
}

QtMessageCapture::~QtMessageCapture()
{
    qInstallMessageHandler(previous);
    std::lock_guard<std::mutex> guard(captureMutex);
    captured.clear();
}

QList<QtMessageCapture::Message> QtMessageCapture::messages() const
{
    std::lock_guard<std::mutex> guard(captureMutex);
    return captured;
}

QStringList QtMessageCapture::texts(QtMsgType type) const
{
    QStringList result;
    for (const Message &message : messages()) {
        if (message.type == type)
            result << message.text;
    }
    return result;
}

int QtMessageCapture::countContaining(const QString &part) const
{
    int count = 0;
    for (const Message &message : messages())
        count += message.text.contains(part) ? 1 : 0;
    return count;
}

QString QtMessageCapture::dump() const
{
    QStringList lines;
    for (const Message &message : messages())
        lines << QString::number(message.type) + QLatin1Char(' ') + message.text;
    return lines.join(QLatin1Char('\n'));
}

} // namespace tolvane::test
