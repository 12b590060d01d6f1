// Storing RSA keys and certificates on a token, and generating RSA key pairs on it.

#include <QDebug>

#include <easylogging++.h>

#include "velk-certificate.h"
#include "velk-pkcs11-admin-cycle.h"
#include "velk-pkcs11-store-keys.h"
#include "velk-pkcs11-store.h"

namespace velk::kxsigner::pkcs11 {

namespace {

// Template entries point at these two rather than holding a value, so they live as long as the
// program. They are not const because pValue in a CK_ATTRIBUTE is a plain void pointer. The whole
// file shares them, so nothing may write to them.
CK_BBOOL TRUE_VALUE = CK_TRUE;
CK_BBOOL FALSE_VALUE = CK_FALSE;

// A template entry over bytes that the module only reads.
CK_ATTRIBUTE bytesAttribute(CK_ATTRIBUTE_TYPE type, const QByteArray &bytes)
{
    // The entry borrows the bytes: the array must stay alive and unchanged until C_CreateObject
    // has returned. An empty array gives an entry of length 0, not a missing entry.
    return {type, const_cast<char *>(bytes.constData()), static_cast<CK_ULONG>(bytes.size())};
}

CK_ATTRIBUTE flagAttribute(CK_ATTRIBUTE_TYPE type, bool value)
{
    // The length is that of one CK_BBOOL, a single byte, whichever of the two values is chosen.
    return {type, value ? &TRUE_VALUE : &FALSE_VALUE, sizeof(CK_BBOOL)};
}

// Gives the objects of one import related but distinct labels: "key1" with "-public" becomes the
// UTF-8 bytes of "key1-public". The suffix is read as Latin-1, so it should stay plain ASCII.
QByteArray labelBytes(const QString &label, const char *suffix)
{
    return (label + QLatin1String(suffix)).toUtf8();
}

// The shared last step of the object builders below. It needs the session that runStoring opens,
// so it is called only from inside that work.
CK_RV createObject(SignerContext *context, CK_ATTRIBUTE *attributes, CK_ULONG count)
{
    // C_CreateObject needs somewhere to write the new handle. The handle is dropped here, so
    // callers learn only the return value.
    CK_OBJECT_HANDLE object = 0;
    return context->functions->C_CreateObject(context->session, attributes, count, &object);
}

// Stores the modulus and exponent as a token object that can be read without a login (CKA_PRIVATE
// false) and may verify signatures. The CKA_ID is what ties it to the private key and certificate
// stored under the same bytes.
CK_RV createPublicKey(SignerContext *context, const QByteArray &ckaId, const QByteArray &label,
                      const QByteArray &modulus, const QByteArray &publicExponent)
{
    // The template holds the addresses of these locals, so they must stay in scope until
    // createObject returns.
    CK_OBJECT_CLASS objectClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        flagAttribute(CKA_TOKEN, true),
        flagAttribute(CKA_PRIVATE, false),
        flagAttribute(CKA_VERIFY, true),
        bytesAttribute(CKA_ID, ckaId),
        bytesAttribute(CKA_LABEL, label),
        bytesAttribute(CKA_MODULUS, modulus),
        bytesAttribute(CKA_PUBLIC_EXPONENT, publicExponent),
    };
    // The count comes from the array itself, 9 entries here, so an attribute can be added or
    // removed without a second edit.
    return createObject(context, attributes, sizeof attributes / sizeof attributes[0]);
}

// The CRT parts of an RSA private key and its modulus, as the caller gives them.
struct CrtParts {
    // References, not copies, so the key material is not duplicated here. An instance must not
    // outlive the arrays it was built from.
    const QByteArray &prime1;
    const QByteArray &prime2;
    const QByteArray &exponent1;
    const QByteArray &exponent2;
    const QByteArray &coefficient;
    const QByteArray &modulus;
};

// Combines the caller's CRT parts with the two derived exponents, so deriveExponents must have
// succeeded first. The finished object needs a login to be seen (CKA_PRIVATE), may sign, and
// cannot leave the token: CKA_SENSITIVE stops its secret values from being read in plain text, and
// CKA_EXTRACTABLE false stops the key from being wrapped out.
CK_RV createPrivateKey(SignerContext *context, const QByteArray &ckaId, const QByteArray &label,
                       const CrtParts &parts, const detail::RsaExponents &exponents)
{
    CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        flagAttribute(CKA_TOKEN, true),
        flagAttribute(CKA_PRIVATE, true),
        flagAttribute(CKA_SIGN, true),
        bytesAttribute(CKA_ID, ckaId),
        bytesAttribute(CKA_LABEL, label),
        bytesAttribute(CKA_PRIME_1, parts.prime1),
        bytesAttribute(CKA_PRIME_2, parts.prime2),
        bytesAttribute(CKA_EXPONENT_1, parts.exponent1),
        bytesAttribute(CKA_EXPONENT_2, parts.exponent2),
        bytesAttribute(CKA_COEFFICIENT, parts.coefficient),
        bytesAttribute(CKA_MODULUS, parts.modulus),
        bytesAttribute(CKA_PUBLIC_EXPONENT, exponents.publicExponent),
        bytesAttribute(CKA_PRIVATE_EXPONENT, exponents.privateExponent),
        flagAttribute(CKA_SENSITIVE, true),
        flagAttribute(CKA_EXTRACTABLE, false),
    };
    return createObject(context, attributes, sizeof attributes / sizeof attributes[0]);
}

