// Reading the values of a command request.

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include <QCborMap>
#include <QCborStreamWriter>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonValue>

#include <openssl/crypto.h>

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "velk-commons.h"
#include "velk-log-values.h"
#include "velk-platform-memory.h"
#include "velk-smartcard.h"

namespace velk::kxsigner {

// Turns the fields of a command request into the values the signing commands work with, and
// supplies the value rules that the key check also uses. The plain readers give an empty, false or
// zero value for a missing or mistyped field and report nothing, so refusing such input rests with
// the rules. Large Base64 text takes its own way: it is streamed as CBOR into a sink that decodes
// it piece by piece, and the take functions then drop it from the request, so it can be taken only
// once. KeyFields and SigningOptions gather the results for a command.
const char *const CLIENT_DATETIME_FORMAT = "dd/MM/yyyy HH:mm:ss";

} // namespace velk::kxsigner

namespace velk::kxsigner::request {

namespace {

// Decoded bytes below which the request object is not rebuilt to release the text.
constexpr int kReleasedText = 64 * 1024;

// Receives the CBOR encoding of one text value and decodes the text as it is written: the
// text's bytes are handed over from the request's own storage, never copied whole.
class Base64TextSink : public QIODevice {
public:
    // QIODevice refuses writes until it is open, so the sink opens itself before a writer can use
    // it.
    Base64TextSink() { open(QIODevice::WriteOnly); }

    bool isText() const { return isText_; }
    // False for "", whose encoding is a header with no text after it.
    bool hasText() const { return textBytes_ > 0; }
    // Null until the whole header of a text value has come in, so a missing or non-text value
    // leaves nothing to finish.
    ExactBase64 *decoder() const { return decoder_.get(); }

protected:
    qint64 readData(char *, qint64) override { return -1; }

    // A write may end anywhere, even inside the header, so the state lives in members between
    // calls. The full size is reported even for ignored bytes, since a smaller count would look
    // like a device error; a decoding fault comes out later, through finish().
    qint64 writeData(const char *data, qint64 size) override
    {
        std::size_t at = 0;
        const auto length = static_cast<std::size_t>(size);
        // The header: major type 3 (a definite-length text), then the length in 0 to 8 bytes.
        while (header_.size() < headerLength() && at < length)
            header_ += data[at++];
        if (header_.size() < headerLength())
            return size;
        if (!decoder_) {
            // The top three bits are the major type and the low five describe the length; 28 to 31
            // there are reserved or mean an indefinite length. Byte 0x78 is 011 11000: a text with
            // one length byte.
            isText_ = (static_cast<unsigned char>(header_[0]) >> 5) == 3 && (header_[0] & 0x1F) < 28;
            if (!isText_)
                return size;
            decoder_ = std::make_unique<ExactBase64>(announcedLength());
        }
        if (!isText_)
            return size;
        textBytes_ += length - at;
        decoder_->feed(data + at, length - at);
        return size;
    }

private:
    // Grows from 1 once the first byte is known, which is why the loop in writeData asks again on
    // each pass. A first byte of 0x79 has low bits 25, so the header is 3 bytes.
    std::size_t headerLength() const
    {
        if (header_.empty())
            return 1;
        const unsigned additional = static_cast<unsigned char>(header_[0]) & 0x1F;
        return additional < 24 ? 1 : additional == 24 ? 2 : additional == 25 ? 3 : additional == 26 ? 5 : 9;
    }

    // Only used to reserve; the text itself is what bounds the output.
    std::size_t announcedLength() const
    {
        // Below 24 the low bits are the length itself; otherwise the following bytes hold it,
        // highest first. The header 0x79 0x01 0x00 gives 1 << 8 | 0 = 256.
        std::size_t value = static_cast<unsigned char>(header_[0]) & 0x1F;
        if (header_.size() > 1) {
            value = 0;
            for (std::size_t i = 1; i < header_.size(); ++i)
                value = value << 8 | static_cast<unsigned char>(header_[i]);
        }
        return std::min<std::size_t>(value, static_cast<std::size_t>(std::numeric_limits<int>::max()));
    }

