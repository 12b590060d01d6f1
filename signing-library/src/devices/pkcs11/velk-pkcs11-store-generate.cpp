// Generating an RSA key pair on the token and reading its public key back.

#include <QDebug>

#include "velk-pkcs11-admin-cycle.h"
#include "velk-pkcs11-objects.h"
#include "velk-pkcs11-store.h"

namespace velk::kxsigner::pkcs11 {

namespace {

// Creates a 2048-bit RSA key pair that stays on the token and hands its modulus and public
// exponent to the caller. generateRsaKeyPair passes the work to runLoggedIn as a lambda, so
// generateAfterLogin relies on the context already having a logged-in session. It fills in both
// key templates, has the module generate the pair and then reads the public half back through
// readPublicKey. Failures travel back as PKCS#11 codes cast to int, with 0 for success.
constexpr CK_ULONG GENERATED_MODULUS_BITS = 2048;

// PKCS#11 marks a length it cannot give with the largest CK_ULONG value. The upper limit keeps the
// allocation small and the later casts to int in range.
bool usableLength(CK_ULONG length)
{
    return length != CK_UNAVAILABLE_INFORMATION && length <= MAX_ATTRIBUTE_LENGTH;
}

// CKA_MODULUS and CKA_PUBLIC_EXPONENT of the key in two calls: lengths, then values.
CK_RV readPublicKey(SignerContext *context, CK_OBJECT_HANDLE key, QByteArray *modulus, QByteArray *exponent)
{
    CK_ATTRIBUTE attributes[] = {{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    // The lengths call's result is not examined; unusable lengths are caught below.
    context->functions->C_GetAttributeValue(context->session, key, attributes, 2);
    if (!usableLength(attributes[0].ulValueLen) || !usableLength(attributes[1].ulValueLen))
        return PKCS11_ATTRIBUTE_LENGTH_INVALID;

    QByteArray modulusValue(static_cast<int>(attributes[0].ulValueLen), '\0');
    QByteArray exponentValue(static_cast<int>(attributes[1].ulValueLen), '\0');
    // The second call overwrites ulValueLen, so the room offered is kept here for comparison.
    const CK_ULONG modulusRoom = attributes[0].ulValueLen, exponentRoom = attributes[1].ulValueLen;
    attributes[0].pValue = modulusValue.data();
    attributes[1].pValue = exponentValue.data();
    const CK_RV rv = context->functions->C_GetAttributeValue(context->session, key, attributes, 2);
    if (rv != CKR_OK)
        return rv;
    // A module that reports more than the room has not delivered a usable value, and truncate
    // would leave the array unchanged instead of failing.
    if (attributes[0].ulValueLen > modulusRoom || attributes[1].ulValueLen > exponentRoom)
        return PKCS11_ATTRIBUTE_LENGTH_INVALID;
    // The value may be shorter than first announced: with 257 bytes of room and 256 returned, the
    // unused zero at the end is dropped.
    modulusValue.truncate(static_cast<int>(attributes[0].ulValueLen));
    exponentValue.truncate(static_cast<int>(attributes[1].ulValueLen));
    // Appends, so the caller's arrays must be empty to end up with just the key. They are touched
    // only when both values have been read.
    modulus->append(modulusValue);
    exponent->append(exponentValue);
    return CKR_OK;
}

// The work after the opening: generates the pair and reads its public key back.
int generateAfterLogin(SignerContext *context, const QByteArray &ckaId, const QString &label, QByteArray &modulus,
                       QByteArray &publicExponent)
{
    // The templates hold pointers to these locals, so they must stay alive and unchanged until
    // C_GenerateKeyPair has returned.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_ULONG modulusBits = GENERATED_MODULUS_BITS;
    // Big-endian, as PKCS#11 expects big integers: 1 * 65536 + 0 * 256 + 1 = 65537.
    CK_BYTE exponent65537[] = {0x01, 0x00, 0x01};
    QByteArray id = ckaId;
    QByteArray publicLabel = (label + QLatin1String("-publickey")).toUtf8();
    QByteArray privateLabel = (label + QLatin1String("-privatekey")).toUtf8();
    // Both templates carry the same CKA_ID, which ties the two halves together. Their labels
    // differ only in the suffix: "a" gives "a-publickey" and "a-privatekey". CKA_TOKEN makes the
    // objects outlast the session, and CKA_PRIVATE is off so the public key can be read without a
    // login.
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_CLASS, &publicClass, sizeof publicClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_LABEL, publicLabel.data(), static_cast<CK_ULONG>(publicLabel.size())},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_WRAP, &no, sizeof no},
        {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits},
        {CKA_PUBLIC_EXPONENT, exponent65537, sizeof exponent65537},
    };
    // Sensitive and not extractable: the private key is used on the token for signing and
    // decrypting, and its value cannot be read out.
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_CLASS, &privateClass, sizeof privateClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_LABEL, privateLabel.data(), static_cast<CK_ULONG>(privateLabel.size())},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_UNWRAP, &no, sizeof no},
    };
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    CK_RV rv = context->functions->C_GenerateKeyPair(context->session, &mechanism, publicTemplate,
                                                     sizeof publicTemplate / sizeof publicTemplate[0], privateTemplate,
                                                     sizeof privateTemplate / sizeof privateTemplate[0], &publicKey,
                                                     &privateKey);
    if (rv != CKR_OK) {
        qWarning().nospace() << "Cannot generate key pair on the smartcard reader due to error with code " << rv;
        return static_cast<int>(rv);
    }
    qInfo() << "Generated key pair successfully on the smartcard reader";

    // The pair is already stored on the token here. If the read fails, the caller gets an error
    // although the new keys exist.
    rv = readPublicKey(context, publicKey, &modulus, &publicExponent);
    if (rv != CKR_OK) {
        qWarning().nospace() << "Cannot retrieve generated public key from smartcard reader due to error with code "
                             << rv;
        return static_cast<int>(rv);
    }
    qInfo() << "Read public key from smartcard reader successfully";
    qInfo() << "Public Modulus len =" << modulus.size();
    qInfo() << "Public Exponent =" << publicExponent.toHex().constData();
    return 0;
}

} // namespace

// The lambda refers to the arguments instead of copying them, so it has to run before this call
// returns.
int generateRsaKeyPair(SignerContext *context, const QByteArray &ckaId, const QString &label, QByteArray &modulus,
                       QByteArray &publicExponent)
{
    return detail::runLoggedIn(context, detail::Opening::Objects, detail::Closing::Unload,
                               [&] { return generateAfterLogin(context, ckaId, label, modulus, publicExponent); });
}

} // namespace velk::kxsigner::pkcs11
