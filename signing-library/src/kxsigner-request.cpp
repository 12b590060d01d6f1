// Reading the values of a command request.

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include <QCborMap>
#include <QJsonArray>
#include <QJsonValue>

#include <openssl/crypto.h>

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "velk-commons.h"
#include "velk-smartcard.h"

namespace velk::kxsigner {

// Turns the JSON object of a command request into the typed values that signing needs. Single
// readers for text, flags, the slot, the time and the policy are built on Qt's lenient
// conversions, so a missing or wrongly typed member reads as empty or false; a slotId without a
// usable integer throws instead. Signer and SigningOptions call these readers in their
// constructors and log most of what they read, but not the PIN. Base64 data takes its own path
// through CBOR, so that the text is decoded straight from its UTF-8 bytes.
const char *const CLIENT_DATETIME_FORMAT = "dd/MM/yyyy HH:mm:ss";

} // namespace velk::kxsigner

namespace velk::kxsigner::request {

namespace {

// Gives one arc per array element, so positions survive bad input: [1, 2.5, "3"] becomes 1, 0, 0.
// A value that is no array gives an empty list.
QList<int32_t> integerArcs(const QJsonValue &value)
{
    QList<int32_t> arcs;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &element : array) {
        const double number = element.toDouble(0.0);
        // The range is tested before the cast, because converting a double outside int32_t is
        // undefined behaviour.
        const bool whole = element.isDouble() && number >= INT32_MIN && number <= INT32_MAX &&
                           number == std::trunc(number);
        arcs.append(whole ? int32_t(number) : 0);
    }
    return arcs;
}

} // namespace

// Characters outside the alphabet, '=' included, are skipped wherever they stand, and decoding
// goes on after them. Leftover bits that fill no whole byte are dropped.
QByteArray decodeBase64Leniently(const char *text, std::size_t size)
{
    // Built once, on the first call. The -1 entries mark characters outside the alphabet, and the
    // signed element type keeps them negative when widened to int.
    static const auto values = [] {
        std::array<signed char, 256> table;
        table.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return table;
    }();
    QByteArray decoded;
    // Keeps the size computed below within int. The 3 spare bytes cover an incomplete last group,
    // which yields 2 bytes at most.
    if (size / 4 * 3 > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 3)
        throw std::length_error("Base64 text too long");
    decoded.resize(static_cast<int>(size / 4 * 3 + 3));
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    char *out = decoded.data();
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size;) {
        // Whole groups of four alphabet characters on a byte boundary, four at a time.
        if (bits == 0 && i + 4 <= size) {
            const int a = values[in[i]], b = values[in[i + 1]], c = values[in[i + 2]], d = values[in[i + 3]];
            // A single -1 makes the OR negative, so one test covers all four characters.
            if ((a | b | c | d) >= 0) {
                // "TWFu" gives 19, 22, 5 and 46, which join to 0x4D616E, the bytes "Man".
                const unsigned group = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
                out[0] = static_cast<char>(group >> 16);
                out[1] = static_cast<char>(group >> 8);
                out[2] = static_cast<char>(group);
                out += 3;
                i += 4;
                continue;
            }
        }
        // Anything else one character at a time; characters outside the alphabet are skipped.
        const int value = values[in[i++]];
        if (value < 0)
            continue;
        buffer = (buffer << 6) | unsigned(value);
        bits += 6;
        // For "TQ==" the values 19 and 16 make 1232 in 12 bits; shifting right by 4 gives 77, 'M',
        // and the 4 bits left wait for a next character. Once bits is back at 0, the fast path
        // applies again.
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<char>(buffer >> bits);
            buffer &= (1u << bits) - 1;
        }
    }
    decoded.truncate(static_cast<int>(out - decoded.data()));
    return decoded;
}

PinCode::PinCode(const QJsonObject &request)
{
    // The intermediate copies are cleared too (each is the only owner of its buffer).
    QString pin = text(request, "pincode");
    QByteArray bytes = pin.toUtf8();
    // Reserving first lets the assignment fill one buffer without growing it.
    value_.reserve(std::size_t(bytes.size()) + 1);
    value_.assign(bytes.constData(), std::size_t(bytes.size()));
    // OPENSSL_cleanse is used because a plain memset before destruction may be optimised away.
    OPENSSL_cleanse(bytes.data(), std::size_t(bytes.size()));
    OPENSSL_cleanse(pin.data(), std::size_t(pin.size()) * sizeof(QChar));
}

PinCode::~PinCode()
{
    velk::kxsigner::detail::clearPin(&value_);
}

QString text(const QJsonObject &request, const char *key)
{
    return request.value(QLatin1String(key)).toString();
}

