/*
 * Collects log records from two sources, an Easylogging++ dispatch callback and a listener for
 * records that bypass it, in one list for the whole process. The constructor empties the list and
 * sets the flag before it hooks the sources in; the destructor unhooks them before it clears the
 * flag. The queries search a copy taken by records(), so they do not hold the lock meanwhile.
 */
#include "log-record-capture.h"

#include <atomic>
#include <mutex>
#include <string_view>

#include "velk-logging.h"

namespace tolvane::test {

namespace {

// Guards the list and the flag. It is not recursive, so code that holds it must not log: the
// callback would wait for its own thread.
std::mutex recordsMutex;
std::vector<LogRecordCapture::Record> capturedRecords;
// While false, records that still arrive are dropped.
bool capturing = false;

// The records the logging library writes past the logger's callbacks.
void hearRecord(el::Level level, std::string_view message)
{
    std::lock_guard<std::mutex> lock(recordsMutex);
    if (capturing)
        capturedRecords.push_back({level, "default", std::string(message)});
}

} // namespace

// Has no state of its own because Easylogging++ creates the object from its type; the records go
// to the shared list.
class LogRecordCapture::Callback : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData *data) override
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        if (capturing)
            capturedRecords.push_back({data->logMessage()->level(), data->logMessage()->logger()->id(),
                                       data->logMessage()->message()});
    }
};

LogRecordCapture::LogRecordCapture()
{
    static std::atomic<int> counter{0};
    // Easylogging++ keeps callbacks by id and ignores a second one under the same id, so each
    // capture gets a new one.
    id_ = "log-record-capture-" + std::to_string(counter++);
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        capturedRecords.clear();
        capturing = true;
    }
    el::Helpers::installLogDispatchCallback<Callback>(id_);
    velk::logging::setRecordListener(hearRecord);
}

LogRecordCapture::~LogRecordCapture()
{
    el::Helpers::uninstallLogDispatchCallback<Callback>(id_);
    velk::logging::setRecordListener(nullptr);
    std::lock_guard<std::mutex> lock(recordsMutex);
    capturing = false;
}

std::vector<LogRecordCapture::Record> LogRecordCapture::records() const
{
    std::lock_guard<std::mutex> lock(recordsMutex);
    return capturedRecords;
}

std::vector<std::string> LogRecordCapture::messages() const
{
    std::vector<std::string> out;
    for (const Record &record : records())
        out.push_back(record.message);
    return out;
}

int LogRecordCapture::count(const std::string &message) const
{
    int n = 0;
    for (const Record &record : records())
        n += record.message == message ? 1 : 0;
    return n;
}

int LogRecordCapture::countContaining(const std::string &part) const
{
    int n = 0;
    for (const Record &record : records())
        n += record.message.find(part) != std::string::npos ? 1 : 0;
    return n;
}

bool LogRecordCapture::has(el::Level level, const std::string &message) const
{
    for (const Record &record : records())
        if (record.level == level && record.message == message)
            return true;
    return false;
}

int LogRecordCapture::indexOf(const std::string &message, int from) const
{
    // A single snapshot serves the whole search. Records are only appended, so the index also fits
    // later snapshots until clear() or a new capture empties the list.
    const std::vector<Record> all = records();
    for (int i = from < 0 ? 0 : from; i < static_cast<int>(all.size()); ++i)
        if (all[i].message == message)
            return i;
    return -1;
}

void LogRecordCapture::clear()
{
    std::lock_guard<std::mutex> lock(recordsMutex);
    capturedRecords.clear();
}

std::string LogRecordCapture::dump() const
{
    std::string out;
    for (const Record &record : records())
        out += record.message + "\n";
    return out;
}

} // namespace tolvane::test
