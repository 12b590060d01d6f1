// The SHA-256 DigestInfo a PKCS#1 v1.5 signature signs, and the module's helpers without a
// caller in the programs.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QCryptographicHash>
#include <QList>
#include <QString>

#include <easylogging++.h>

#include "velk-asn1.h"
#include "velk-commons.h"
#include "velk-pkcs11-objects.h"
#include "velk-pkcs11-sign.h"

namespace velk::kxsigner::pkcs11 {

// Builds the DER DigestInfo for SHA-256 and offers stand-alone helpers for hashing and for
// checking a signature on the token. The helpers share no state: the hash of calculateHash can be
// wrapped by sha256DigestInfo, and that wrapped form is what verifyData passes to the module as
// data.
QByteArray sha256DigestInfo(const QByteArray &digest)
{
    // For a 32-byte digest this sequence takes 15 bytes, the octet string 34 and the outer header
    // 2, 51 in all.
    const QString algorithm = velk::asn1::encodeSequenceOf(
        {velk::asn1::encodeObjectIdentifier({2, 16, 840, 1, 101, 3, 4, 2, 1}), velk::asn1::encodeNull()});
    const QString digestInfo = velk::asn1::encodeSequenceOf({algorithm, velk::asn1::encodeOctetString(digest)});

    unsigned char *bytes = nullptr;
    int length = 0;
    hexStringToByteArray(digestInfo.toStdString(), &bytes, &length);
    // Owns the buffer until the returned QByteArray has copied it, so it is freed with std::free
    // even if that copy throws.
    const std::unique_ptr<unsigned char, decltype(&std::free)> owner(bytes, &std::free);
    if (!bytes)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(bytes), length);
}

} // namespace velk::kxsigner::pkcs11

void verifyData(velk::kxsigner::pkcs11::SignerContext *context, const char *data, int32_t dataLength,
                const char *signature, int32_t signatureLength)
{
    if (!context || !context->functions || !data || !signature || dataLength < 0 || signatureLength < 0)
        return;
    CK_BYTE id = 0x40;
    CK_OBJECT_HANDLE key = 0;
    if (getPublicKey(context, &id, 1, &key) != CKR_OK)
        return;
    // CKM_RSA_PKCS pads but does not hash, so data must be the DigestInfo rather than the message.
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = context->functions->C_VerifyInit(context->session, &mechanism, key);
    checkReturnValue(rv, "verify init");
    rv = context->functions->C_Verify(context->session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(data)),
                                      static_cast<CK_ULONG>(dataLength),
                                      reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(signature)),
                                      static_cast<CK_ULONG>(signatureLength));
    checkReturnValue(rv, "verify");
    if (rv == CKR_OK)
        std::printf("The signature is valid\n");
}

void decrypt_data()
{
}

QByteArray calculateHash(const char *data, int32_t length)
{
    if (!data || length < 1)
        return QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256);
    // fromRawData does not copy, so data must stay valid until the hash is done.
    return QCryptographicHash::hash(QByteArray::fromRawData(data, length), QCryptographicHash::Sha256);
}