std::string utf8(const QJsonObject &request, const char *key)
{
    return text(request, key).toStdString();
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool flag(const QJsonObject &request, const char *key)
{
    return request.value(QLatin1String(key)).toBool(false);
}

// Follows strtol: leading blanks and text after the number are accepted, so "12x" gives 12. On
// failure *value is left untouched.
bool parseInteger(const std::string &text, int *value)
{
    const char *begin = text.c_str();
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
    // good number.
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    *value = int(parsed);
    return true;
}

// The slot must arrive as a JSON string: a JSON number reads as empty text and throws.
int signingSlotId(const QJsonObject &request)
{
    int slot = 0;
    if (!parseInteger(utf8(request, "slotId"), &slot))
        throw std::invalid_argument("slotId holds no integer within range");
    return slot;
}

// Returns the whole CBOR encoding and sets *begin to where the UTF-8 text starts in it, which
// spares a separate copy without the header. A value that is no string gives an empty array.
QByteArray encodedText(QCborValue text, int *begin)
{
    *begin = 0;
    QByteArray encoded = text.toCbor();
    text = QCborValue();
    // A definite-length text string: major type 3, then the length in 0, 1, 2, 4 or 8 bytes.
    if (encoded.isEmpty() || (static_cast<unsigned char>(encoded[0]) >> 5) != 3)
        return QByteArray();
    const unsigned additional = static_cast<unsigned char>(encoded[0]) & 0x1F;
    // A text of 300 bytes starts 0x79 0x01 0x2C: major type 3, additional 25, so the header takes
    // 3 bytes.
    const int header = additional < 24 ? 1 : additional == 24 ? 2 : additional == 25 ? 3 : additional == 26 ? 5 : 9;
    if (encoded.size() < header)
        return QByteArray();
    *begin = header;
    return encoded;
}

QByteArray base64Bytes(const QJsonObject &request, const char *key, bool stopAtNul, bool *provided)
{
    int begin = 0;
    QByteArray encoded = encodedText(QCborMap::fromJsonObject(request).value(QLatin1String(key)), &begin);
    // True only for a non-empty string, since an empty one encodes to its header alone. It is
    // decided before the cut at NUL, so text starting with NUL still counts as provided.
    if (provided)
        *provided = encoded.size() > begin;
    if (encoded.isEmpty())
        return QByteArray();
    std::size_t size = static_cast<std::size_t>(encoded.size() - begin);
    if (stopAtNul) {
        const void *nul = std::memchr(encoded.constData() + begin, 0, size);
        if (nul)
            size = static_cast<std::size_t>(static_cast<const char *>(nul) - (encoded.constData() + begin));
    }
    QByteArray bytes = decodeBase64Leniently(encoded.constData() + begin, size);
    // Frees the encoded text here, before the caller goes on with the bytes.
    QByteArray().swap(encoded);
    return bytes;
}

// Absent text gives a null QDateTime, and text that does not match the format an invalid one.
QDateTime signingTime(const QJsonObject &request)
{
    const QString time = text(request, "signingTime");
    if (time.isEmpty())
        return QDateTime();
    return QDateTime::fromString(time, QLatin1String(CLIENT_DATETIME_FORMAT));
}

QString driverPathOf(const std::string &library)
{
    QString path;
    // This library name skips the lookup and leaves the path empty.
    if (library == "akisp11")
        return path;
    velk::smartcard::findDriverPathOfLibrary(getOperatingSystem(), library.c_str(), &path);
    LOG(INFO) << "KXSigner : " << "Driver Path: " << path.toStdString();
    return path;
}

// Values stay at their defaults when the policy is not asked for, is absent or is null; within a
// policy, empty or missing members are skipped in the same way.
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
    const std::string digestHex = utf8(policy, "policyDigestHex");
    if (!digestHex.empty()) {
        unsigned char *bytes = nullptr;
        int length = 0;
        hexStringToByteArray(digestHex, &bytes, &length);
        // The buffer is released with free once QByteArray has made its deep copy.
        const std::unique_ptr<unsigned char, decltype(&std::free)> owned(bytes, &std::free);
        if (bytes)
            profile.policyDigest = QByteArray(reinterpret_cast<const char *>(bytes), length);
    }
    const QJsonValue oid = policy.value(QLatin1String("policyOID"));
    if (!oid.isUndefined() && !oid.isNull())
        profile.policyOid.append(integerArcs(oid));
    const QJsonValue digestOid = policy.value(QLatin1String("policyDigestAlgorithmOID"));
    if (!digestOid.isUndefined() && !digestOid.isNull())
        profile.policyDigestAlgorithmOid.append(integerArcs(digestOid));
    return profile;
}

Signer::Signer(const QJsonObject &request)
    : transactionUUID(text(request, "transactionUUID")), jobUUID(text(request, "jobUUID")), pin(request)
{
    serialNumber = utf8(request, "certSerialNumber");
    LOG(INFO) << "KXSigner : " << "Certificate Serial Number: " << serialNumber;
    library = utf8(request, "library");
    LOG(INFO) << "KXSigner : " << "Driver: " << library;
    driverPath = driverPathOf(library);
    // If this throws, the pin member is already built, so its destructor still clears the value.
    slot = signingSlotId(request);
    LOG(INFO) << "KXSigner : " << "Slot ID: " << slot;
}

// The request:: qualifier reaches the namespace function: a name before :: ignores the parameter
// called request, and a bare signingTime would find the member. The time is read whether or not
// addSigningTime is set.
SigningOptions::SigningOptions(const QJsonObject &request) : signingTime(request::signingTime(request))
{
    addSigningTime = flag(request, "addSigningTime");
    LOG(INFO) << "KXSigner : " << "Add Signing Time: " << addSigningTime;
    addSignaturePolicy = flag(request, "addSignaturePolicy");
    LOG(INFO) << "KXSigner : " << "Add Signature Policy: " << addSignaturePolicy;
    profile = signaturePolicy(request, addSignaturePolicy);
}

} // namespace velk::kxsigner::request