// The certificate object of storeRsaKeyPairAndCertificate: no subject, issuer or serial.
CK_RV createPlainCertificate(SignerContext *context, const QByteArray &ckaId, const QByteArray &label,
                             const QByteArray &der)
{
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    // CKA_PRIVATE is left out too, so the token's own default decides whether the object shows
    // without a login. storeRsaCertificate sets it to false explicitly.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
        flagAttribute(CKA_TOKEN, true),
        bytesAttribute(CKA_ID, ckaId),
        bytesAttribute(CKA_LABEL, label),
        bytesAttribute(CKA_VALUE, der),
    };
    return createObject(context, attributes, sizeof attributes / sizeof attributes[0]);
}

// Both private key imports pass through here before they open anything. On false the caller
// returns PKCS11_KEY_PARTS_INVALID, and the log record says only that the parts do not fit,
// without any of their bytes.
bool deriveExponents(const CrtParts &parts, const QByteArray &publicExponent, detail::RsaExponents *exponents)
{
    if (detail::deriveRsaExponents(parts.prime1, parts.prime2, parts.exponent1, parts.exponent2, parts.coefficient,
                                   parts.modulus, publicExponent, exponents))
        return true;
    LOG(ERROR) << "PKCS11 : " << "Cannot import the private key - its parts do not make one RSA key";
    return false;
}

// Runs a storing operation: the work after a successful opening, then the closing steps.
template <typename Work>
int runStoring(SignerContext *context, Work work)
{
    // The work has to return an int. Because the lambdas below mix literal results with CK_RV
    // codes, they cast each code to int so that every return has the same type.
    return detail::runLoggedIn(context, detail::Opening::Objects, detail::Closing::Unload, work);
}

// storeRsaKeyPair, and with a certificate DER also its certificate object.
int storeKeyPair(SignerContext *context, const QByteArray &ckaId, const QString &label, const QByteArray &modulus,
                 const QByteArray &publicExponent, const CrtParts &parts,
                 const QByteArray &publicExponentOfPrivateKey, const QByteArray *certificateDer)
{
    // Tested before the exponents are derived, so a null context costs no arithmetic on the key.
    if (!context)
        return static_cast<int>(PKCS11_ARGUMENTS_BAD);
    // Declared outside the lambda, which captures it by reference: the private exponent must last
    // until the private key object is created, and its bytes are cleared when this function
    // returns.
    detail::RsaExponents exponents;
    // The exponent given for the public key comes first, then the one given with the private key;
    // when both are empty, the derivation computes it from d. With an empty first and 01 00 01 as
    // the second, the parts are checked against 65537. This runs before runStoring, so parts that
    // do not fit never reach the token.
    if (!deriveExponents(parts, publicExponent.isEmpty() ? publicExponentOfPrivateKey : publicExponent, &exponents))
        return PKCS11_KEY_PARTS_INVALID;

    // Order of the work: public key, private key, then the certificate if there is one. The first
    // code other than CKR_OK ends it and becomes the work's result, so later objects are not
    // attempted.
    return runStoring(context, [&] {
        // The label is a temporary that lives until this whole statement ends, which covers the
        // C_CreateObject call that reads it.
        CK_RV rv = createPublicKey(context, ckaId, labelBytes(label, "-public"), modulus, publicExponent);
        if (rv != CKR_OK) {
            qDebug().nospace() << "!! cannot import public key due to error code " << rv;
            return static_cast<int>(rv);
        }
        qDebug() << "Imported public key successfully";
        rv = createPrivateKey(context, ckaId, labelBytes(label, "-private"), parts, exponents);
        if (rv != CKR_OK) {
            qDebug().nospace() << "!! cannot import private key due to error code " << rv;
            return static_cast<int>(rv);
        }
        qDebug() << "Imported private key successfully";
        // The pointer decides, not the contents: storeRsaKeyPair passes null and stops here with
        // 0.
        if (!certificateDer) {
            qDebug() << "Successfully completed importing of the key pair";
            return 0;
        }
        rv = createPlainCertificate(context, ckaId, labelBytes(label, "-certificate"), *certificateDer);
        if (rv != CKR_OK) {
            qDebug().nospace() << "!! cannot import certificate object due to error code " << rv;
            return static_cast<int>(rv);
        }
        qDebug() << "Imported certificate object successfully";
        qDebug() << "Successfully completed importing of the key pair and certificate";
        return 0;
    });
}

} // namespace

