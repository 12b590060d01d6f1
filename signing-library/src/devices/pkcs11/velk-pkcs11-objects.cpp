// Object search, certificate objects and the CKA_ID of a certificate by serial number.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <QtGlobal>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <easylogging++.h>

#include "velk-certificate.h"
#include "velk-log-values.h"
#include "velk-pkcs11-objects.h"

using velk::kxsigner::pkcs11::MAX_ATTRIBUTE_LENGTH;
using velk::kxsigner::pkcs11::MAX_FOUND_OBJECTS;
using velk::kxsigner::pkcs11::SignerContext;
using velk::kxsigner::pkcs11::readAttributeValue;

namespace {

struct X509Deleter {
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Buffers that OpenSSL allocates must go back through OPENSSL_free, which is a macro and so cannot
// be passed as a deleter itself.
struct OpenSslFree {
    void operator()(unsigned char *bytes) const { OPENSSL_free(bytes); }
};

// A certificate object walk by serial number stops after this many objects.
constexpr int MAX_SERIAL_SEARCH_OBJECTS = 10000;

// A certificate's serial number has at most 20 octets, 49 decimal digits: a longer decimal
// text names no certificate.
constexpr int MAX_SERIAL_DIGITS = 64;

// Zero counts as unusable too, so describeObject treats an empty attribute like a missing one. The
// upper bound has to hold before the length is cast to int for a QByteArray.
bool usableLength(CK_ULONG length)
{
    return length != CK_UNAVAILABLE_INFORMATION && length > 0 && length <= MAX_ATTRIBUTE_LENGTH;
}

QString className(CK_OBJECT_CLASS objectClass)
{
    switch (objectClass) {
    case CKO_DATA:
        return QStringLiteral("CKO_DATA");
    case CKO_CERTIFICATE:
        return QStringLiteral("CKO_CERTIFICATE");
    case CKO_PUBLIC_KEY:
        return QStringLiteral("CKO_PUBLIC_KEY");
    case CKO_PRIVATE_KEY:
        return QStringLiteral("CKO_PRIVATE_KEY");
    case CKO_SECRET_KEY:
        return QStringLiteral("CKO_SECRET_KEY");
    default:
        return QStringLiteral("UNKNOWN(%1)").arg(objectClass);
    }
}

// Writes one found object (class, label, CKA_ID) as a toolkit message.
void describeObject(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    CK_OBJECT_CLASS objectClass = 0;
    CK_ATTRIBUTE attributes[3] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_LABEL, nullptr, 0},
        {CKA_ID, nullptr, 0},
    };
    // With null value pointers this first call asks for the label and CKA_ID lengths, while the
    // class is read at once. CKR_ATTRIBUTE_TYPE_INVALID is let through because the module still
    // answers the rest of the template and marks the absent attribute's length as unavailable.
    CK_RV rv = functions->C_GetAttributeValue(session, object, attributes, 3);
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID) {
        qWarning("%s", qPrintable(QStringLiteral("C_GetAttributeValue(size) failed:") + rvStr(rv)));
        return;
    }
    QByteArray label;
    QByteArray id;
    const CK_ULONG labelLength = attributes[1].ulValueLen;
    const CK_ULONG idLength = attributes[2].ulValueLen;
    if (usableLength(labelLength)) {
        label.fill('\0', static_cast<int>(labelLength));
        attributes[1] = {CKA_LABEL, label.data(), labelLength};
    } else {
        attributes[1] = {CKA_LABEL, nullptr, 0};
    }
    if (usableLength(idLength)) {
        id.fill('\0', static_cast<int>(idLength));
        attributes[2] = {CKA_ID, id.data(), idLength};
    } else {
        attributes[2] = {CKA_ID, nullptr, 0};
    }
    // The length field is both input and output, so it is set back to the buffer's size before the
    // second call.
    attributes[0].ulValueLen = sizeof objectClass;
    rv = functions->C_GetAttributeValue(session, object, attributes, 3);
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID) {
        qWarning("%s", qPrintable(QStringLiteral("C_GetAttributeValue(value) failed:") + rvStr(rv)));
        return;
    }
    // A module may shorten a value on the second call, never lengthen it.
    if (!label.isEmpty())
        label.truncate(usableLength(attributes[1].ulValueLen) && attributes[1].ulValueLen <= labelLength
                           ? static_cast<int>(attributes[1].ulValueLen)
                           : 0);
    if (!id.isEmpty())
        id.truncate(usableLength(attributes[2].ulValueLen) && attributes[2].ulValueLen <= idLength
                        ? static_cast<int>(attributes[2].ulValueLen)
                        : 0);
    // A label padded or ended with NUL is shown up to the first one; the CKA_ID is binary and
    // keeps its zero bytes in the hex text.
    const int nul = label.indexOf('\0');
    if (nul >= 0)
        label.truncate(nul);
    const QString labelText = label.isEmpty() ? QStringLiteral("(no label)") : QString::fromUtf8(label);
    const QString idText = id.isEmpty() ? QStringLiteral("(no id)") : QString::fromLatin1(id.toHex());
    const QString line = QStringLiteral("Object=%1  Class=%2  Label=%3  CKA_ID(hex)=%4")
                             .arg(QString::number(object), className(objectClass), labelText, idText);
    // The text goes through %s because a label from the token may hold percent signs, which would
    // otherwise be read as format directives.
    qInfo("%s", qPrintable(line));
}

