// Reply texts, written pair by pair.

#include "kxsigner-reply.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "velk-commons.h"
#include "velk-platform-memory.h"

namespace velk::kxsigner {

namespace {

// Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole.
bool needsEscape(unsigned char byte)
{
    return byte < 0x20 || byte == '"' || byte == '\\';
}


// Appends the text escaped; runs without a character to escape are copied whole.
void appendEscaped(std::string *out, const char *text, std::size_t size)
{
    const char *const end = text + size;
    const char *run = text;
    for (const char *at = run; at != end; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if (!needsEscape(byte))
            continue;
        out->append(run, static_cast<std::size_t>(at - run));
        // The next run starts after the escaped byte, which is written by the switch and must not
        // be copied again.
        run = at + 1;
        switch (byte) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default: {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            *out += escaped;
        }
        }
    }
    out->append(run, static_cast<std::size_t>(end - run));
}

} // namespace

std::string jsonEscape(const std::string &utf8)
{
    std::string out;
    out.reserve(utf8.size());
    appendEscaped(&out, utf8.data(), utf8.size());
    return out;
}

std::string base64Of(const QByteArray &bytes)
{
    return bytes.toBase64().toStdString();
}

std::string base64Of(const std::string &text)
{
    return base64Of(QByteArray::fromStdString(text));
}

// Encodes the pieces as if they were one run of bytes, so fill can appear only at the very end:
// pieces of 1 and 2 bytes give four characters without '='. Returns false as soon as write does.
bool encodeBase64Pieces(const std::vector<std::string_view> &pieces,
                        const std::function<bool(const char *, std::size_t)> &write)
{
    // Filled to the last byte: base64_encode_to writes no terminator.
    char chunk[64 * 1024];
    // A full chunk takes 65536 / 4 * 3 = 49152 bytes, a multiple of three, so cutting a long run
    // puts no fill in its middle. A size of zero writes nothing and succeeds.
    const auto encode = [&](const unsigned char *in, std::size_t size) {
        while (size > 0) {
            const std::size_t run = std::min<std::size_t>(size, sizeof chunk / 4 * 3);
            if (!write(chunk, base64_encode_to(in, run, chunk)))
                return false;
            in += run;
            size -= run;
        }
        return true;
    };
    // Whole groups of three bytes are encoded where they lie; a group split between pieces
    // is put together first.
    unsigned char group[3];
    std::size_t grouped = 0;
    for (const std::string_view &piece : pieces) {
        const auto *in = reinterpret_cast<const unsigned char *>(piece.data());
        std::size_t left = piece.size();
        // Completes a group begun by earlier pieces. With pieces of 4 and 5 bytes, the first
        // leaves one byte here, the second adds two, and its other three are encoded in place.
        while (grouped > 0 && grouped < 3 && left > 0) {
            group[grouped++] = *in++;
            --left;
        }
        if (grouped == 3) {
            if (!encode(group, 3))
                return false;
            grouped = 0;
        }
        const std::size_t whole = left / 3 * 3;
        if (!encode(in, whole))
            return false;
        in += whole;
        left -= whole;
        // If the group is still incomplete after the loop above, the piece is used up and nothing
        // is left here; so bytes left over start an empty group and number at most two.
        for (; left > 0; --left)
            group[grouped++] = *in++;
    }
    return grouped == 0 || encode(group, grouped);
}

ReplyText::ReplyText(std::string text)
{
    parts_.push_back({std::move(text), {}, 0});
}

// repeats is the index of the part with the bytes plus one, so that zero can mean that the part
// repeats nothing.
const ReplyText::Part &ReplyText::bytesOf(const Part &part) const
{
    return part.repeats > 0 ? parts_[part.repeats - 1] : part;
}

// Rounds up to whole groups, fill included: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
std::size_t ReplyText::base64Size(const Part &part)
{
    std::size_t total = 0;
    for (const std::string_view &piece : part.bytes)
        total += piece.size();
    return (total + 2) / 3 * 4;
}

// The exact length of what writeTo sends, worked out without encoding anything.
std::size_t ReplyText::size() const
{
    std::size_t total = 0;
    for (const Part &part : parts_)
        total += part.text.size() + base64Size(bytesOf(part));
    return total;
}