    std::string header_;
    bool isText_ = false;
    std::size_t textBytes_ = 0;
    std::unique_ptr<ExactBase64> decoder_;
};

} // namespace

// The shared PIN text must be asked first: where the reader cut the PIN out, the object holds only
// "" under "pincode".
PinCode::PinCode(const CommandRequest &request) : value_(request.pin)
{
    if (value_)
        return;
    // The intermediate copies are cleared too (each is the only owner of its buffer).
    QString pin = text(request.object, "pincode");
    QByteArray bytes = pin.toUtf8();
    // makePinText copies the bytes, so both intermediates can be cleared only after this call.
    value_ = makePinText(bytes.constData(), std::size_t(bytes.size()));
    OPENSSL_cleanse(bytes.data(), std::size_t(bytes.size()));
    // QString counts UTF-16 units of two bytes, hence the factor: a PIN of four digits clears 8
    // bytes here and 4 above.
    OPENSSL_cleanse(pin.data(), std::size_t(pin.size()) * sizeof(QChar));
}

// An absent key, null and a value of another type all give an empty string, the same as a given
// "".
QString text(const QJsonObject &request, const char *key)
{
    return request.value(QLatin1String(key)).toString();
}

std::string utf8(const QJsonObject &request, const char *key)
{
    return text(request, key).toStdString();
}

// Only a JSON true counts: the text "true" and the number 1 both read as false.
bool flag(const QJsonObject &request, const char *key)
{
    return request.value(QLatin1String(key)).toBool(false);
}

// Takes no sign or space, and leaves *value untouched on failure, so a caller's preset stays.
bool parseInteger(const std::string &text, int *value)
{
    if (text.empty())
        return false;
    long long parsed = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        parsed = parsed * 10 + (c - '0');
        // Tested after each digit, so `parsed` never grows far past INT_MAX and cannot overflow.
        // "2147483648" fails at its tenth digit.
        if (parsed > INT_MAX)
            return false;
    }
    *value = int(parsed);
    return true;
}

// Gives the first fault found, or null; empty text has none.
const char *xmlTextFault(const QString &text)
{
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == 0)
            return "holds a NUL";
        if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D)
            return "holds a control character XML 1.0 does not allow";
        if (c == 0xFFFE || c == 0xFFFF)
            return "holds U+FFFE or U+FFFF, which XML 1.0 does not allow";
        // A proper pair is one character beyond U+FFFF: U+1F600 is D83D DE00. Both units are
        // stepped over, or the low one would be taken for a lone surrogate next.
        if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            ++i;
            continue;
        }
        if (QChar::isSurrogate(c))
            return "holds a lone surrogate";
    }
    return nullptr;
}

