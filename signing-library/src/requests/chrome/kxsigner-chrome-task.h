#pragma once

// The "task" of a message of the plain form {"task":"<Base64>"} decoded as the message arrives,
// so that the message's text and its task are never held whole together.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <QByteArray>

#include "kxsigner-chrome-data.h"

namespace velk::kxsigner::chrome::detail {

class PlainTaskDecoder {
public:
    // *out receives the task's bytes, or the message's text when it turns out to be of another
    // form; it is expected empty, with room reserved for the whole message. With decodeData, the
    // task's "dataBase64" text is decoded as it comes too (TaskDataDecoder).
    explicit PlainTaskDecoder(std::string *out, bool decodeData = false);
    ~PlainTaskDecoder();
    PlainTaskDecoder(const PlainTaskDecoder &) = delete;
    PlainTaskDecoder &operator=(const PlainTaskDecoder &) = delete;

    // The next bytes of the message. They may be overwritten: groups are decoded where they lie.
    void feed(char *bytes, std::size_t size);
    // True when the whole message was of the plain form: *out holds the decoded task, what the
    // whole text's plainTask gives. False: *out holds the text as it was sent.
    bool finish();
    // After a finish that gave true, with decodeData: the value's bytes where they were taken
    // out of the task.
    std::optional<QByteArray> takeData() { return std::move(data_); }

private:
    enum class Phase { Opening, Run, Ending, Text };
    // Longest opening ({"task":" with blanks) and ending ("} with '=' and blanks) decoded so.
    static constexpr std::size_t kMostAround = 64;

    bool openingMatched(char c);
    void restoreText();
    void deliver(const char *bytes, std::size_t size);

    std::string *out_;
    Phase phase_ = Phase::Opening;
    std::size_t token_ = 0; // the opening's token being matched, and the bytes of it seen
    std::size_t matched_ = 0;
    char opening_[kMostAround];
    std::size_t openingSize_ = 0;
    char pending_[4]; // characters of a group not yet whole
    std::size_t pendingSize_ = 0;
    char ending_[kMostAround];
    std::size_t endingSize_ = 0;
    std::optional<TaskDataDecoder> dataDecoder_;
    std::optional<QByteArray> data_;
};

} // namespace velk::kxsigner::chrome::detail
