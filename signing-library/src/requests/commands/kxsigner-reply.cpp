// Reply texts, written pair by pair.

#include "kxsigner-reply.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <openssl/evp.h>

#include "velk-platform-memory.h"

namespace velk::kxsigner {

namespace {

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

// The text starts as "[{", so that the whole reply is made in place (takeReply).
constexpr std::size_t OPENING = 2;

ReplyObject::ReplyObject() : text_("[{") {}

void ReplyObject::openPair(const char *key, bool compact)
{
    if (text_.size() > OPENING)
        text_ += ',';
    text_ += '"';
    text_ += key;
    text_ += compact ? "\":\"" : "\": \"";
}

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
    return bytesPair(key, QByteArray::fromRawData(value.data(), static_cast<int>(value.size())));
}

ReplyObject &ReplyObject::responseCode(long long code)
{
    return raw("responseCode", std::to_string(code), false);
}

ReplyObject &ReplyObject::jobUUID(const QString &jobUUID)
{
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
    const std::size_t encoded = (total + 2) / 3 * 4;
    // Room for the whole reply: the closing brace and bracket, and what the caller announced.
    text_.reserve(text_.size() + std::strlen(key) + encoded + 16 + laterRoom);
    velk::platform::adviseHugePages(text_.data() + text_.size(), text_.capacity() - text_.size());
    openPair(key, false);
    const std::size_t at = text_.size();
    // Encoded through a small buffer and appended, so the reply's pages are written once (a
    // resize would fill them first).
    unsigned char chunk[64 * 1024];
    const auto encode = [&](const unsigned char *in, std::size_t size) {
        while (size > 0) {
            const std::size_t run = std::min<std::size_t>(size, sizeof chunk / 4 * 3);
            const int written = EVP_EncodeBlock(chunk, in, static_cast<int>(run));
            text_.append(reinterpret_cast<const char *>(chunk), static_cast<std::size_t>(written));
            in += run;
            size -= run;
        }
    };
    // Whole groups of three bytes are encoded where they lie; a group split between pieces
    // is put together first.
    unsigned char group[3];
    std::size_t grouped = 0;
    for (const std::string_view &piece : pieces) {
        const auto *in = reinterpret_cast<const unsigned char *>(piece.data());
        std::size_t left = piece.size();
        while (grouped > 0 && grouped < 3 && left > 0) {
            group[grouped++] = *in++;
            --left;
        }
        if (grouped == 3) {
            encode(group, 3);
            grouped = 0;
        }
        const std::size_t whole = left / 3 * 3;
        encode(in, whole);
        in += whole;
        left -= whole;
        for (; left > 0; --left)
            group[grouped++] = *in++;
    }
    if (grouped > 0)
        encode(group, grouped);
    lastBytes_ = {at, text_.size() - at};
    text_ += '"';
    return *this;
}

ReplyObject &ReplyObject::repeatBytesPair(const char *key)
{
    openPair(key, false);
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
    text_ += "}]";
    return std::move(text_);
}

std::string ReplyObject::object() const
{
    return text_.substr(1) + '}';
}

std::string ReplyObject::reply() const
{
    return text_ + "}]";
}

std::string replyList(const std::vector<std::string> &objects)
{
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
