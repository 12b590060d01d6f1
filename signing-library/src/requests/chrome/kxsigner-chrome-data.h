#pragma once

// The top-level "dataBase64" text of a task decoded as the task arrives, so that the text and
// its bytes are never held whole together and the text never whole at all.

#include <cstddef>
#include <optional>
#include <string>

#include <QByteArray>

#include "kxsigner-commands.h"

namespace velk::kxsigner::chrome::detail {

// The blanks JSON allows between tokens.
inline bool isJsonBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Follows the task's bytes as they are appended to *task. Where the whole task's reading would
// decode the value from the text (request::parseCommandRequest: the first "dataBase64" key at
// the top level, its string of the alphabet and at most two '='), the value's text is decoded
// as it comes and taken out of *task, which keeps "" in its place. Anything else is left or put
// back as it arrived, byte for byte, for the whole task's reading to decide.
class TaskDataDecoder {
public:
    explicit TaskDataDecoder(std::string *task) : task_(task) {}

    // The bytes of *task from `from` to its end were appended since the last call.
    void take(std::size_t from);
    // The value's text put back in *task; from then on the task is left as it arrives.
    void restore();
    // The task is whole: the value's bytes where it was taken out, else nothing (with *task
    // as it arrived).
    std::optional<QByteArray> finish();

private:
    enum class State { Lead, Body, String, AfterKey, AfterColon, Value, Fill, Closed, Off };

    void step(char c, std::size_t at);
    std::size_t takeValue(std::size_t at);
    void putBack(std::size_t consumedTo);

    std::string *task_;
    State state_ = State::Lead;
    std::size_t depth_ = 0;
    bool expectsKey_ = true;
    bool keyCandidate_ = false;
    bool keyMatches_ = false;
    bool escaped_ = false;
    std::size_t keyMatched_ = 0;
    std::size_t valueStart_ = 0; // where the value's text began, and "" now ends
    // Whole groups only: they read alike wherever they stand, so only the last one can fail.
    std::optional<request::ExactBase64> groups_;
    char pending_[4] = {}; // characters of a group not yet whole
    std::size_t pendingSize_ = 0;
    std::size_t fill_ = 0; // '=' after the last group
    bool read_ = false;    // any of the value's text
};

} // namespace velk::kxsigner::chrome::detail
