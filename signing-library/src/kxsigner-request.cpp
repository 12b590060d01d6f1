// Reading the values of a command request.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

const char *const CLIENT_DATETIME_FORMAT = "dd/MM/yyyy HH:mm:ss";

} // namespace velk::kxsigner

namespace velk::kxsigner::request {

namespace {

QList<int32_t> integerArcs(const QJsonValue &value)
{
    QList<int32_t> arcs;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &element : array) {
        const double number = element.toDouble(0.0);
        const bool whole = element.isDouble() && number >= INT32_MIN && number <= INT32_MAX &&
                           number == std::trunc(number);
        arcs.append(whole ? int32_t(number) : 0);
    }
    return arcs;
}

} // namespace

PinCode::PinCode(const QJsonObject &request)
{
    // The intermediate copies are cleared too (each is the only owner of its buffer).
    QString pin = text(request, "pincode");
    QByteArray bytes = pin.toUtf8();
    value_.reserve(std::size_t(bytes.size()) + 1);
    value_.assign(bytes.constData(), std::size_t(bytes.size()));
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

bool flag(const QJsonObject &request, const char *key)
{
    return request.value(QLatin1String(key)).toBool(false);
}

bool parseInteger(const std::string &text, int *value)
{
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    *value = int(parsed);
    return true;
}

int signingSlotId(const QJsonObject &request)
{
    int slot = 0;
    if (!parseInteger(utf8(request, "slotId"), &slot))
        throw std::invalid_argument("slotId holds no integer within range");
    return slot;
}

QByteArray encodedText(QCborValue text, int *begin)
{
    *begin = 0;
    QByteArray encoded = text.toCbor();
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

QByteArray base64Bytes(const QJsonObject &request, const char *key, bool stopAtNul)
{
    int begin = 0;
    const QByteArray encoded = encodedText(QCborMap::fromJsonObject(request).value(QLatin1String(key)), &begin);
    if (encoded.isEmpty())
        return QByteArray();
    int size = encoded.size() - begin;
    if (stopAtNul) {
        const void *nul = std::memchr(encoded.constData() + begin, 0, static_cast<std::size_t>(size));
        if (nul)
            size = static_cast<int>(static_cast<const char *>(nul) - (encoded.constData() + begin));
    }
    return QByteArray::fromBase64(QByteArray::fromRawData(encoded.constData() + begin, size));
}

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
    if (library == "akisp11")
        return path;
    velk::smartcard::findDriverPathOfLibrary(getOperatingSystem(), library.c_str(), &path);
    LOG(INFO) << "KXSigner : " << "Driver Path: " << path.toStdString();
    return path;
}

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
    slot = signingSlotId(request);
    LOG(INFO) << "KXSigner : " << "Slot ID: " << slot;
}

SigningOptions::SigningOptions(const QJsonObject &request) : signingTime(request::signingTime(request))
{
    addSigningTime = flag(request, "addSigningTime");
    LOG(INFO) << "KXSigner : " << "Add Signing Time: " << addSigningTime;
    addSignaturePolicy = flag(request, "addSignaturePolicy");
    LOG(INFO) << "KXSigner : " << "Add Signature Policy: " << addSignaturePolicy;
    profile = signaturePolicy(request, addSignaturePolicy);
}

} // namespace velk::kxsigner::request
