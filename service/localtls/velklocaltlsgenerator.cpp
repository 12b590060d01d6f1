// The root and leaf certificates of the local TLS material, made together in one call.
#include "velkmaclocaltlscertificatemanager.h"

#include <QDebug>

#include <functional>
#include <vector>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "velk-local-tls-hosts.h"
#include "velk-openssl-handles.h"

using namespace velk::localtls;

namespace {

const char *const TAG = "[VelkMacLocalTlsCertificateManager][OPENSSL]";
const char *const ERROR_TAG = "[VelkMacLocalTlsCertificateManager][OPENSSL][ERROR]";
constexpr long VALIDITY_SECONDS = 15552000; // 180 days
constexpr int SERIAL_BYTES = 16;

// Makes a 2048-bit RSA key with the public exponent 65537, or returns null when a step fails. The
// set1 call leaves the exponent with its handle here, which still frees it.
PkeyPtr makeRsaKey()
{
    PkeyCtxPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    BignumPtr exponent(BN_new());
    if (!context || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1)
        return nullptr;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_keygen(context.get(), &key) != 1)
        return nullptr;
    return PkeyPtr(key);
}

// 16 fresh random bytes read as an unsigned big-endian number.
bool setRandomSerial(X509 *certificate)
{
    unsigned char bytes[SERIAL_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    // Read as unsigned, so the serial is not negative. When the top bit is set, DER puts a zero
    // byte in front: 17 bytes then, still within the 20 that X.509 allows.
    BignumPtr number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    Asn1IntegerPtr serial(number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr);
    return serial && X509_set_serialNumber(certificate, serial.get()) == 1;
}

// Fills in what root and leaf have in common. It has to run before the extensions are added, as
// the key identifier is a hash of the public key set here.
void setCommonFields(X509 *certificate, EVP_PKEY *key, std::time_t now, const char *commonName)
{
    // The field counts from zero: 2 stands for X.509 version 3, the one that may carry extensions.
    X509_set_version(certificate, 2);
    X509_time_adj_ex(X509_getm_notBefore(certificate), 0, 0, &now);
    X509_time_adj_ex(X509_getm_notAfter(certificate), 0, VALIDITY_SECONDS, &now);
    X509_set_pubkey(certificate, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
}

// Adds the extensions in the order given, each from a text in OpenSSL's configuration syntax. The
// context tells that parser where to look: "hash" takes the subject's key, "keyid" the issuer's
// own key identifier. So the issuer must have its extensions before a certificate below it gets
// any. Stops at the first failure, with the earlier extensions already on the certificate.
bool addExtensions(X509 *issuer, X509 *subject, const std::vector<std::pair<int, QByteArray>> &extensions)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
    for (const auto &[nid, value] : extensions) {
        ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData()));
        if (!extension || X509_add_ext(subject, extension.get(), -1) != 1)
            return false;
    }
    return true;
}

// Runs the writer on the stream and copies out what it wrote. The caller picks the stream and so
// the kind of memory; it is owned here and freed on return. On failure the output is left as it
// was.
bool toPem(QByteArray *out, const std::function<int(BIO *)> &write, BioPtr bio)
{
    if (!bio || write(bio.get()) != 1)
        return false;
    // This buffer still belongs to the stream, so the bytes are copied before the stream goes.
    BUF_MEM *memory = nullptr;
    BIO_get_mem_ptr(bio.get(), &memory);
    *out = QByteArray(memory->data, static_cast<int>(memory->length));
    return true;
}

// The names the root may vouch for: the leaf's own and nothing else, so that its key, were it
// ever taken, could not make a certificate for any other site. The leaf's common name is among
// them: NSS and OpenSSL check a host-like common name against the constraints too.
QByteArray localNameConstraints()
{
    return QByteArray("critical,permitted;DNS:localhost,permitted;DNS:") + LOCAL_API_HOST_NAME + ",permitted;DNS:" +
           SECOND_LOCAL_HOST_NAME +
           ",permitted;IP:127.0.0.1/255.255.255.255,permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
}

bool failed(QString *error, const char *message)
{
    if (error)
        *error = QString::fromLatin1(message);
    return false;
}

} // namespace