// DER of an ASN.1 INTEGER; empty when it cannot be encoded.
QByteArray integerDer(const ASN1_INTEGER *integer)
{
    // A null pointer makes i2d_ASN1_INTEGER allocate the buffer itself; owner takes it before the
    // length is tested, so the failure return frees it as well.
    unsigned char *der = nullptr;
    const int length = i2d_ASN1_INTEGER(integer, &der);
    const std::unique_ptr<unsigned char, OpenSslFree> owner(der);
    if (length <= 0 || !der)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(der), length);
}

// DER of an ASN.1 INTEGER holding the decimal number at the start of the text (optional
// "-", then the leading digits); empty when there is no digit or more than MAX_SERIAL_DIGITS.
// Every serial a page, the listing or the manager names is read here: the bound stands before
// OpenSSL's decimal reader, whose time grows with the square of the length.
QByteArray serialDerFromDecimal(const QString &serialDecimal)
{
    // Text after the leading digits is ignored: " 42abc" gives the number 42 and the bytes 02 01
    // 2A. 128 gives 02 02 00 80, as the INTEGER is signed and needs the extra zero byte.
    const QByteArray text = serialDecimal.trimmed().toLatin1();
    int position = 0;
    QByteArray digits;
    if (position < text.size() && text[position] == '-') {
        digits.append('-');
        ++position;
    }
    const int firstDigit = position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
        // Tested before the digit is added, so 64 digits pass and a 65th refuses the whole text.
        // Leading zeros count as digits; the minus sign does not.
        if (position - firstDigit == MAX_SERIAL_DIGITS)
            return QByteArray();
        digits.append(text[position++]);
    }
    if (position == firstDigit)
        return QByteArray();

    BIGNUM *number = nullptr;
    if (!BN_dec2bn(&number, digits.constData()))
        return QByteArray();
    std::unique_ptr<BIGNUM, decltype(&BN_free)> numberOwner(number, BN_free);
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> integer(BN_to_ASN1_INTEGER(number, nullptr),
                                                                        ASN1_INTEGER_free);
    if (!integer)
        return QByteArray();
    return integerDer(integer.get());
}

// DER of the serial number INTEGER of a DER certificate; empty when it does not parse.
QByteArray serialDerOfCertificate(const QByteArray &certificateDer)
{
    const auto *data = reinterpret_cast<const unsigned char *>(certificateDer.constData());
    X509Ptr certificate(d2i_X509(nullptr, &data, certificateDer.size()));
    if (!certificate)
        return QByteArray();
    return integerDer(X509_get0_serialNumber(certificate.get()));
}

// The number is written as the listing writes serial numbers: "0", or digits without a leading
// zero after an optional "-".
bool isCanonicalDecimal(const std::string &text)
{
    // first is the index of the first digit. An empty text and a lone "-" fail because first
    // equals the size; "007" fails on its leading zero; "-0" has a single digit and so needs its
    // own test.
    const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    if (first == text.size() || (text[first] == '0' && text.size() > first + 1) || (first == 1 && text == "-0"))
        return false;
    return text.find_first_not_of("0123456789", first) == std::string::npos;
}