int storeRsaKeyPair(SignerContext *context, const QByteArray &ckaId, const QString &label, const QByteArray &modulus,
                    const QByteArray &publicExponent, const QByteArray &prime1, const QByteArray &prime2,
                    const QByteArray &exponent1, const QByteArray &exponent2, const QByteArray &coefficient,
                    const QByteArray &privateModulus, const QByteArray &publicExponentOfPrivateKey)
{
    // The braces build a temporary CrtParts that lasts for the whole call. The order must match
    // its fields, since all six are byte arrays and a swap would still compile.
    return storeKeyPair(context, ckaId, label, modulus, publicExponent,
                        {prime1, prime2, exponent1, exponent2, coefficient, privateModulus},
                        publicExponentOfPrivateKey, nullptr);
}

int storeRsaKeyPairAndCertificate(SignerContext *context, const QByteArray &ckaId, const QString &label,
                                  const QByteArray &modulus, const QByteArray &publicExponent,
                                  const QByteArray &prime1, const QByteArray &prime2, const QByteArray &exponent1,
                                  const QByteArray &exponent2, const QByteArray &coefficient,
                                  const QByteArray &privateModulus, const QByteArray &publicExponentOfPrivateKey,
                                  const QByteArray &certificateDer)
{
    return storeKeyPair(context, ckaId, label, modulus, publicExponent,
                        {prime1, prime2, exponent1, exponent2, coefficient, privateModulus},
                        publicExponentOfPrivateKey, &certificateDer);
}

// Unlike the pair import, the label is stored exactly as given, with no suffix. The modulus and
// exponent are not compared with any private key.
int storeRsaPublicKey(SignerContext *context, const QByteArray &ckaId, const QString &label,
                      const QByteArray &modulus, const QByteArray &publicExponent)
{
    return runStoring(context, [&] {
        return static_cast<int>(createPublicKey(context, ckaId, label.toUtf8(), modulus, publicExponent));
    });
}

int storeRsaPrivateKey(SignerContext *context, const QByteArray &ckaId, const QString &label,
                       const QByteArray &prime1, const QByteArray &prime2, const QByteArray &exponent1,
                       const QByteArray &exponent2, const QByteArray &coefficient, const QByteArray &modulus,
                       const QByteArray &publicExponent)
{
    // As in storeKeyPair, the context and the key parts are settled before the module is opened.
    if (!context)
        return static_cast<int>(PKCS11_ARGUMENTS_BAD);
    const CrtParts parts{prime1, prime2, exponent1, exponent2, coefficient, modulus};
    // Must outlive the runStoring call below, whose work reads both exponents by reference.
    detail::RsaExponents exponents;
    if (!deriveExponents(parts, publicExponent, &exponents))
        return PKCS11_KEY_PARTS_INVALID;
    return runStoring(context, [&] {
        return static_cast<int>(createPrivateKey(context, ckaId, label.toUtf8(), parts, exponents));
    });
}

int storeRsaCertificate(SignerContext *context, const QByteArray &ckaId, const QString &label,
                        const QByteArray &certificateDer)
{
    return runStoring(context, [&] {
        QByteArray subject, issuer, serial;
        // All three values must be present, since they go into the object as the attributes by
        // which certificates are searched. Each is complete DER: a serial number of 5 arrives as
        // the three bytes 02 01 05, not as a bare 05.
        if (!velk::x509::extractSubjectIssuerSerialDerFromCertDer(certificateDer, subject, issuer, serial) ||
            subject.isEmpty() || issuer.isEmpty() || serial.isEmpty()) {
            LOG(ERROR) << "PKCS11 : " << "Cannot extract SUBJECT/ISSUER/SERIAL from certificate DER";
            // Returned from inside the work, so the closing steps still follow.
            return static_cast<int>(CKR_DATA_INVALID);
        }
        CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
        // Needs a name of its own: the template below keeps a pointer to the bytes, and a
        // temporary would be gone before createObject reads them.
        const QByteArray certificateLabel = labelBytes(label, "-certificate");
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &objectClass, sizeof objectClass},
            {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
            flagAttribute(CKA_TOKEN, true),
            flagAttribute(CKA_PRIVATE, false),
            bytesAttribute(CKA_ID, ckaId),
            bytesAttribute(CKA_LABEL, certificateLabel),
            bytesAttribute(CKA_SUBJECT, subject),
            bytesAttribute(CKA_ISSUER, issuer),
            bytesAttribute(CKA_SERIAL_NUMBER, serial),
            bytesAttribute(CKA_VALUE, certificateDer),
        };
        return static_cast<int>(createObject(context, attributes, sizeof attributes / sizeof attributes[0]));
    });
}

} // namespace velk::kxsigner::pkcs11