// Makes two keys, a root that signs itself and a leaf signed by that root. The root's key is not
// among the outputs and is gone when the call returns, so a later leaf needs a new root, which the
// stores must then be made to trust. The outputs are assigned only after every step has succeeded;
// a failed call leaves them untouched.
bool VelkMacLocalTlsCertificateManager::generateRootAndLeaf(QByteArray *rootCertificatePem, QByteArray *leafCertificatePem,
                                                            QByteArray *leafPrivateKeyPem, QString *error) const
{
    qInfo().noquote() << TAG << "generateRootAndLeaf started";
    if (!rootCertificatePem || !leafCertificatePem || !leafPrivateKeyPem) {
        qCritical().noquote() << ERROR_TAG << "Invalid output argument";
        return failed(error, "Invalid output argument");
    }
    qInfo().noquote() << TAG << "Generating RSA keys";
    PkeyPtr rootKey = makeRsaKey();
    PkeyPtr leafKey = rootKey ? makeRsaKey() : nullptr;
    if (!rootKey || !leafKey) {
        qCritical().noquote() << ERROR_TAG << "RSA key generation failed";
        return failed(error, "RSA key generation failed");
    }
    X509Ptr root(X509_new());
    X509Ptr leaf(X509_new());
    if (!root || !leaf) {
        qCritical().noquote() << ERROR_TAG << "X509_new failed";
        return failed(error, "X509_new failed");
    }
    // One reading serves both certificates, so they start and end at the same moments.
    const std::time_t generatedAt = now();

    if (!setRandomSerial(root.get()))
        return failed(error, "RAND_bytes failed for root serial");
    setCommonFields(root.get(), rootKey.get(), generatedAt, ROOT_COMMON_NAME);
    // The issuer is copied from the subject, so the common name must be set by then.
    X509_set_issuer_name(root.get(), X509_get_subject_name(root.get()));
    qInfo().noquote() << TAG << "Adding root certificate extensions";
    // The root is its own issuer here. A path length of 0 lets it sign end certificates but no
    // further authority below it.
    if (!addExtensions(root.get(), root.get(),
                       {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_name_constraints, localNameConstraints()},
                        {NID_subject_key_identifier, "hash"}}))
        return failed(error, "Failed to add root certificate extensions");
    // Signed last, since the signature covers all the fields and extensions; a change after it
    // would make the certificate invalid. The call returns the signature's length (256 bytes with
    // this key), hence the test against 0 rather than for 1.
    if (X509_sign(root.get(), rootKey.get(), EVP_sha256()) <= 0)
        return failed(error, "Root certificate signing failed");

    if (!setRandomSerial(leaf.get()))
        return failed(error, "RAND_bytes failed for leaf serial");
    // The common name is repeated among the alternative names below, because browsers match a host
    // against those.
    setCommonFields(leaf.get(), leafKey.get(), generatedAt, LOCAL_API_HOST_NAME);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(root.get()));
    const QByteArray subjectAltName = QByteArray("DNS:localhost,DNS:") + LOCAL_API_HOST_NAME + ",DNS:" +
                                      SECOND_LOCAL_HOST_NAME + ",IP:127.0.0.1,IP:::1";
    qInfo().noquote() << TAG << "Adding leaf certificate extensions" << "SAN=" << subjectAltName;
    // The root is passed as issuer so that the authority key identifier can be taken from the
    // subject key identifier it was given above.
    if (!addExtensions(root.get(), leaf.get(),
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, subjectAltName},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid,issuer"}}))
        return failed(error, "Failed to add leaf certificate extensions");
    if (X509_sign(leaf.get(), rootKey.get(), EVP_sha256()) <= 0)
        return failed(error, "Leaf certificate signing failed");

    // The key's PEM passes through secure memory, which is wiped when the stream goes.
    QByteArray rootPem;
    QByteArray leafPem;
    QByteArray keyPem;
    if (!toPem(&rootPem, [&](BIO *bio) { return PEM_write_bio_X509(bio, root.get()); }, BioPtr(BIO_new(BIO_s_mem()))) ||
        !toPem(&leafPem, [&](BIO *bio) { return PEM_write_bio_X509(bio, leaf.get()); }, BioPtr(BIO_new(BIO_s_mem()))) ||
        !toPem(&keyPem,
               [&](BIO *bio) {
                   // With no cipher and no passphrase the key is written as plain PEM; encrypting
                   // it for storage is left to the caller.
                   return PEM_write_bio_PrivateKey(bio, leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
               },
               BioPtr(BIO_new(BIO_s_secmem()))))
        return failed(error, "PEM encoding failed");
    *rootCertificatePem = rootPem;
    *leafCertificatePem = leafPem;
    *leafPrivateKeyPem = std::move(keyPem);
    qInfo().noquote() << TAG << "generateRootAndLeaf completed" << "rootCertPemSize=" << rootCertificatePem->size()
                      << "leafCertPemSize=" << leafCertificatePem->size()
                      << "leafPrivateKeyPemSize=" << leafPrivateKeyPem->size();
    return true;
}

// Tells whether a root has the shape of those made above: an authority with path length 0 and
// critical name constraints. A text that does not parse gives false. Only the shape is looked at;
// the permitted names and the dates are not compared.
bool VelkMacLocalTlsCertificateManager::rootHasLocalShape(const QByteArray &rootPem)
{
    BioPtr bio(BIO_new_mem_buf(rootPem.constData(), rootPem.size()));
    X509Ptr root(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!root)
        return false;
    // The flags and the path length are set once the extensions are parsed.
    const uint32_t flags = X509_get_extension_flags(root.get());
    // The index is -1 when the extension is absent, so it is tested before it is used to fetch the
    // extension. The path length is likewise -1 when none is set, which refuses a root without
    // that limit.
    const int constraints = X509_get_ext_by_NID(root.get(), NID_name_constraints, -1);
    return (flags & EXFLAG_CA) && X509_get_pathlen(root.get()) == 0 && constraints >= 0 &&
           X509_EXTENSION_get_critical(X509_get_ext(root.get(), constraints)) == 1;
}