// All handles the template finds (up to MAX_FOUND_OBJECTS), without records.
bool findAll(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_ATTRIBUTE *attributes,
             CK_ULONG attributeCount, std::vector<CK_OBJECT_HANDLE> *handles)
{
    handles->assign(MAX_FOUND_OBJECTS, 0);
    CK_ULONG found = 0;
    if (functions->C_FindObjectsInit(session, attributes, attributeCount) != CKR_OK)
        return false;
    const CK_RV rv = functions->C_FindObjects(session, handles->data(), MAX_FOUND_OBJECTS, &found);
    const CK_RV ended = functions->C_FindObjectsFinal(session);
    handles->resize(rv == CKR_OK ? std::min(found, MAX_FOUND_OBJECTS) : 0);
    return rv == CKR_OK && ended == CKR_OK;
}

// Whether buildCertificateObject would succeed on the object, checked by the same reads and
// parse without filling a record or writing records.
CK_RV probeCertificateObject(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    // The order value, label, CKA_ID matches buildCertificateObject, and the code returned is the
    // one that function would give for the same read or parse failure.
    QByteArray value;
    CK_RV rv = readAttributeValue(functions, session, object, CKA_VALUE, &value);
    if (rv != CKR_OK)
        return rv;
    const auto *data = reinterpret_cast<const unsigned char *>(value.constData());
    if (!X509Ptr(d2i_X509(nullptr, &data, value.size())))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    rv = readAttributeValue(functions, session, object, CKA_LABEL, &value);
    if (rv != CKR_OK)
        return rv;
    return readAttributeValue(functions, session, object, CKA_ID, &value);
}

// The strategies' shared procedure. room: handles fetched in one C_FindObjects call;
// onlyOne: more than one key found counts as none.
struct KeyLookupTexts {
    // The texts naming a label are built per call and owned here; notFound points to a string that
    // must outlive the lookup, which the literals passed below do.
    std::string opening;
    const char *notFound;
    std::string found;
};

// handles must have space for room entries. On CKR_OK handles[0] is the key to use, possibly with
// further matches behind it. PKCS11_TOKEN_NOT_PRESENT covers no match and, with onlyOne, more than
// one.
CK_RV findPrivateKey(SignerContext *context, CK_ATTRIBUTE *attributes, CK_ULONG attributeCount, CK_ULONG room,
                     CK_OBJECT_HANDLE *handles, const std::string &label, const KeyLookupTexts &texts,
                     bool onlyOne = false)
{
    LOG(INFO) << "PKCS11 : " << texts.opening;
    CK_ULONG count = 0;
    if (!context || !context->functions)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    CK_FUNCTION_LIST_PTR functions = context->functions;
    CK_RV rv = functions->C_FindObjectsInit(context->session, attributes, attributeCount);
    checkReturnValue(rv, "Find objects init");
    rv = functions->C_FindObjects(context->session, handles, room, &count);
    checkReturnValue(rv, "Find first object");
    // A failed call or a count beyond the room says nothing usable about handles, so both are
    // treated as no match.
    if (rv != CKR_OK || count > room)
        count = 0;
    // The search is closed before the count is examined, because the strategies run one after
    // another in the same session and a search left open would make the next C_FindObjectsInit
    // fail.
    const CK_RV finalRv = functions->C_FindObjectsFinal(context->session);
    if (count == 0) {
        LOG(ERROR) << "PKCS11 : " << texts.notFound;
        return velk::kxsigner::pkcs11::PKCS11_TOKEN_NOT_PRESENT;
    }
    // Several matches are logged as an error but accepted unless onlyOne is set; the first handle
    // is then the one used. The number shown is capped by room, so it can be lower than what the
    // token holds.
    if (count > 1)
        LOG(ERROR) << "PKCS11 : " << "Multiple private keys are found " << count;
    if (onlyOne && count > 1) {
        LOG(ERROR) << "PKCS11 : " << texts.notFound;
        return velk::kxsigner::pkcs11::PKCS11_TOKEN_NOT_PRESENT;
    }
    if (finalRv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot find private key with label " << velk::logging::loggableText(label)
                   << " due to " << finalRv;
        return finalRv;
    }
    LOG(INFO) << "PKCS11 : " << texts.found;
    return CKR_OK;
}

// Template values of a certificate's label and CKA_ID (never a null pointer, even when empty).
struct KeyTemplateValues {
    // The search templates point into label and id, so this object has to live until the lookup
    // returns.
    explicit KeyTemplateValues(const velk::x509::Certificate &certificate)
        : label(certificate.label),
          id(certificate.ckaId && certificate.ckaIdLength ? reinterpret_cast<const char *>(certificate.ckaId) : "",
             certificate.ckaId ? static_cast<int>(certificate.ckaIdLength) : 0)
    {
    }
    CK_VOID_PTR labelValue() { return const_cast<char *>(label.c_str()); }
    CK_VOID_PTR idValue() { return id.data(); }

