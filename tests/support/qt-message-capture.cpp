/*
 * Installs one Qt message handler for the process while at least one capture exists, and copies
 * each message into the list of every live capture. The first constructor swaps the handler in and
 * the last destructor puts the earlier one back, so captures may end in any order. One mutex
 * guards the registry and the lists, and the reading methods work on a copy taken under it.
 */
#include "qt-message-capture.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tolvane::test {

namespace {

// The captures alive now, and the handler that was there before the first of them.
std::mutex captureMutex;
std::vector<QList<QtMessageCapture::Message> *> active;
QtMessageHandler previous = nullptr;

void record(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    std::lock_guard<std::mutex> guard(captureMutex);
    // Nothing is passed on to the previous handler, so a captured message does not reach its
    // output.
    for (QList<QtMessageCapture::Message> *messages : active)
        messages->append({type, text});
}

} // namespace

QtMessageCapture::QtMessageCapture()
{
    std::lock_guard<std::mutex> guard(captureMutex);
    active.push_back(&messages_);
    // Installing again for a second capture would save record itself as the previous handler, and
    // the last destructor would then leave it in place.
    if (active.size() == 1)
        previous = qInstallMessageHandler(record);
}

QtMessageCapture::~QtMessageCapture()
{
    std::lock_guard<std::mutex> guard(captureMutex);
    active.erase(std::remove(active.begin(), active.end(), &messages_), active.end());
    if (active.empty())
        qInstallMessageHandler(previous);
}

QList<QtMessageCapture::Message> QtMessageCapture::recorded() const
{
    std::lock_guard<std::mutex> guard(captureMutex);
    return messages_;
}

QStringList QtMessageCapture::messages() const
{
    QStringList result;
    for (const Message &message : recorded())
        result << message.text;
    return result;
}

QStringList QtMessageCapture::texts(QtMsgType type) const
{
    QStringList result;
    for (const Message &message : recorded()) {
        if (message.type == type)
            result << message.text;
    }
    return result;
}

QString QtMessageCapture::dump() const
{
    QStringList lines;
    for (const Message &message : recorded())
        lines << QString::number(message.type) + QLatin1Char(' ') + message.text;
    return lines.join(QLatin1Char('\n'));
}

void QtMessageCapture::clear()
{
    std::lock_guard<std::mutex> guard(captureMutex);
    messages_.clear();
}

} // namespace tolvane::test
