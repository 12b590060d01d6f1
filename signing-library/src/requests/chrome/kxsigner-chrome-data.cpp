// Decoding a task's "dataBase64" text as the task arrives.

#include "kxsigner-chrome-data.h"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "velk-commons.h"
#include "velk-platform-memory.h"

namespace velk::kxsigner::chrome::detail {

namespace {

constexpr char DATA_KEY[] = "dataBase64";
constexpr std::size_t DATA_KEY_SIZE = sizeof DATA_KEY - 1;

} // namespace

// One byte before the value, read as velk::json::topLevelString reads the whole text.
void TaskDataDecoder::step(char c, std::size_t at)
{
    switch (state_) {
    case State::Lead:
        if (c == '{') {
            depth_ = 1;
            state_ = State::Body;
        } else if (!isJsonBlank(c)) {
            state_ = State::Off;
        }
        break;
    case State::Body:
        if (c == '"') {
            keyCandidate_ = depth_ == 1 && expectsKey_;
            if (keyCandidate_)
                expectsKey_ = false;
            keyMatches_ = true;
            keyMatched_ = 0;
            escaped_ = false;
            state_ = State::String;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            if (--depth_ == 0)
                state_ = State::Off;
        } else if (c == ',' && depth_ == 1) {
            expectsKey_ = true;
        }
        break;
    case State::String:
        if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
            keyMatches_ = false;
        } else if (c == '"') {
            const bool named = keyCandidate_ && keyMatches_ && keyMatched_ == DATA_KEY_SIZE;
            state_ = named ? State::AfterKey : State::Body;
        } else if (keyMatched_ < DATA_KEY_SIZE && c == DATA_KEY[keyMatched_]) {
            ++keyMatched_;
        } else {
            keyMatches_ = false;
        }
        break;
    case State::AfterKey:
        // The key named without a colon after it: the scan goes on past it.
        if (c == ':') {
            state_ = State::AfterColon;
        } else if (!isJsonBlank(c)) {
            state_ = State::Body;
            step(c, at);
        }
        break;
    case State::AfterColon:
        if (c == '"') {
            valueStart_ = at + 1;
            // The value is at most the task, which is at most 3/4 of the frame reserved for it:
            // address space only until its bytes arrive.
            groups_.emplace(task_->capacity() / 4 * 3);
            state_ = State::Value;
        } else if (!isJsonBlank(c)) {
            state_ = State::Off;
        }
        break;
    case State::Value:
    case State::Fill:
    case State::Closed:
    case State::Off:
        break;
    }
}

// The value's text from `at`, which is valueStart_: what is read is taken out of the task.
// Returns where the scan goes on.
std::size_t TaskDataDecoder::takeValue(std::size_t at)
{
    std::string &task = *task_;
    const char *const text = task.data();
    const std::size_t size = task.size();
    if (state_ == State::Value) {
        while (pendingSize_ > 0 && pendingSize_ < 4 && at < size && is_base64(static_cast<unsigned char>(text[at])))
            pending_[pendingSize_++] = text[at++];
        if (pendingSize_ == 4) {
            groups_->feed(pending_, 4);
            pendingSize_ = 0;
            read_ = true;
        }
        if (pendingSize_ == 0) {
            const std::size_t run = base64RunLength(text + at, size - at);
            const std::size_t whole = run / 4 * 4;
            groups_->feed(text + at, whole);
            pendingSize_ = run - whole;
            read_ = read_ || run > 0;
            std::memcpy(pending_, text + at + whole, pendingSize_);
            at += run;
        }
        if (at < size && text[at] == '=')
            state_ = State::Fill;
    }
    while (state_ == State::Fill && at < size && text[at] == '=') {
        if (fill_ == 2) {
            putBack(at);
            return at;
        }
        ++fill_;
        ++at;
        read_ = true;
    }
    if (at == size) {
        task.resize(valueStart_);
        return valueStart_;
    }
    if (text[at] != '"') {
        putBack(at);
        return at;
    }
    // An empty value is read with the rest of the text, as it stands.
    if (!read_ && at == valueStart_) {
        groups_.reset();
        state_ = State::Off;
        return at;
    }
    task.erase(valueStart_, at - valueStart_);
    // What the rest of the text moved from may hold the PIN: nothing past the task holds any.
    OPENSSL_cleanse(task.data() + task.size(), at - valueStart_);
    state_ = State::Closed;
    return task.size();
}

void TaskDataDecoder::take(std::size_t from)
{
    std::size_t at = from;
    while (at < task_->size()) {
        switch (state_) {
        case State::Value:
        case State::Fill:
            at = takeValue(at);
            break;
        case State::Closed:
        case State::Off:
            return;
        default:
            step((*task_)[at], at);
            ++at;
            break;
        }
    }
}

void TaskDataDecoder::putBack(std::size_t consumedTo)
{
    // Whole groups encode again as they were sent.
    QByteArray bytes;
    groups_->finish(&bytes);
    std::string text = base64_encode(reinterpret_cast<const unsigned char *>(bytes.constData()),
                                     static_cast<unsigned int>(bytes.size()));
    text.append(pending_, pendingSize_);
    text.append(fill_, '=');
    task_->replace(valueStart_, consumedTo - valueStart_, text);
    groups_.reset();
    state_ = State::Off;
}

void TaskDataDecoder::restore()
{
    // Between two takes, none of the value's text is left in the task.
    if (state_ == State::Value || state_ == State::Fill || state_ == State::Closed)
        putBack(valueStart_);
    state_ = State::Off;
}

std::optional<QByteArray> TaskDataDecoder::finish()
{
    if (state_ != State::Closed) {
        restore();
        return std::nullopt;
    }
    // The last group alone can fail: it is read before the bytes are handed out.
    request::ExactBase64 last;
    QByteArray lastBytes;
    if (!last.feed(pending_, pendingSize_) || !last.feed("==", fill_) || !last.finish(&lastBytes)) {
        restore();
        return std::nullopt;
    }
    QByteArray bytes;
    groups_->finish(&bytes);
    groups_.reset();
    bytes.append(lastBytes);
    // The block was reserved for the largest value the frame could hold, in huge pages: the
    // last of them was made resident whole, and what lies past the bytes is given back.
    velk::platform::releaseBytes(bytes.data() + bytes.size(), std::size_t(bytes.capacity() - bytes.size()));
    state_ = State::Off;
    return bytes;
}

} // namespace velk::kxsigner::chrome::detail