    CK_OBJECT_CLASS privateKeyClass = CKO_PRIVATE_KEY;
    std::string label;
    QByteArray id;
};

} // namespace

namespace velk::kxsigner::pkcs11 {

// Reads in two calls: the first, with a null pointer, gets the length, the second the bytes. value
// is cleared at the start and set only on success, so a failure leaves it empty. An attribute that
// exists but is empty gives CKR_OK with an empty value, so callers needing content must test for
// it.
CK_RV readAttributeValue(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                         CK_ATTRIBUTE_TYPE type, QByteArray *value)
{
    if (!functions || !value)
        return PKCS11_ARGUMENTS_BAD;
    value->clear();
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    CK_RV rv = functions->C_GetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK)
        return rv;
    const CK_ULONG length = attribute.ulValueLen;
    if (length == CK_UNAVAILABLE_INFORMATION || length > MAX_ATTRIBUTE_LENGTH)
        return PKCS11_ATTRIBUTE_LENGTH_INVALID;
    if (length == 0)
        return CKR_OK;
    QByteArray buffer(static_cast<int>(length), '\0');
    attribute.pValue = buffer.data();
    attribute.ulValueLen = length;
    rv = functions->C_GetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK)
        return rv;
    // A shorter second answer is accepted, a longer one is not: after 20 bytes were announced, 18
    // cuts the buffer to 18, while 24 gives PKCS11_ATTRIBUTE_LENGTH_INVALID, because the buffer
    // holds just 20.
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen > length)
        return PKCS11_ATTRIBUTE_LENGTH_INVALID;
    buffer.truncate(static_cast<int>(attribute.ulValueLen));
    *value = buffer;
    return CKR_OK;
}

} // namespace velk::kxsigner::pkcs11

QString rvStr(unsigned long rv)
{
    return QStringLiteral("0x%1").arg(rv, 0, 16);
}

// handles must have space for MAX_FOUND_OBJECTS entries whatever the caller expects, as that
// number is passed to the module. One C_FindObjects call is made, so matches beyond it are not
// reported. found is zero after a failed fetch, but a failure to close the search returns its code
// with found and handles already filled; callers go by the return code.
CK_RV findPKCS11Object(SignerContext *context, CK_ATTRIBUTE *attributes, CK_ULONG attributeCount, CK_ULONG *found,
                       CK_OBJECT_HANDLE *handles)
{
    if (!context || !context->functions || !found || !handles)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    CK_FUNCTION_LIST_PTR functions = context->functions;
    CK_RV rv = functions->C_FindObjectsInit(context->session, attributes, attributeCount);
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot initialize objects due to " << rv;
        return rv;
    }
    *found = 0;
    rv = functions->C_FindObjects(context->session, handles, MAX_FOUND_OBJECTS, found);
    if (rv != CKR_OK) {
        *found = 0;
        LOG(ERROR) << "PKCS11 : " << "Cannot initialize objects due to " << rv;
        return rv;
    }
    if (*found > MAX_FOUND_OBJECTS)
        *found = MAX_FOUND_OBJECTS;
    qInfo("Found objects on the smartcard reader");
    // Describing an object reads attributes while the search is still open, which PKCS#11 allows;
    // starting a second search here would be refused.
    for (CK_ULONG i = 0; i < *found; ++i)
        describeObject(functions, context->session, handles[i]);
    rv = functions->C_FindObjectsFinal(context->session);
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot initialize objects due to " << rv;
        return rv;
    }
    return CKR_OK;
}

// Appends to certificates without clearing it, so entries the caller already had stay.
CK_RV getSigningCertificatesOnSlot(SignerContext *context, std::vector<velk::x509::Certificate> *certificates)
{
    if (!context || !context->functions) {
        LOG(ERROR) << "PKCS11 : " << "PKCS11 driver is not loaded";
        return velk::kxsigner::pkcs11::ERROR_CANNOT_LOAD_DRIVER;
    }
    if (!certificates)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    LOG(INFO) << "PKCS11 : " << "Slot ID (1): " << context->slotId;
    LOG(INFO) << "PKCS11 : " << "Session handle (1): " << context->session;

    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[2] = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_TOKEN, &onToken, sizeof onToken},
    };
    std::vector<CK_OBJECT_HANDLE> handles(MAX_FOUND_OBJECTS, 0);
    CK_ULONG found = 0;
    const CK_RV rv = findPKCS11Object(context, search, 2, &found, handles.data());
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot retrieve the list of certificates from smartcard";
        return rv;
    }
    LOG(INFO) << "PKCS11 : " << "Number of certificates found on slot " << found;

    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < found; ++i) {
        velk::x509::Certificate certificate;
        // An object that cannot be built is left out and the walk goes on. result is overwritten
        // on each pass, so the return value speaks for the last object alone: of three objects, a
        // bad second gives CKR_OK with two certificates, a bad third gives its code with two.
        // findSigningCertificateBySerialAttribute reproduces this, so change both together.
        result = buildCertificateObject(context, handles[i], &certificate);
        if (result == CKR_OK)
            certificates->push_back(certificate);
    }
    return result;
}

