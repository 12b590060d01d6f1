#pragma once

// Reply texts of the command handlers: the envelope written pair by pair (every value a
// string, JSON-escaped), the response codes and the nonce that every reply object carries.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace velk::kxsigner {

// Response codes the commands answer with (names as in the client script's code table).
namespace codes {
constexpr int RESPONSE_SUCCESSFUL = 0;
constexpr int ERROR_CANNOT_INITIALIZE_SIGNER = 2;
constexpr int ERROR_NO_TERMINAL_FOUND = 8;
constexpr int ERROR_UNDEFINED_SIGNER_EXCEPTION = 12;
constexpr int ERROR_CANNOT_LOGIN_TO_THE_SIGNER = 16;
constexpr int ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND = 23;
constexpr int ERROR_INVALID_PIN = 27;
constexpr int ERROR_INVALID_SLOT_ID = 30;
constexpr int ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES = 33;
constexpr int ERROR_PIN_LOCKED = 38;
constexpr int ERROR_PIN_EXPIRED = 39;
constexpr int ERROR_INVALID_DIGEST = 41;
constexpr int ERROR_UNDEFINED_ACTION = 43;
constexpr int ERROR_INVALID_XML_FORMAT = 51;
constexpr int ERROR_INVALID_XML_SIGNATURE_TARGET = 52;
constexpr int ERROR_INVALID_SIGNATURE_STRUCTURE = 53;
constexpr int ERROR_TASK_IN_PROGRESS = 72;
constexpr int ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE = 516;
} // namespace codes

// ---- Nonce ---------------------------------------------------------------------------------
// 141 characters: a step digit k (2..9) at index 0; the local time "yyyyMMddHHmmss" at the
// indexes k, 2k, ..., 14k, each digit d written as 9 - d; letters and digits elsewhere.

constexpr int NONCE_LENGTH = 141;

// A fresh nonce for the current local time; filler and step come from RAND_bytes. Throws
// std::runtime_error only when that random source fails.
QString generateNonce();

// The nonce of a given local time and step (2..9); the filler is random. generateNonce
// is generateNonceAt(now, random step).
QString generateNonceAt(const QDateTime &localTime, int step);

// True when the nonce's time lies from one second before to three seconds after now.
// Never reads past the text: a nonce too short for its step is refused.
bool verifyNonce(const QString &nonce);

// verifyNonce against a given local time in place of now.
bool verifyNonceAt(const QString &nonce, const QDateTime &localNow);

// ---- Reply text ----------------------------------------------------------------------------

// The UTF-8 text with '"', '\\' and control characters escaped for a JSON string.
std::string jsonEscape(const std::string &utf8);

// Standard Base64 ("=" padding, no line breaks) of bytes and of a UTF-8 text.
std::string base64Of(const QByteArray &bytes);
std::string base64Of(const std::string &text);

// The Base64 of bytes given as pieces, encoded as if they were one text, handed to `write` in
// runs of at most 64 KiB; false as soon as `write` returns false.
bool encodeBase64Pieces(const std::vector<std::string_view> &pieces,
                        const std::function<bool(const char *, std::size_t)> &write);

// A reply text held as pieces until it goes out: text, and the Base64 of bytes that stay where
// they are (a signed document, a signature), encoded only as the reply is written, so that the
// whole text need never exist at once. Its length is known before any of it is written.
class ReplyText {
public:
    ReplyText() = default;
    // A reply made whole.
    ReplyText(std::string text);

    std::size_t size() const;
    // Hands the text to `write` piece by piece, in order; false as soon as `write` returns false.
    bool writeTo(const std::function<bool(const char *, std::size_t)> &write) const;
    // The whole text; the bytes held are let go once encoded (a value given twice is copied
    // within the text), so the text is left empty.
    std::string takeText();

private:
    friend class ReplyObject;
    struct Part {
        std::string text;                     // a run of text, or
        std::vector<std::string_view> bytes;  // bytes written as Base64,
        std::size_t repeats = 0;              // or 1 + the index of an earlier part of bytes given again
    };
    static std::size_t base64Size(const Part &part);
    const Part &bytesOf(const Part &part) const;

    std::vector<Part> parts_;
    std::vector<std::shared_ptr<const void>> owners_; // what the bytes lie in
};

// One reply object, written pair by pair in the order of the calls:
//   "key": "value"   pairs separated by a comma alone, values JSON-escaped.
class ReplyObject {
public:
    ReplyObject();
    ReplyObject &pair(const char *key, const std::string &value);
    ReplyObject &pair(const char *key, const QString &value);
    ReplyObject &pair(const char *key, const char *value);
    // The pair without the blank after its colon ("key":"value"), as a few replies start.
    ReplyObject &compactPair(const char *key, const std::string &value);
    // The value written as the Base64 of its UTF-8 text.
    ReplyObject &base64Pair(const char *key, const std::string &value);
    ReplyObject &responseCode(long long code);
    // "jobUUID" only when the text is not empty.
    ReplyObject &jobUUID(const QString &jobUUID);
    ReplyObject &transactionUUID(const QString &transactionUUID);
    // "nonce" with a fresh nonce.
    ReplyObject &nonce();
    // The Base64 of the bytes, written straight into the reply (a large signed document is
    // not copied on the way). laterRoom: bytes the pairs still to come will take, reserved
    // now so that the text is not moved again.
    ReplyObject &bytesPair(const char *key, const QByteArray &bytes, std::size_t laterRoom = 0);
    // The same for bytes given as pieces, encoded as if they were one text (a signed document
    // made of the bytes sent and the signature, without joining them first).
    ReplyObject &bytesPair(const char *key, const std::vector<std::string_view> &pieces, std::size_t laterRoom = 0);
    // The same for bytes held by `owner`, which the reply keeps: they are encoded only as the
    // reply is written (takeReplyText).
    ReplyObject &heldBytesPair(const char *key, const std::vector<std::string_view> &pieces,
                               std::shared_ptr<const void> owner);
    // The value of the last bytesPair or heldBytesPair again under another key, copied within
    // the reply (the bytes need not be kept for it).
    ReplyObject &repeatBytesPair(const char *key);

    // {pairs}
    std::string object() const;
    // [{pairs}]
    std::string reply() const;
    // The same, made from the pairs' own text without a copy; the object is empty afterwards.
    std::string takeReply();
    // The same as pieces, the held bytes still unencoded; the object is empty afterwards.
    ReplyText takeReplyText();

private:
    // The separator, the quoted key and the colon up to the value's opening quote.
    void openPair(const char *key, bool compact);
    ReplyObject &raw(const char *key, const std::string &escapedValue, bool compact);
    ReplyObject &escaped(const char *key, const char *value, std::size_t size, bool compact);
    // "[{" and the pairs written so far.
    std::string text_;
    struct Span {
        std::size_t at = 0;
        std::size_t size = 0;
    } lastBytes_;
    // Parts before text_ once bytes are held; lastHeld_: 1 + the index of the last held bytes,
    // 0 when the last bytes were written into the text.
    ReplyText held_;
    std::size_t lastHeld_ = 0;
};

// [object,object,...] of texts made by ReplyObject::object().
std::string replyList(const std::vector<std::string> &objects);

} // namespace velk::kxsigner