// Leaves the parts as they are. Repeated bytes are encoded anew here, since no encoded text is
// kept to copy from, unlike in takeText.
bool ReplyText::writeTo(const std::function<bool(const char *, std::size_t)> &write) const
{
    for (const Part &part : parts_) {
        if (!part.text.empty() && !write(part.text.data(), part.text.size()))
            return false;
        const Part &bytes = bytesOf(part);
        if (!bytes.bytes.empty() && !encodeBase64Pieces(bytes.bytes, write))
            return false;
    }
    return true;
}

std::string ReplyText::takeText()
{
    // A reply of text alone is moved out without a copy.
    if (parts_.size() == 1 && parts_[0].bytes.empty() && parts_[0].repeats == 0) {
        std::string text = std::move(parts_[0].text);
        parts_.clear();
        return text;
    }
    std::string text;
    text.reserve(size());
    velk::platform::adviseHugePages(text.data(), text.capacity());
    // Where each part of bytes was written, for a part that gives it again.
    std::vector<std::pair<std::size_t, std::size_t>> spans(parts_.size());
    // One past the index of the last part that has bytes of its own; zero if there is none.
    std::size_t lastEncoded = 0;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (!parts_[i].bytes.empty())
            lastEncoded = i + 1;
    }
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        Part &part = parts_[i];
        text += part.text;
        // Frees each part's text once copied, so the reply is not held twice over in memory.
        std::string().swap(part.text);
        const std::size_t at = text.size();
        if (part.repeats > 0) {
            // The repeated part stands earlier in the list, so its span is already recorded and
            // its Base64 can be copied instead of encoded again.
            const auto [from, size] = spans[part.repeats - 1];
            text.append(text, from, size);
        } else if (!part.bytes.empty()) {
            encodeBase64Pieces(part.bytes, [&text](const char *run, std::size_t size) {
                text.append(run, size);
                return true;
            });
        }
        spans[i] = {at, text.size() - at};
        // The bytes held go once the last of them is encoded; what repeats them copies the text.
        if (i + 1 == lastEncoded)
            owners_.clear();
    }
    parts_.clear();
    owners_.clear();
    return text;
}

// The text starts as "[{", so that the whole reply is made in place (takeReply).
constexpr std::size_t OPENING = 2;

ReplyObject::ReplyObject() : text_("[{") {}

void ReplyObject::openPair(const char *key, bool compact)
{
    // Both tests are needed: after heldBytesPair, text_ is just a closing quote, shorter than the
    // opening, yet pairs have been written. The key is written unescaped, so it must need no
    // escaping.
    if (text_.size() > OPENING || !held_.parts_.empty())
        text_ += ',';
    text_ += '"';
    text_ += key;
    text_ += compact ? "\":\"" : "\": \"";
}

// The value goes in as it is, so the caller must have escaped it or know that it needs none.
ReplyObject &ReplyObject::raw(const char *key, const std::string &escapedValue, bool compact)
{
    openPair(key, compact);
    text_ += escapedValue;
    text_ += '"';
    return *this;
}

ReplyObject &ReplyObject::escaped(const char *key, const char *value, std::size_t size, bool compact)
{
    openPair(key, compact);
    appendEscaped(&text_, value, size);
    text_ += '"';
    return *this;
}

ReplyObject &ReplyObject::pair(const char *key, const std::string &value)
{
    return escaped(key, value.data(), value.size(), false);
}

ReplyObject &ReplyObject::pair(const char *key, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    return escaped(key, utf8.constData(), static_cast<std::size_t>(utf8.size()), false);
}

ReplyObject &ReplyObject::pair(const char *key, const char *value)
{
    return escaped(key, value, std::strlen(value), false);
}

ReplyObject &ReplyObject::compactPair(const char *key, const std::string &value)
{
    return escaped(key, value.data(), value.size(), true);
}

ReplyObject &ReplyObject::base64Pair(const char *key, const std::string &value)
{
    // fromRawData does not copy the value; that is enough because bytesPair encodes it before
    // returning.
    return bytesPair(key, QByteArray::fromRawData(value.data(), static_cast<int>(value.size())));
}

ReplyObject &ReplyObject::responseCode(long long code)
{
    return raw("responseCode", std::to_string(code), false);
}

ReplyObject &ReplyObject::jobUUID(const QString &jobUUID)
{
    // An empty jobUUID leaves the pair out, whereas transactionUUID is written even when empty.
    if (!jobUUID.isEmpty())
        pair("jobUUID", jobUUID);
    return *this;
}