// Fills certificate from three attributes in turn: the DER value for the X.509 fields, then the
// label, then the CKA_ID. A failure on the label or CKA_ID leaves certificate partly filled, so
// callers must discard it unless they get CKR_OK.
CK_RV buildCertificateObject(SignerContext *context, CK_OBJECT_HANDLE object, velk::x509::Certificate *certificate)
{
    if (!context || !context->functions || !certificate)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    LOG(INFO) << "PKCS11 : " << "Checking certificate object " << object;
    CK_FUNCTION_LIST_PTR functions = context->functions;

    QByteArray der;
    CK_RV rv = readAttributeValue(functions, context->session, object, CKA_VALUE, &der);
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot retrieve DER value of the certificate due to " << rv;
        return rv;
    }
    // The flag is shared by all calls in the process, so the OpenSSL set-up runs once even with
    // several threads building certificates.
    static std::once_flag openSslInitialised;
    std::call_once(openSslInitialised, [] { initializeOpenSSL(); });

    const auto *data = reinterpret_cast<const unsigned char *>(der.constData());
    X509Ptr parsed(d2i_X509(nullptr, &data, der.size()));
    if (!parsed) {
        LOG(ERROR) << "PKCS11 : " << "Cannot parse DER value of the certificate object " << object;
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    velk::x509::pkcs11CertToX509Cert(parsed.get(), certificate);
    parsed.reset();

    QByteArray label;
    rv = readAttributeValue(functions, context->session, object, CKA_LABEL, &label);
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot retrieve label of the certificate due to " << rv;
        return rv;
    }
    const int nul = label.indexOf('\0');
    if (nul >= 0)
        label.truncate(nul);
    certificate->label = label.toStdString();
    LOG(INFO) << "PKCS11 : " << "Certificate label: " << velk::logging::loggableText(certificate->label);

    QByteArray id;
    rv = readAttributeValue(functions, context->session, object, CKA_ID, &id);
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot retrieve ID of the certificate due to " << rv;
        return rv;
    }
    if (!certificate->setCkaId(reinterpret_cast<const unsigned char *>(id.constData()),
                               static_cast<unsigned long>(id.size())))
        return CKR_HOST_MEMORY;
    LOG(INFO) << "PKCS11 : " << "Successfully checked certificate object " << object;
    return CKR_OK;
}

// The narrowest lookup: class, label and CKA_ID must all match. handles must hold three entries.
CK_RV getPrivateKeyByLabelAndID(SignerContext *context, const velk::x509::Certificate &certificate,
                                CK_OBJECT_HANDLE *handles)
{
    KeyTemplateValues values(certificate);
    CK_ATTRIBUTE search[3] = {
        {CKA_CLASS, &values.privateKeyClass, sizeof values.privateKeyClass},
        {CKA_LABEL, values.labelValue(), values.label.size()},
        {CKA_ID, values.idValue(), static_cast<CK_ULONG>(values.id.size())},
    };
    const std::string &label = certificate.label;
    return findPrivateKey(context, search, 3, 3, handles, label,
                          {"Looking up private key with label " + label + " and ID",
                           "No private key is found with label and ID",
                           "Found private key successfully with label " + label + " and ID"});
}

// Leaves the CKA_ID out of the template, so a key whose CKA_ID differs from the certificate's can
// still be found. handles must hold two entries.
CK_RV getPrivateKeyByLabel(SignerContext *context, const velk::x509::Certificate &certificate,
                           CK_OBJECT_HANDLE *handles)
{
    KeyTemplateValues values(certificate);
    CK_ATTRIBUTE search[2] = {
        {CKA_CLASS, &values.privateKeyClass, sizeof values.privateKeyClass},
        {CKA_LABEL, values.labelValue(), values.label.size()},
    };
    const std::string &label = certificate.label;
    return findPrivateKey(context, search, 2, 2, handles, label,
                          {"Looking up private key with label " + label, "No private key is found with label",
                           "Found private key successfully with label " + label});
}

