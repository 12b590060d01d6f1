#pragma once

#include <cstddef>

#include <QByteArray>

namespace velk::kxsigner::request {

// Base64 read exactly, the text given in pieces of any size: the standard alphabet, '=' fill
// only at the end and only as much as completes the last group, white space (space, tab, CR,
// LF) anywhere, and no fill where the last group has 2 or 3 characters. Anything else is no
// Base64: it would decode to other bytes than its writer meant.
class ExactBase64 {
public:
    // `expectedText` (the text's length when known) only sizes the output ahead.
    explicit ExactBase64(std::size_t expectedText = 0);
    ExactBase64(const ExactBase64 &) = delete;
    ExactBase64 &operator=(const ExactBase64 &) = delete;

    // False once the text given so far is no Base64; nothing more is read then.
    bool feed(const char *text, std::size_t size);
    // The bytes of the whole text; false, and no bytes, when it is no Base64.
    bool finish(QByteArray *bytes);
    // Why the text is no Base64 (never a character of it), or null.
    const char *fault() const { return fault_; }

private:
    QByteArray decoded_;
    unsigned group_ = 0; // the values of the characters held of an unfinished group
    int held_ = 0;
    int fill_ = 0; // '=' read so far
    const char *fault_ = nullptr;
};

} // namespace velk::kxsigner::request
