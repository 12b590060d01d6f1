#pragma once

// Records what the library logs, from any thread, while an object of this class lives (one at a time).

#include <string>
#include <vector>

#include <easylogging++.h>

namespace tolvane::test {

class LogRecordCapture {
public:
    struct Record {
        el::Level level;
        std::string logger;
        std::string message;
    };

    LogRecordCapture();
    ~LogRecordCapture();
    LogRecordCapture(const LogRecordCapture &) = delete;
    LogRecordCapture &operator=(const LogRecordCapture &) = delete;

    std::vector<Record> records() const;
    std::vector<std::string> messages() const;
    // Messages equal to the text, or (for contains) holding it.
    int count(const std::string &message) const;
    int countContaining(const std::string &part) const;
    bool has(const std::string &message) const { return count(message) > 0; }
    bool has(el::Level level, const std::string &message) const;
    // Index of the first message equal to the text at or after `from`; -1 when none.
    int indexOf(const std::string &message, int from = 0) const;
    void clear();
    std::string dump() const;

private:
    class Callback;
    std::string id_;
};

} // namespace tolvane::test