// Leaves out the label instead, since a key and its certificate may be labelled differently while
// sharing a CKA_ID. handles must hold two entries.
CK_RV getPrivateKeyByID(SignerContext *context, const velk::x509::Certificate &certificate,
                        CK_OBJECT_HANDLE *handles)
{
    KeyTemplateValues values(certificate);
    CK_ATTRIBUTE search[2] = {
        {CKA_CLASS, &values.privateKeyClass, sizeof values.privateKeyClass},
        {CKA_ID, values.idValue(), static_cast<CK_ULONG>(values.id.size())},
    };
    const std::string &label = certificate.label;
    const std::string idText =
        CKBYTEtoString(reinterpret_cast<const unsigned char *>(values.id.constData()), values.id.size());
    return findPrivateKey(context, search, 2, 2, handles, label,
                          {"Looking up private key with ID " + idText, "No private key is found with ID",
                           "Found private key successfully with label " + label});
}

CK_RV getPrivateKeyInQueue(SignerContext *context, const velk::x509::Certificate &certificate,
                           CK_OBJECT_HANDLE *handles)
{
    CK_OBJECT_CLASS privateKeyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[1] = {{CKA_CLASS, &privateKeyClass, sizeof privateKeyClass}};
    const std::string &label = certificate.label;
    // Any key of the token would do here, so it is taken only when it is the token's only one.
    CK_OBJECT_HANDLE found[2] = {0, 0};
    // Asking for two handles is enough to tell one key from several: a token with one gives count
    // 1 and is accepted, a token with five gives count 2 and is refused. The local array keeps the
    // caller's handles untouched on refusal.
    const CK_RV rv = findPrivateKey(context, search, 1, 2, found, label,
                                    {"Looking up private key in queue", "No private key is found in queue",
                                     "Found private key successfully with label " + label},
                                    true);
    if (rv == CKR_OK)
        handles[0] = found[0];
    return rv;
}

// Tries the strategies from the strictest match to the loosest and stops at the first that gives
// CKR_OK, so the order of the table decides which key is chosen. If none succeeds, the code of the
// last strategy is returned and key is not written.
CK_RV getPrivateKey(SignerContext *context, const velk::x509::Certificate &certificate, CK_OBJECT_HANDLE *key)
{
    if (!context || !context->functions || !key)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    using Strategy = CK_RV (*)(SignerContext *, const velk::x509::Certificate &, CK_OBJECT_HANDLE *);
    const struct {
        const char *opening;
        Strategy lookup;
    } strategies[] = {
        {"Looking up private key with Label and ID", getPrivateKeyByLabelAndID},
        {"Looking up private key with Label", getPrivateKeyByLabel},
        {"Looking up private key with ID", getPrivateKeyByID},
        {"Looking up private key in queue", getPrivateKeyInQueue},
    };
    CK_RV rv = velk::kxsigner::pkcs11::PKCS11_TOKEN_NOT_PRESENT;
    for (const auto &strategy : strategies) {
        LOG(INFO) << "PKCS11 : " << strategy.opening;
        CK_OBJECT_HANDLE handles[3] = {0, 0, 0};
        rv = strategy.lookup(context, certificate, handles);
        if (rv == CKR_OK) {
            *key = handles[0];
            return CKR_OK;
        }
    }
    LOG(ERROR) << "PKCS11 : " << "Cannot find any private key for the provided certificate";
    return rv;
}