// Accepts "-12" and "007" but not "" or "-". There is no range check, since a certificate serial
// number can be far longer than an int.
bool serialText(const QString &text)
{
    const int start = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    if (text.size() <= start)
        return false;
    for (int i = start; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Needed before QByteArray::fromHex, which skips characters that are not hexadecimal: "12zz34"
// would quietly become the two bytes 12 34. Empty text passes.
bool evenHex(const QString &text)
{
    if (text.size() % 2 != 0)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

// On a fault *arcs is left empty, never half filled, so a caller may ignore the phrase and look at
// the list alone.
const char *objectArcsFault(const QJsonValue &value, QList<int32_t> *arcs)
{
    arcs->clear();
    if (!value.isArray())
        return "is not a JSON array";
    const QJsonArray array = value.toArray();
    if (array.size() < 2)
        return "has fewer than two arcs";
    for (const QJsonValue &element : array) {
        const double number = element.toDouble(-1.0);
        // JSON numbers arrive as doubles: 3.0 is taken as 3, while 1.5 differs from its truncation
        // and is refused.
        if (!element.isDouble() || !(number >= 0 && number <= INT32_MAX) || number != std::trunc(number)) {
            arcs->clear();
            return "has an arc that is not a whole number from 0 to 2147483647";
        }
        arcs->append(int32_t(number));
    }
    // The first two arcs are encoded together as 40 * first + second, so 1.40 would collide with
    // 2.0. Under a first arc 2 the second is free: 2.999 passes.
    if (arcs->at(0) > 2 || (arcs->at(0) < 2 && arcs->at(1) >= 40)) {
        arcs->clear();
        return "has a first arc above 2, or a second arc above 39 under a first arc 0 or 1";
    }
    return nullptr;
}

int slotId(const QJsonObject &request)
{
    int slot = 0;
    parseInteger(utf8(request, "slotId"), &slot);
    return slot;
}

// The text starts at *begin within the returned bytes, which spares a second copy without the
// header. A text of 300 bytes has the header 0x79 0x01 0x2C, so *begin is 3. For anything but text
// the result is empty and *begin is 0.
QByteArray encodedText(QCborValue text, int *begin)
{
    *begin = 0;
    QByteArray encoded = text.toCbor();
    // Drops this function's own hold on the value, so its storage can go as soon as no one else
    // shares it.
    text = QCborValue();
    // A definite-length text string: major type 3, then the length in 0, 1, 2, 4 or 8 bytes.
    if (encoded.isEmpty() || (static_cast<unsigned char>(encoded[0]) >> 5) != 3)
        return QByteArray();
    const unsigned additional = static_cast<unsigned char>(encoded[0]) & 0x1F;
    const int header = additional < 24 ? 1 : additional == 24 ? 2 : additional == 25 ? 3 : additional == 26 ? 5 : 9;
    if (encoded.size() < header)
        return QByteArray();
    *begin = header;
    return encoded;
}

// A missing key or a non-text value gives empty bytes and no error; text that does not decode
// throws std::invalid_argument. `provided` is set before that throw and is true only for a
// non-empty text.
QByteArray base64Bytes(const QJsonObject &request, const char *key, bool *provided)
{
    Base64TextSink sink;
    {
        QCborStreamWriter writer(&sink);
        QCborMap::fromJsonObject(request).value(QLatin1String(key)).toCbor(writer);
    }
    if (provided)
        *provided = sink.isText() && sink.hasText();
    QByteArray bytes;
    if (sink.decoder() && !sink.decoder()->finish(&bytes))
        throw std::invalid_argument(std::string(key) + " is no Base64 text: " + sink.decoder()->fault());
    return bytes;
}

// Decoding comes first, so a throw leaves the request as it was.
QByteArray takeBase64Bytes(QJsonObject *request, const char *key, bool *provided)
{
    QByteArray bytes = base64Bytes(*request, key, provided);
    const QLatin1String taken(key);
    // Removing a key leaves its text in the object's storage: the other values are copied into
    // an object of their own instead, and the old storage goes with its last owner. That copy
    // holds the PIN too, in storage of the toolkit's that cannot be cleared: it is made only
    // where the text is worth releasing.
    if (bytes.size() < kReleasedText) {
        request->remove(taken);
        return bytes;
    }
    QJsonObject rest;
    for (auto value = request->constBegin(); value != request->constEnd(); ++value) {
        if (value.key() != taken)
            rest.insert(value.key(), value.value());
    }
    *request = std::move(rest);
    return bytes;
}

// Bytes the reader already decoded are moved out, not copied. They belong to "dataBase64" alone,
// so another key is read from the object. A second call for the same key finds neither and gives
// empty bytes.
QByteArray takeBase64Bytes(CommandRequest *request, const char *key, bool *provided)
{
    if (!request->decodedData || std::strcmp(key, "dataBase64") != 0)
        return takeBase64Bytes(&request->object, key, provided);
    QByteArray bytes = std::move(*request->decodedData);
    request->decodedData.reset();
    // The intake reads only a non-empty text so.
    if (provided)
        *provided = true;
    // The reader left "" in the place of the decoded text; that entry goes too, as it does on the
    // other path.
    request->object.remove(QLatin1String(key));
    return bytes;
}

QString driverPathOf(const std::string &library)
{
    QString path;
    if (library == "akisp11")
        return path;
    velk::smartcard::findDriverPathOfLibrary(getOperatingSystem(), library, &path);
    LOG(INFO) << "KXSigner : " << "Driver Path: " << path.toStdString();
    return path;
}

// Only the values that are given and not empty are set; the other fields keep their defaults.
velk::kxsigner::detail::SignatureProfileValues signaturePolicy(const QJsonObject &request, bool addSignaturePolicy)
{
    velk::kxsigner::detail::SignatureProfileValues profile;
    if (!addSignaturePolicy)
        return profile;
    const QJsonValue policyValue = request.value(QLatin1String("signaturePolicy"));
    if (policyValue.isUndefined() || policyValue.isNull())
        return profile;
    const QJsonObject policy = policyValue.toObject();

    const std::string description = utf8(policy, "policyDescription");
    if (!description.empty())
        profile.policyUserNotice = description;
    const std::string link = utf8(policy, "profileDocumentLink");
    if (!link.empty())
        profile.policyUri = link;
    const QString digestHex = text(policy, "policyDigestHex");
    if (!digestHex.isEmpty())
        profile.policyDigest = QByteArray::fromHex(digestHex.toLatin1());
    // The returned phrase is not needed: an absent or faulty list leaves the target empty, which
    // reads as not given.
    for (const auto &[key, arcs] : {std::pair{"policyOID", &profile.policyOid},
                                    std::pair{"policyDigestAlgorithmOID", &profile.policyDigestAlgorithmOid}})
        objectArcsFault(policy.value(QLatin1String(key)), arcs);
    return profile;
}

// Takes the whole CommandRequest because the PIN may lie outside its JSON object. `library` must
// be set before driverPathOf uses it, and the request's own texts are logged only through
// loggableText.
KeyFields::KeyFields(const CommandRequest &fields)
    : transactionUUID(text(fields.object, "transactionUUID")), jobUUID(text(fields.object, "jobUUID")), pin(fields)
{
    const QJsonObject &request = fields.object;
    serialNumber = utf8(request, "certSerialNumber");
    LOG(INFO) << "KXSigner : " << "Certificate Serial Number: " << velk::logging::loggableText(serialNumber);
    library = utf8(request, "library");
    LOG(INFO) << "KXSigner : " << "Driver: " << velk::logging::loggableText(library);
    driverPath = driverPathOf(library);
    slot = slotId(request);
    LOG(INFO) << "KXSigner : " << "Slot ID: " << slot;
}

// The parameter does not hide the namespace `request`, as a name before :: is looked up among
// namespaces and types only. Without the prefix, signingTime would name the member itself.
SigningOptions::SigningOptions(const QJsonObject &request) : signingTime(request::signingTime(request))
{
    addSigningTime = flag(request, "addSigningTime");
    LOG(INFO) << "KXSigner : " << "Add Signing Time: " << addSigningTime;
    addSignaturePolicy = flag(request, "addSignaturePolicy");
    LOG(INFO) << "KXSigner : " << "Add Signature Policy: " << addSignaturePolicy;
    profile = signaturePolicy(request, addSignaturePolicy);
}

} // namespace velk::kxsigner::request