ReplyObject &ReplyObject::transactionUUID(const QString &transactionUUID)
{
    return pair("transactionUUID", transactionUUID);
}

ReplyObject &ReplyObject::nonce()
{
    // A nonce consists of letters and digits, so it can skip escaping.
    return raw("nonce", generateNonce().toStdString(), false);
}

ReplyObject &ReplyObject::bytesPair(const char *key, const QByteArray &bytes, std::size_t laterRoom)
{
    return bytesPair(key, {std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))}, laterRoom);
}

ReplyObject &ReplyObject::bytesPair(const char *key, const std::vector<std::string_view> &pieces,
                                    std::size_t laterRoom)
{
    std::size_t total = 0;
    for (const std::string_view &piece : pieces)
        total += piece.size();
    // Reserved before the pair is opened, so that the key and the Base64 go in without moving the
    // text. The 16 covers nine characters of punctuation: the comma, the quotes, the colon with
    // its blank, and the closing "}]".
    const std::size_t encoded = (total + 2) / 3 * 4;
    // Room for the whole reply: the closing brace and bracket, and what the caller announced.
    text_.reserve(text_.size() + std::strlen(key) + encoded + 16 + laterRoom);
    velk::platform::adviseHugePages(text_.data() + text_.size(), text_.capacity() - text_.size());
    openPair(key, false);
    const std::size_t at = text_.size();
    // Appended run by run, so the reply's pages are written once (a resize would fill them first).
    encodeBase64Pieces(pieces, [this](const char *run, std::size_t size) {
        text_.append(run, size);
        return true;
    });
    // Kept as an offset and a length, not a pointer, since text_ may move as it grows. Clearing
    // lastHeld_ makes repeatBytesPair copy from here.
    lastBytes_ = {at, text_.size() - at};
    lastHeld_ = 0;
    text_ += '"';
    return *this;
}

// Puts off the encoding: the text so far becomes one part and the views another. The views do not
// own their bytes, so owner must keep them alive until the reply is written or taken.
ReplyObject &ReplyObject::heldBytesPair(const char *key, const std::vector<std::string_view> &pieces,
                                        std::shared_ptr<const void> owner)
{
    openPair(key, false);
    held_.parts_.push_back({std::move(text_), {}, 0});
    held_.parts_.push_back({std::string(), pieces, 0});
    held_.owners_.push_back(std::move(owner));
    // Taken after the push, so it is the index of the bytes part plus one, as repeats expects.
    lastHeld_ = held_.parts_.size();
    text_ = "\"";
    return *this;
}

// Gives the value of the latest bytesPair or heldBytesPair again under another key, so one of them
// must have come before.
ReplyObject &ReplyObject::repeatBytesPair(const char *key)
{
    openPair(key, false);
    if (lastHeld_ > 0) {
        held_.parts_.push_back({std::move(text_), {}, 0});
        held_.parts_.push_back({std::string(), {}, lastHeld_});
        text_ = "\"";
        return *this;
    }
    const auto [at, size] = lastBytes_;
    // Within its own capacity (bytesPair's laterRoom) the text is not moved, so the copy
    // reads from the text itself.
    text_.reserve(text_.size() + size + 1);
    text_.append(text_, at, size);
    text_ += '"';
    return *this;
}

std::string ReplyObject::takeReply()
{
    // With held parts, text_ is only the tail of the reply, and the whole has to be put together
    // from the parts.
    if (!held_.parts_.empty())
        return takeReplyText().takeText();
    text_ += "}]";
    return std::move(text_);
}

ReplyText ReplyObject::takeReplyText()
{
    text_ += "}]";
    // The held parts move first and the closing text follows them, which keeps the order of the
    // reply. Afterwards text_ is empty, without its opening, so another reply needs a new object.
    ReplyText reply = std::move(held_);
    reply.parts_.push_back({std::move(text_), {}, 0});
    held_ = ReplyText();
    lastHeld_ = 0;
    text_.clear();
    return reply;
}

std::string ReplyObject::object() const
{
    // Drops the leading '[' so that replyList can set the object among others. Only text_ is read
    // here and in reply(), so both suit objects built without heldBytesPair.
    return text_.substr(1) + '}';
}

std::string ReplyObject::reply() const
{
    return text_ + "}]";
}

std::string replyList(const std::vector<std::string> &objects)
{
    // An empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (i > 0)
            out += ',';
        out += objects[i];
    }
    out += ']';
    return out;
}

} // namespace velk::kxsigner
