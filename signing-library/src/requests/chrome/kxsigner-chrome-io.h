#pragma once

// The host's two pipes: reading length-prefixed messages, writing framed replies, and the
// null-device redirection of the standard descriptors while a command runs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QJsonObject>

#include "kxsigner-reply.h"
#include "kxsigner-request-text.h"

namespace velk::kxsigner::chrome::detail {

// The command request a message carries: the JSON object in the Base64 of its "task" text;
// empty when any layer is missing or malformed. The message and the task hold the PIN: *message
// is left as long as its buffer with every byte zero, and a buffer of ours that held the task
// apart from it is cleared before it goes.
CommandRequest requestOfMessage(std::string *message);

// The command request of what MessageReader::read gave: a message, or with decodedTask its plain
// form's task (with data, the task's "dataBase64" taken out); the text is cleared as requestOfMessage
// clears it.
CommandRequest requestOfRead(std::string *message, bool decodedTask, std::optional<QByteArray> data);

// answerMessage's reply as pieces, for writing out as it is encoded; with decodedTask, the
// message is the decoded task of a plain message (ReadResult::Task), nothing written beyond it.
// With data, the task was given with its "dataBase64" text taken out (MessageReader::read).
ReplyText answerMessagePieces(std::string message, bool decodedTask = false, std::optional<QByteArray> data = {});

// The browser's pipes, moved off descriptors 0 and 1 onto descriptors that no child process
// inherits; 0 and 1 then point at the null device for good, so nothing else the process
// writes to standard output can reach the reply stream.
struct Channel {
    int input = 0;
    int output = 1;
};
Channel openChannel();

enum class ReadResult {
    Message,    // *message holds the whole text
    Task,       // *message holds the decoded "task" of a message of the plain form (decodeTasks)
    TooLong,    // the declared length exceeded the limit; the text was read and dropped
    EndOfInput, // the input ended (or failed) within a header or a body
};

// Reads messages: a 4-byte little-endian length, then that many bytes. The text is reserved
// at the declared length when that is within the limit (resident only as bytes arrive); a
// longer one is read and dropped. Input read ahead stays buffered for the next message.
// A message holds the PIN: once read (kept, dropped or cut by the end of input), no byte of
// the read buffer holds any part of it.
// With decodeTasks, a message of the plain form {"task":"<Base64>"} (JSON blanks between the
// tokens, an opening and an ending of at most 64 bytes each) is decoded as it arrives, so its
// text is never held whole: the reader gives its task's bytes (as plainTask would decode them),
// with nothing of the text written beyond them. A message found to be of another form is put
// back as it was sent, byte for byte (the Base64 decoded so far is encoded again in place).
class MessageReader {
public:
    explicit MessageReader(int descriptor, std::uint32_t maximumLength, bool decodeTasks = false);

    // With *data given too (and decodeTasks), the task's top-level "dataBase64" text is decoded
    // as it arrives (TaskDataDecoder): where it was, *data holds its bytes and the task "" in
    // its place; else *data is left empty and the task is whole.
    ReadResult read(std::string *message, std::uint32_t *declaredLength, std::optional<QByteArray> *data = nullptr);

    // The whole read buffer, for checking that it holds nothing of a message read.
    const char *buffer() const { return buffer_.get(); }
    static std::size_t bufferSize();

private:
    bool fill();
    std::size_t available() const { return end_ - begin_; }

    int descriptor_;
    std::uint32_t maximumLength_;
    bool decodeTasks_;
    // Left unfilled: only what a read wrote is ever looked at.
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The reply's byte count as a 32-bit integer in the machine's byte order, then the text, written
// as it is encoded (a few hundred KiB at a time), never whole. False when the pipe is gone.
bool writeReply(int descriptor, const ReplyText &reply);

// Descriptors 0, 1 and 2 on the null device for the life of the object; the streams are
// flushed on the way in and out, and the saved descriptors are closed on the way out.
class NullRedirection {
public:
    NullRedirection();
    ~NullRedirection();
    NullRedirection(const NullRedirection &) = delete;
    NullRedirection &operator=(const NullRedirection &) = delete;

private:
    int saved_[3] = {-1, -1, -1};
};

} // namespace velk::kxsigner::chrome::detail
