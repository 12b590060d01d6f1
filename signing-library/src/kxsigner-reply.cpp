// Reply texts, written pair by pair.

#include "kxsigner-reply.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <openssl/evp.h>

namespace velk::kxsigner {

// Builds JSON replies as text, without a document tree. Each ReplyObject call appends one key and
// string value to the shared pairs_ buffer, so pairs appear in call order, and the closing calls
// add the braces and brackets. Free text passes through this escaping first, while digits, Base64
// and the nonce are written as they are.
std::string jsonEscape(const std::string &utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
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

// Leaves the value's opening quote written, so the caller must append the value and the closing
// quote. The key is not escaped and must already be valid inside a JSON string.
void ReplyObject::openPair(const char *key, bool compact)
{
    if (!pairs_.empty())
        pairs_ += ',';
    pairs_ += '"';
    pairs_ += key;
    pairs_ += compact ? "\":\"" : "\": \"";
}

// The value must already be escaped, because it is copied unchanged.
ReplyObject &ReplyObject::raw(const char *key, const std::string &escapedValue, bool compact)
{
    openPair(key, compact);
    pairs_ += escapedValue;
    pairs_ += '"';
    return *this;
}

ReplyObject &ReplyObject::pair(const char *key, const std::string &value)
{
    return raw(key, jsonEscape(value), false);
}

ReplyObject &ReplyObject::pair(const char *key, const QString &value)
{
    return pair(key, value.toStdString());
}

ReplyObject &ReplyObject::pair(const char *key, const char *value)
{
    return pair(key, std::string(value));
}

ReplyObject &ReplyObject::compactPair(const char *key, const std::string &value)
{
    return raw(key, jsonEscape(value), true);
}

ReplyObject &ReplyObject::base64Pair(const char *key, const std::string &value)
{
    return raw(key, base64Of(value), false);
}

// The number is sent as a JSON string: code 0 gives "responseCode": "0".
ReplyObject &ReplyObject::responseCode(long long code)
{
    return raw("responseCode", std::to_string(code), false);
}

// An empty job identifier leaves the key out, whereas transactionUUID is written even when empty.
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

ReplyObject &ReplyObject::bytesPair(const char *key, const QByteArray &bytes)
{
    // Base64 gives four characters for each started group of three bytes: 32 bytes give 34 / 3 =
    // 11 groups, so 44 characters.
    const std::size_t encoded = (static_cast<std::size_t>(bytes.size()) + 2) / 3 * 4;
    // Room for the whole reply: the bracket and brace pairs takeReply() puts around it.
    pairs_.reserve(pairs_.size() + std::strlen(key) + encoded + 16);
    openPair(key, false);
    const std::size_t at = pairs_.size();
    // The extra byte is for the NUL that EVP_EncodeBlock writes after the text; the second resize
    // cuts it off. Encoding in place avoids a temporary copy of the text.
    pairs_.resize(at + encoded + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&pairs_[at]),
                                        reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
    pairs_.resize(at + static_cast<std::size_t>(written > 0 ? written : 0));
    pairs_ += '"';
    return *this;
}

// Moves the buffer out instead of copying it, so this must be the last call on the object; reply()
// leaves the pairs intact.
std::string ReplyObject::takeReply()
{
    pairs_.insert(0, "[{");
    pairs_ += "}]";
    return std::move(pairs_);
}

std::string ReplyObject::object() const
{
    return '{' + pairs_ + '}';
}

std::string ReplyObject::reply() const
{
    return '[' + object() + ']';
}

// The elements must be finished JSON objects, such as object() returns, as they are joined
// unchanged; an empty list gives [].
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
