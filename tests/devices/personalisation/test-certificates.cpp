/*
 * Makes test certificates by running the openssl command line, and works out independently what
 * the code under test should produce from them. A key file feeds the certificate maker, which
 * signs with a CA kept in the same directory and repeats the signing until the DER has the wanted
 * size. The expected directory entry is then put together from the parts that the OpenSSL library
 * reads out of that DER. Failures of openssl are thrown as std::runtime_error, while the element
 * splitter reports malformed input by an empty result.
 */
#include "test-certificates.h"

#include <memory>
#include <stdexcept>

#include <QFile>

#include <openssl/asn1.h>
#include <openssl/x509.h>

namespace tolvane::test {

namespace {

// Joins stderr to the captured output, so the exception carries openssl's own message.
void run(const std::string &command)
{
    std::string output;
    if (runCommand(command + " 2>&1", &output) != 0)
        throw std::runtime_error("command failed: " + command + "\n" + output);
}

// Identifier octet, length octets: the header length and the content length; false when malformed.
bool header(const QByteArray &data, int at, int *headerLength, int *contentLength)
{
    if (at + 2 > data.size())
        return false;
    // Read as unsigned, because a plain char may be negative from 0x80 on and would then pass for
    // a short length.
    const auto first = static_cast<unsigned char>(data.at(at + 1));
    if (first < 0x80) {
        *headerLength = 2;
        *contentLength = first;
    } else {
        const int count = first & 0x7F;
        // A count of 0 is the indefinite form, which DER does not allow. With at most three octets
        // the length stays below 2^24 and fits an int. For 82 01 2C the count is 2, the content
        // length 300 and the header length 4.
        if (count == 0 || count > 3 || at + 2 + count > data.size())
            return false;
        int length = 0;
        for (int i = 0; i < count; ++i)
            length = (length << 8) | static_cast<unsigned char>(data.at(at + 2 + i));
        *headerLength = 2 + count;
        *contentLength = length;
    }
    return at + *headerLength + *contentLength <= data.size();
}

// Given a null pointer, the i2d functions allocate the output themselves. The bytes are copied
// into the QByteArray before that buffer goes back through OPENSSL_free.
template <typename Object, typename Encode>
QByteArray encoded(Encode encode, const Object *object)
{
    unsigned char *out = nullptr;
    const int length = encode(object, &out);
    if (length <= 0)
        throw std::runtime_error("OpenSSL could not encode a certificate part");
    QByteArray bytes(reinterpret_cast<const char *>(out), length);
    OPENSSL_free(out);
    return bytes;
}

// One DER element with a minimal length.
QByteArray tlv(unsigned char tag, const QByteArray &content)
{
    // The length takes the shortest form: 100 bytes give 64, 200 give 81 C8 and 300 give 82 01 2C.
    QByteArray out(1, static_cast<char>(tag));
    const int n = content.size();
    if (n < 0x80) {
        out.append(static_cast<char>(n));
    } else if (n < 0x100) {
        out.append('\x81').append(static_cast<char>(n));
    } else {
        out.append('\x82').append(static_cast<char>(n >> 8)).append(static_cast<char>(n & 0xFF));
    }
    return out + content;
}

} // namespace

std::string makeEd25519Key(const TempDir &dir, const std::string &name)
{
    const std::string key = dir.file(name + ".key.pem");
    run("openssl genpkey -algorithm ed25519 -out " + shellQuote(key));
    return key;
}

QByteArray makeCertificateOfSize(const TempDir &dir, const std::string &name, const std::string &keyPem, int size,
                                 const std::string &serial)
{
    // Signed by a CA of its own, so that the subject (which takes the slack) appears once.
    const std::string caKey = dir.file("issuing-ca.key.pem");
    const std::string caCertificate = dir.file("issuing-ca.pem");
    // Later calls with the same directory reuse the CA. The certificate is tested rather than the
    // key because it is written last, so a CA left half made is made again.
    if (!QFile::exists(QString::fromStdString(caCertificate))) {
        run("openssl genpkey -algorithm ed25519 -out " + shellQuote(caKey));
        run("openssl req -x509 -key " + shellQuote(caKey) + " -subj /CN=CA -days 365 -out " + shellQuote(caCertificate));
    }
    const bool version1 = size < 300;
    const std::string stem = dir.file(name);
    int slack = 1;
    // Each round corrects the padding by the bytes missed: wanting 400 and getting 390 with slack
    // 1 leads to slack 11. The added padding can lengthen DER length fields too, so a further
    // round may have to take a byte back. Ed25519 signatures have a fixed length and do not
    // disturb this. A slack of 0 or less means the size is too small to reach.
    for (int attempt = 0; attempt < 8 && slack > 0; ++attempt) {
        const std::string padding(static_cast<std::size_t>(slack), 'p');
        std::string subject = "/CN=" + name;
        std::string extensions;
        if (version1) {
            // openssl limits a common name to 64 characters, which bounds the padding possible
            // here.
            subject += padding;
        } else {
            writeFile(stem + ".ext", QByteArray::fromStdString("1.3.6.1.4.1.55555.1 = ASN1:UTF8String:" + padding + "\n"));
            extensions = " -extfile " + shellQuote(stem + ".ext");
        }
        run("openssl req -new -key " + shellQuote(keyPem) + " -subj " + shellQuote(subject) + " -out " +
            shellQuote(stem + ".csr"));
        run("openssl x509 -req -in " + shellQuote(stem + ".csr") + " -CA " + shellQuote(caCertificate) + " -CAkey " +
            shellQuote(caKey) + " -days 365 -set_serial " + serial + extensions + " -outform DER -out " +
            shellQuote(stem + ".der"));
        const QByteArray der = readFile(stem + ".der");
        if (der.size() == size)
            return der;
        slack += size - der.size();
    }
    throw std::runtime_error("could not make a certificate of " + std::to_string(size) + " bytes");
}

CertificateParts certificateParts(const QByteArray &der)
{
    // d2i_X509 advances the pointer it is given, so it gets a separate variable. The unique_ptr
    // frees the certificate even when one of the encodings below throws.
    const auto *next = reinterpret_cast<const unsigned char *>(der.constData());
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &next, der.size()), X509_free);
    if (!certificate)
        throw std::runtime_error("OpenSSL cannot read the certificate");
    CertificateParts parts;
    // The getters return pointers into the certificate, so they are encoded while it lives and are
    // not freed here.
    parts.subject = encoded(i2d_X509_NAME, X509_get_subject_name(certificate.get()));
    parts.issuer = encoded(i2d_X509_NAME, X509_get_issuer_name(certificate.get()));
    parts.serialNumber = encoded(i2d_ASN1_INTEGER, X509_get0_serialNumber(certificate.get()));
    return parts;
}

