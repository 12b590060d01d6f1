/*
 * Records what easylogging++ dispatches while a capture object exists, so that tests can search,
 * count and order the messages. The constructor empties a process-wide list and installs a
 * callback that appends to it; the destructor removes the callback and stops recording. Queries
 * work on a copy taken under the mutex, so logging from other threads can go on meanwhile. Because
 * list and flag are shared by all instances, use one capture at a time.
 */
#include "log-capture.h"

#include <atomic>
#include <mutex>

namespace tolvane::test {

namespace {

// Guards both variables below; log records may arrive on other threads.
std::mutex recordsMutex;
std::vector<PcscLogCapture::Record> capturedRecords;
bool capturing = false;

} // namespace

class PcscLogCapture::Callback : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData *data) override
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        if (capturing)
            capturedRecords.push_back({data->logMessage()->level(), data->logMessage()->message()});
    }
};

PcscLogCapture::PcscLogCapture()
{
    // Gives each capture its own callback id: "pcsc-capture-0", then "pcsc-capture-1".
    static std::atomic<int> counter{0};
    id_ = "pcsc-capture-" + std::to_string(counter++);
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        // Emptied before the callback is installed, so no earlier record remains and no new one is
        // wiped.
        capturedRecords.clear();
        capturing = true;
    }
    el::Helpers::installLogDispatchCallback<Callback>(id_);
}

PcscLogCapture::~PcscLogCapture()
{
    el::Helpers::uninstallLogDispatchCallback<Callback>(id_);
    std::lock_guard<std::mutex> lock(recordsMutex);
    // Changed under the lock, so a record still being delivered is either stored whole or dropped.
    capturing = false;
}

std::vector<PcscLogCapture::Record> PcscLogCapture::records() const
{
    std::lock_guard<std::mutex> lock(recordsMutex);
    return capturedRecords;
}

std::vector<std::string> PcscLogCapture::messages() const
{
    std::vector<std::string> out;
    for (const Record &record : records())
        out.push_back(record.message);
    return out;
}

int PcscLogCapture::count(const std::string &message) const
{
    int n = 0;
    for (const Record &record : records())
        n += record.message == message ? 1 : 0;
    return n;
}

// Counts records, not occurrences: a message containing the part twice adds one.
int PcscLogCapture::countContaining(const std::string &part) const
{
    int n = 0;
    for (const Record &record : records())
        n += record.message.find(part) != std::string::npos ? 1 : 0;
    return n;
}

bool PcscLogCapture::has(el::Level level, const std::string &message) const
{
    for (const Record &record : records())
        if (record.level == level && record.message == message)
            return true;
    return false;
}

// Searches from position `from`, with a negative value taken as 0, and returns -1 when nothing
// matches. With messages a, b, a, looking for "a" from 1 gives 2; starting one past an earlier hit
// checks the order of messages.
int PcscLogCapture::indexOf(const std::string &message, int from) const
{
    const std::vector<Record> all = records();
    for (int i = from < 0 ? 0 : from; i < static_cast<int>(all.size()); ++i)
        if (all[i].message == message)
            return i;
    return -1;
}

// Drops what was recorded so far; capturing goes on.
void PcscLogCapture::clear()
{
    std::lock_guard<std::mutex> lock(recordsMutex);
    capturedRecords.clear();
}

std::string PcscLogCapture::dump() const
{
    std::string out;
    for (const Record &record : records())
        out += record.message + "\n";
    return out;
}

} // namespace tolvane::test