// Compares serial numbers as DER INTEGER bytes, so the decimal text need not be in canonical form:
// "007" and "7" both become 02 01 07. The first match in the module's order wins. An empty ckaId
// beside a valid handle means that the certificate has no CKA_ID or that it could not be read.
CK_OBJECT_HANDLE findCertificateBySerialDecimal(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                                const QString &serialDecimal, QByteArray *ckaId)
{
    if (ckaId)
        ckaId->clear();
    // Zero is the invalid session handle in PKCS#11, so without a session nothing is asked of the
    // module.
    if (!functions || session == 0 || serialDecimal.trimmed().isEmpty())
        return CK_INVALID_HANDLE;
    const QByteArray wanted = serialDerFromDecimal(serialDecimal);
    if (wanted.isEmpty())
        return CK_INVALID_HANDLE;

    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    CK_ATTRIBUTE search[2] = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
    };
    if (functions->C_FindObjectsInit(session, search, 2) != CKR_OK)
        return CK_INVALID_HANDLE;
    // Fetching one handle per call needs no array, and the limit of 10000 ends the walk should the
    // module never report the end.
    for (int walked = 0; walked < MAX_SERIAL_SEARCH_OBJECTS; ++walked) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG count = 0;
        if (functions->C_FindObjects(session, &object, 1, &count) != CKR_OK || count == 0)
            break;
        QByteArray serial;
        if (readAttributeValue(functions, session, object, CKA_SERIAL_NUMBER, &serial) != CKR_OK)
            serial.clear();
        // Tokens may leave CKA_SERIAL_NUMBER out or empty; the number is then taken from the
        // certificate itself, at the cost of reading and parsing it.
        if (serial.isEmpty()) {
            QByteArray value;
            if (readAttributeValue(functions, session, object, CKA_VALUE, &value) == CKR_OK)
                serial = serialDerOfCertificate(value);
        }
        if (!serial.isEmpty() && serial == wanted) {
            if (ckaId && readAttributeValue(functions, session, object, CKA_ID, ckaId) != CKR_OK)
                ckaId->clear();
            // Closed before returning, because callers such as
            // destroyCertificateObjectsWithCertificateSerialNumber start another search in the
            // same session.
            functions->C_FindObjectsFinal(session);
            return object;
        }
    }
    functions->C_FindObjectsFinal(session);
    return CK_INVALID_HANDLE;
}

// Finds the certificate by letting the module match CKA_SERIAL_NUMBER, which saves building a
// record for each certificate. Its answer follows that of the full listing, and whatever it cannot
// settle is Undecided, which does not mean that the certificate is absent. certificate is written
// only for Found.
SerialSearch findSigningCertificateBySerialAttribute(SignerContext *context, const std::string &serialDecimal,
                                                     velk::x509::Certificate *certificate)
{
    // The serial is later compared as text with candidate.serialNumber, so a form such as "007",
    // which could not match there, is turned away at once.
    if (!context || !context->functions || !certificate || !isCanonicalDecimal(serialDecimal))
        return SerialSearch::Undecided;
    QByteArray wanted = serialDerFromDecimal(QString::fromStdString(serialDecimal));
    if (wanted.isEmpty())
        return SerialSearch::Undecided;
    CK_FUNCTION_LIST_PTR functions = context->functions;

    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[3] = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_TOKEN, &onToken, sizeof onToken},
        {CKA_SERIAL_NUMBER, wanted.data(), static_cast<CK_ULONG>(wanted.size())},
    };
    // The slot's order (the listing's), then the objects that carry the serial number.
    std::vector<CK_OBJECT_HANDLE> listed, matching;
    // The same template serves twice: with two entries it lists the token's certificates, with
    // three it adds the serial number. No match is Undecided, because a token may not offer
    // CKA_SERIAL_NUMBER for its certificates.
    if (!findAll(functions, context->session, search, 2, &listed) || listed.empty() ||
        !findAll(functions, context->session, search, 3, &matching) || matching.empty())
        return SerialSearch::Undecided;

    for (const CK_OBJECT_HANDLE object : listed) {
        // Walking listed rather than matching keeps the listing's order, so among several
        // certificates with this serial number the first usable one in that order is chosen.
        if (std::find(matching.begin(), matching.end(), object) == matching.end())
            continue;
        velk::x509::Certificate candidate;
        if (buildCertificateObject(context, object, &candidate) != CKR_OK || candidate.serialNumber != serialDecimal)
            continue;
        // getSigningCertificatesOnSlot returns the code of its last object, so a listing fails
        // when that object cannot be built, even if the wanted one can. The last object is probed
        // to give the same outcome; if the match is itself the last, it has just been built and
        // needs no probe.
        if (object != listed.back() && probeCertificateObject(functions, context->session, listed.back()) != CKR_OK)
            return SerialSearch::ListingFails;
        *certificate = candidate;
        return SerialSearch::Found;
    }
    return SerialSearch::Undecided;
}

QByteArray getCkaIdByCertificateSerialDecimal(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                              const QString &serialDecimal)
{
    QByteArray id;
    // The handle is dropped: an empty result covers both no matching certificate and a match
    // without a readable CKA_ID, so callers must test for it before using it in a template.
    findCertificateBySerialDecimal(functions, session, serialDecimal, &id);
    return id;
}