QByteArray expectedCertificateEntry(const QByteArray &ckaId, const QByteArray &certificate)
{
    const CertificateParts parts = certificateParts(certificate);
    // Elements are built from the inside out, since each outer length depends on the finished
    // content. Fixed elements are written as ready DER: 300404022F11 below is a SEQUENCE holding
    // the OCTET STRING 2F11.
    const QByteArray common = tlv(0x30, tlv(0x0C, "Dunvale-certificate") + QByteArray::fromHex("03020600"));
    const QByteArray attributes = tlv(0x30, tlv(0x04, ckaId) + QByteArray::fromHex("010100830100"));
    const QByteArray x509 = tlv(0x30, QByteArray::fromHex("300404022F11") + parts.subject + tlv(0xA0, parts.issuer) +
                                          parts.serialNumber);
    return tlv(0x30, common + attributes + QByteArray::fromHex("A0020500") + tlv(0xA1, x509));
}

std::vector<QByteArray> derElements(const QByteArray &data)
{
    std::vector<QByteArray> elements;
    // Each accepted element is at least two bytes long, so the loop ends. One bad element discards
    // those already found, and empty input gives the same empty result as malformed input.
    int at = 0;
    while (at < data.size()) {
        int headerLength = 0;
        int contentLength = 0;
        if (!header(data, at, &headerLength, &contentLength))
            return {};
        elements.push_back(data.mid(at, headerLength + contentLength));
        at += headerLength + contentLength;
    }
    return elements;
}

} // namespace tolvane::test