CK_RV readPrivateKeys(SignerContext *context)
{
    if (!context || !context->functions)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    CK_FUNCTION_LIST_PTR functions = context->functions;
    CK_OBJECT_CLASS privateKeyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[1] = {{CKA_CLASS, &privateKeyClass, sizeof privateKeyClass}};
    CK_RV rv = functions->C_FindObjectsInit(context->session, search, 1);
    checkReturnValue(rv, "Find objects init");
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    rv = functions->C_FindObjects(context->session, &key, 1, &count);
    checkReturnValue(rv, "Find first object");
    // Ends when the module reports no further key or a call fails; the limit stops a module that
    // keeps reporting keys.
    for (int shown = 0; rv == CKR_OK && count == 1 && shown < MAX_SERIAL_SEARCH_OBJECTS; ++shown) {
        showKeyInfo(context, key);
        rv = functions->C_FindObjects(context->session, &key, 1, &count);
        checkReturnValue(rv, "Find other objects");
    }
    rv = functions->C_FindObjectsFinal(context->session);
    checkReturnValue(rv, "Find objects final");
    return rv;
}

CK_RV showKeyInfo(SignerContext *context, CK_OBJECT_HANDLE key)
{
    if (!context || !context->functions)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    char label[80] = {};
    CK_BYTE id = 0;
    CK_ATTRIBUTE attributes[2] = {
        {CKA_LABEL, label, sizeof label},
        {CKA_ID, &id, sizeof id},
    };
    const CK_RV rv = context->functions->C_GetAttributeValue(context->session, key, attributes, 2);
    checkReturnValue(rv, "get attribute value");
    if (rv != CKR_OK) {
        LOG(ERROR) << "Cannot retrieve signing certificate key info due to " << rv;
        return rv;
    }
    // The label has no terminator, so its length goes in as the precision. An unavailable length
    // is the largest CK_ULONG and so falls into the other branch.
    if (attributes[0].ulValueLen <= sizeof label)
        printf("\tKey label: %.*s\n", static_cast<int>(attributes[0].ulValueLen), label);
    else
        printf("\tKey label too large, or not found\n");
    if (attributes[1].ulValueLen == sizeof id)
        printf("\tKey ID: %02x\n", id);
    else
        printf("\tKey id too large, or not found\n");
    return CKR_OK;
}

CK_RV getPublicKey(SignerContext *context, const CK_BYTE *, CK_ULONG, CK_OBJECT_HANDLE *key)
{
    if (!context || !context->functions || !key)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    CK_FUNCTION_LIST_PTR functions = context->functions;
    CK_OBJECT_CLASS publicKeyClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search[1] = {{CKA_CLASS, &publicKeyClass, sizeof publicKeyClass}};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    if (functions->C_FindObjectsInit(context->session, search, 1) == CKR_OK) {
        // The search is closed before its outcome is tested, so a failed fetch does not leave it
        // open.
        const CK_RV rv = functions->C_FindObjects(context->session, &found, 1, &count);
        functions->C_FindObjectsFinal(context->session);
        if (rv == CKR_OK && count == 1) {
            *key = found;
            return CKR_OK;
        }
    }
    LOG(ERROR) << "Public key not found";
    return velk::kxsigner::pkcs11::ERROR_NO_PUBLIC_KEY_FOUND;
}

CK_RV getPrivateKeyAttributes(SignerContext *context, CK_OBJECT_HANDLE *key)
{
    if (!context || !context->functions || !key)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    char label[80] = {};
    char id[10] = {};
    CK_ATTRIBUTE attributes[2] = {
        {CKA_LABEL, label, sizeof label},
        {CKA_ID, id, sizeof id},
    };
    const CK_RV rv = context->functions->C_GetAttributeValue(context->session, *key, attributes, 2);
    if (rv != CKR_OK)
        return rv;
    // The view is given its length because a label filling all 80 bytes has no NUL behind it.
    if (attributes[0].ulValueLen <= sizeof label)
        LOG(INFO) << "PKCS11 : " << "Key Label: "
                  << velk::logging::loggableText(std::string_view(label, attributes[0].ulValueLen));
    else
        LOG(INFO) << "PKCS11 : " << "Key label too large, or not found";
    if (attributes[1].ulValueLen > 0 && attributes[1].ulValueLen <= sizeof id)
        LOG(INFO) << "PKCS11 : " << "Key ID: " << id[0];
    else
        LOG(INFO) << "PKCS11 : " << "Key id too large, or not found";
    return CKR_OK;
}
