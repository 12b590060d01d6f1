// XAdES-BES signatures made on a SoftHSM2 token through the signing facade, checked with
// xmlsec1 against the fixture CA: enveloping, enveloped and counter signatures, that a
// changed byte of the data or of the signing time breaks them, and that earlier content of
// the input keeps its bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <regex>
#include <vector>

#include <QDateTime>
#include <QRegularExpression>

#include "log-record-capture.h"
#include "softhsm-fixture.h"
#include "velk-xades-facade.h"
#include "xades-test-support.h"
#include "key-pool.h"

using namespace tolvane::test;

namespace {

const char *const DS_IDS = " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Signature"
                           " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:SignatureValue";

// A UBL invoice as e-invoicing systems write it, indented; the signature goes into the
// extension content.
#define UBL_INVOICE(n, i)                                                                                   \
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" n "<Invoice "                                               \
    "xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\" "                                      \
    "xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2\" "                 \
    "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\" "                     \
    "xmlns:ext=\"urn:oasis:names:specification:ubl:schema:xsd:CommonExtensionComponents-2\">" n i           \
    "<ext:UBLExtensions>" n i i "<ext:UBLExtension>" n i i i "<ext:ExtensionContent/>" n i i                  \
    "</ext:UBLExtension>" n i "</ext:UBLExtensions>" n i "<cbc:UBLVersionID>2.1</cbc:UBLVersionID>" n i    \
    "<cbc:ID>ABC2024000000042</cbc:ID>" n i "<cbc:IssueDate>2024-03-05</cbc:IssueDate>" n i                 \
    "<cac:AccountingSupplierParty>" n i i "<cac:Party>" n i i i "<cac:PartyName>" n i i i i                   \
    "<cbc:Name>Örnek Ticaret A.Ş.</cbc:Name>" n i i i "</cac:PartyName>" n i i "</cac:Party>" n i \
    "</cac:AccountingSupplierParty>" n i "<cac:InvoiceLine>" n i i "<cbc:ID>1</cbc:ID>" n i i                 \
    "<cbc:InvoicedQuantity unitCode=\"C62\">2</cbc:InvoicedQuantity>" n i i                                   \
    "<cbc:LineExtensionAmount currencyID=\"TRY\">1250.00</cbc:LineExtensionAmount>" n i                       \
    "</cac:InvoiceLine>" n i "<cac:LegalMonetaryTotal>" n i i                                                 \
    "<cbc:PayableAmount currencyID=\"TRY\">1250.00</cbc:PayableAmount>" n i "</cac:LegalMonetaryTotal>" n    \
    "</Invoice>" n

const char *const UBL_EXTENSION_CONTENT = "/Invoice/ext:UBLExtensions/ext:UBLExtension/ext:ExtensionContent";

const QByteArray INVOICE = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- issued by the billing system -->
<inv:Invoice xmlns:inv="urn:example:invoice" xmlns="urn:example:default" currency="TRY">
    <inv:Number>2024/0042</inv:Number>
    <Line no="1" note="a &amp; b &lt; c">Widget &amp; gadget</Line>
    <Line no="2">raw &lt;text&gt; &#x20AC; &#xE7;</Line>
    <Total>1250.00</Total>
</inv:Invoice>
)";

// The returned document is the bytes sent with one ds:Signature inserted, and a declaration
// in front (after a byte order mark) when they had none; an empty-element target's "/>"
// becomes ">", the signature and its end tag.
::testing::AssertionResult splicedAsSent(const QByteArray &sent, const QByteArray &returned)
{
    const QByteArray bom = "\xEF\xBB\xBF";
    const int skip = sent.startsWith(bom) ? 3 : 0;
    const bool declared = sent.mid(skip).startsWith("<?xml ");
    QByteArray rest = returned;
    if (!declared) {
        const QByteArray front = sent.left(skip) + "<?xml version=\"1.0\"?>\n";
        if (!rest.startsWith(front))
            return ::testing::AssertionFailure() << "no declaration in front: " << returned.left(80).toStdString();
        rest = sent.left(skip) + rest.mid(front.size());
    }
    int common = 0;
    while (common < rest.size() && common < sent.size() && rest[common] == sent[common])
        ++common;
    const int start = rest.indexOf("<ds:Signature ", std::max(common - 1, 0));
    const int end = rest.indexOf("</ds:Signature>", start);
    if (start < 0 || end < 0)
        return ::testing::AssertionFailure() << "no signature after byte " << common;
    const QByteArray outside = rest.left(start) + rest.mid(end + 15);
    if (outside == sent)
        return ::testing::AssertionSuccess();
    // An empty-element tag: "/>" read as ">" and the end tag of the name before it.
    const int open = sent.lastIndexOf('<', common);
    const QByteArray name = sent.mid(open + 1, common - open - 1).split(' ').first();
    if (sent.mid(common).startsWith("/>") && !name.isEmpty() &&
        outside == sent.left(common) + "></" + name + ">" + sent.mid(common + 2))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "bytes outside the signature differ from byte " << common << ":\n"
                                         << outside.mid(common, 120).toStdString() << "\nsent:\n"
                                         << sent.mid(common, 120).toStdString();
}

QString signatureIdOf(const QByteArray &xml, const QString &prefix, int occurrence = 0)
{
    const QRegularExpression id("<ds:Signature[^>]* Id=\"(" + prefix + "[0-9A-F-]+)\"");
    auto matches = id.globalMatch(QString::fromUtf8(xml));
    QString found;
    for (int i = 0; i <= occurrence && matches.hasNext(); ++i)
        found = matches.next().captured(1);
    return found;
}

class XadesOnToken : public ::testing::Test {
protected:
    void SetUp() override
    {
        // India keeps no daylight saving time: the offset is always +05:30.
        setenv("TZ", "Asia/Kolkata", 1);
        tzset();
        hsm.createStandardTokens();
        slot = softHsmSlotOfToken("Tolvane Test");
        ASSERT_GE(slot, 0);
    }

    long long enveloped(const QByteArray &xml, QByteArray *out, const std::string &target = "/*",
                        const std::string &nodeToSign = "", bool counterSign = false)
    {
        QByteArray input = xml;
        velk::kxsigner::xades::SignedDocument signedDocument;
        const long long code = thrownCode([&] {
            velk::kxsigner::signXadesBESEnveloped("softhsm", QString::fromLatin1(SoftHsmFixture::modulePath()), pin,
                                                  serial, slot, target, nodeToSign, role, true, QDateTime(),
                                                  false, counterSign, {}, &input, &signedDocument);
        });
        *out = velk::kxsigner::xades::joined(signedDocument);
        return code;
    }

    long long enveloping(const QByteArray &data, QByteArray *out)
    {
        QByteArray input = data;
        velk::kxsigner::xades::SignedDocument signedDocument;
        const long long code = thrownCode([&] {
            velk::kxsigner::signXadesBESEnveloping("softhsm", QString::fromLatin1(SoftHsmFixture::modulePath()), pin,
                                                   serial, slot, "", "", "", true, QDateTime(), false, {}, &input,
                                                   &signedDocument);
        });
        *out = velk::kxsigner::xades::joined(signedDocument);
        return code;
    }

    bool verifies(const QByteArray &xml, const std::string &extra = "")
    {
        return xmlsecVerifies(files, xml, hsm.caCertificatePath(), extra, &lastOutput);
    }

    bool verifiesSignature(const QByteArray &xml, const QString &id)
    {
        return verifies(xml, "--node-id " + id.toStdString() + DS_IDS);
    }

    SoftHsmFixture hsm;
    TempDir files;
    int32_t slot = -1;
    std::string pin = "1234";
    std::string serial = "";
    std::string role = "Yetkili";
    std::string lastOutput;
    // More "name = OID" lines for the issuer's subject (openssl takes no other OID there).
    std::string issuerOids;

    void useSigner() { serial = hsm.signerCertificate().serialDecimal; }

    // A CA named by the "-subj" text `caSubject` (files "<caName>.pem" and ".key") issues a
    // signer certificate (serial `serialNumber`, files "signer.*") to a new key; both key and
    // certificate go on the first token under the one-byte CKA_ID `id`, and sign from then on.
    // The CA's subject may name "unknownA" (1.2.3.4) and "unknownB" (1.2.3.5), types only this
    // openssl run knows.
    void signUnderNewIssuer(const std::string &caName, const std::string &caSubject, const std::string &signerSubject,
                            int serialNumber, unsigned char id, const std::string &label)
    {
        const std::string ca = shellQuote(files.file(caName));
        writeFile(files.file("ca.cnf"),
                  QByteArray::fromStdString("oid_section = oids\n[oids]\nunknownA = 1.2.3.4\nunknownB = 1.2.3.5\n" +
                                            issuerOids +
                                            "[req]\ndistinguished_name = dn\nx509_extensions = ca\n[dn]\n"
                                            "[ca]\nbasicConstraints = critical,CA:true\n"
                                            "keyUsage = critical,keyCertSign,cRLSign\n"
                                            "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n"));
        ASSERT_EQ(runCommand("openssl req -config " + shellQuote(files.file("ca.cnf")) + " -x509 -key " +
                             shellQuote(nextPooledRsaKey(2048)) +
                             " -nodes -utf8 -days 30 -keyout " + ca + ".key -out " + ca + ".pem -subj " +
                             shellQuote(caSubject)),
                  0);
        signUnderIssuer(caName, signerSubject, serialNumber, id, label);
    }

    // The same under a CA already made: files caName.pem and caName.key.
    void signUnderIssuer(const std::string &caName, const std::string &signerSubject, int serialNumber,
                         unsigned char id, const std::string &label)
    {
        const std::string ca = shellQuote(files.file(caName));
        const std::string key = hsm.newKey();
        writeFile(files.file("signer.cnf"), "[signer]\nbasicConstraints = CA:FALSE\n"
                                            "keyUsage = critical,digitalSignature,nonRepudiation\n");
        ASSERT_EQ(runCommand("openssl req -new -utf8 -key " + shellQuote(key) + " -subj " + shellQuote(signerSubject) +
                             " -out " + shellQuote(files.file("signer.csr"))),
                  0);
        ASSERT_EQ(runCommand("openssl x509 -req -days 30 -set_serial " + std::to_string(serialNumber) + " -in " +
                             shellQuote(files.file("signer.csr")) + " -CA " + ca + ".pem -CAkey " + ca +
                             ".key -extfile " + shellQuote(files.file("signer.cnf")) +
                             " -extensions signer -outform DER -out " + shellQuote(files.file("signer.der"))),
                  0);
        hsm.addPrivateKey("Tolvane Test", key, label, QByteArray(1, static_cast<char>(id)));
        std::string output;
        ASSERT_EQ(hsm.pkcs11Tool(hsm.loginArguments("Tolvane Test") + " --write-object " +
                                     shellQuote(files.file("signer.der")) + " --type cert --id " +
                                     QByteArray(1, static_cast<char>(id)).toHex().toStdString() + " --label " + label,
                                 &output),
                  0)
            << output;
        serial = std::to_string(serialNumber);
    }

    // The JSON list of [name, string value] of the elements outside ds:Signature.
    std::string stringValues(const QByteArray &xml)
    {
        writeFile(files.file("values.xml"), xml);
        std::string out;
        const int status = runCommand("/usr/bin/python3 " +
                                          shellQuote(sourcePath("tests/formats/xades/string-values-reference.py")) + " " +
                                          shellQuote(files.file("values.xml")),
                                      &out);
        return status == 0 ? out : "failed: " + out;
    }
};

class Signing : public XadesOnToken {
protected:
    void SetUp() override
    {
        XadesOnToken::SetUp();
        useSigner();
    }
};

TEST_F(Signing, EnvelopingOfAnyBytes)
{
    const QByteArray data("\x00\x01 not <xml> \xff\r\n", 17);
    QByteArray out;
    ASSERT_EQ(enveloping(data, &out), NO_THROW);
    EXPECT_TRUE(verifies(out)) << lastOutput;

    EXPECT_TRUE(out.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ds:Signature "
                               "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"Signature-Id-1\">\n"
                               "<ds:SignedInfo xmlns:ds="))
        << out.toStdString();
    EXPECT_TRUE(out.endsWith("</ds:Object>\n</ds:Signature>"));
    EXPECT_FALSE(out.contains("\n ") || out.contains("\n\t")) << "indented";
    for (const char *id : {"URI=\"#Signed-Properties-Id-1\"", "Id=\"Reference-Id-1\"", "Id=\"Reference-Id-2\"",
                           "URI=\"#Object-Id-2\"", "Id=\"Object-Id-1\"", "ObjectReference=\"#Reference-Id-2\""})
        EXPECT_TRUE(out.contains(id)) << id;
    EXPECT_EQ(elementText(out, "ds:Object", 1), data.toBase64().toStdString());
    EXPECT_EQ(elementText(out, "xades:MimeType"), "application/octet-stream");
    EXPECT_TRUE(out.contains("<ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">\n<ds:X509Data>\n"
                             "<ds:X509Certificate>"));
    EXPECT_FALSE(out.contains("ds:KeyValue") || out.contains("ds:X509SubjectName"));

    QByteArray changed = out;
    const int object = changed.indexOf("Id=\"Object-Id-2\">") + 17;
    changed[object] = changed[object] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verifies(changed)) << "changed data still verifies";
}

TEST_F(Signing, EnvelopedOverTheWholeDocument)
{
    QByteArray out;
    ASSERT_EQ(enveloped(INVOICE, &out), NO_THROW);
    EXPECT_TRUE(verifies(out)) << lastOutput << "\n" << out.toStdString();

    // The input's bytes stay as sent, its indentation, line ends, character references and
    // final line feed included; the signature is the last child of the target, after its last
    // text, written without line breaks.
    EXPECT_TRUE(splicedAsSent(INVOICE, out));
    EXPECT_TRUE(out.contains("<Line no=\"2\">raw &lt;text&gt; &#x20AC; &#xE7;</Line>\n"
                             "    <Total>1250.00</Total>\n<ds:Signature xmlns:ds="));
    EXPECT_TRUE(out.endsWith("</ds:Object></ds:Signature></inv:Invoice>\n"));
    EXPECT_EQ(stringValues(out), stringValues(INVOICE));
    EXPECT_TRUE(out.contains("<ds:Reference Id=\"Reference-Id-1\" URI=\"#Signed-Properties-Id-"));
    EXPECT_TRUE(out.contains("\" URI=\"\"><ds:Transforms><ds:Transform "
                             "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"))
        << out.toStdString();
    EXPECT_TRUE(out.contains("<ds:KeyValue><ds:RSAKeyValue><ds:Modulus>"));
    EXPECT_TRUE(out.contains("</ds:X509Certificate><ds:X509SubjectName>Test Signer 12345678901 "));
    EXPECT_EQ(elementText(out, "xades:MimeType"), "text/xml");
    EXPECT_EQ(elementText(out, "xades:ClaimedRole"), "Yetkili");

    // The moment of signing, in the machine's own offset.
    const QString time = QString::fromStdString(elementText(out, "xades:SigningTime"));
    ASSERT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\+05:30$").match(time).hasMatch())
        << time.toStdString();
    const QDateTime stated = QDateTime::fromString(time, Qt::ISODateWithMs);
    EXPECT_LT(std::abs(stated.secsTo(QDateTime::currentDateTimeUtc())), 120);

    QByteArray otherTime = out;
    otherTime.replace(time.toUtf8(), time.left(17).toUtf8() + (time[17] == '1' ? "2" : "1") + time.mid(18).toUtf8());
    ASSERT_NE(otherTime, out);
    EXPECT_FALSE(verifies(otherTime)) << "changed signing time still verifies";
    QByteArray otherData = out;
    otherData.replace("1250.00", "1250.01");
    EXPECT_FALSE(verifies(otherData)) << "changed data still verifies";
}

// The README's xmlsec1 commands check a returned document as it says: both references with an
// empty "nodeToSignXPath", only the signed properties' with a path (and then xmlsec1 fails).
TEST_F(Signing, ReadmeXmlsecCommandsCheckAnEnvelopedSignature)
{
    const std::string readme = readFile(sourcePath("docs/page-author-reference.md")).toStdString();
    const std::regex block("```sh\n([^`]*)```");
    std::string commands;
    for (auto at = std::sregex_iterator(readme.begin(), readme.end(), block); at != std::sregex_iterator(); ++at) {
        if ((*at)[1].str().find("xmlsec1 --verify") != std::string::npos)
            commands = (*at)[1].str();
    }
    ASSERT_FALSE(commands.empty()) << "docs/page-author-reference.md has no sh block with `xmlsec1 --verify`";
    // Its last line's status is the block's: no line of its own for the redirection after it.
    commands.erase(commands.find_last_not_of(" \n") + 1);
    writeFile(files.file("ca.pem"), readFile(hsm.caCertificatePath()));
    for (const char *nodeToSign : {"", "/inv:Invoice/inv:Number"}) {
        SCOPED_TRACE(nodeToSign);
        QByteArray out;
        ASSERT_EQ(enveloped(INVOICE, &out, "/*", nodeToSign), NO_THROW);
        writeFile(files.file("signature.b64"), out.toBase64());
        std::string verdict;
        const int status = runCommand("cd " + shellQuote(files.path()) + " && " + commands + " 2>&1", &verdict);
        if (*nodeToSign == '\0') {
            EXPECT_EQ(status, 0) << verdict;
            EXPECT_NE(verdict.find("OK\nSignedInfo References (ok/all): 2/2"), std::string::npos) << verdict;
        } else { // as the README warns: a failure by xmlsec1's own verdict
            EXPECT_NE(verdict.find("References (ok/all): 1/2"), std::string::npos) << verdict;
            EXPECT_NE(verdict.find("ERROR"), std::string::npos) << verdict;
            EXPECT_NE(verdict.find("signature failed"), std::string::npos) << verdict;
            EXPECT_EQ(status, 1) << verdict;
        }
    }
}

// The whole document is the same node whether the path is empty or "/"; only the URI differs.
TEST_F(Signing, EmptyPathAndRootPathDigestTheSameNode)
{
    QByteArray empty, root;
    ASSERT_EQ(enveloped(INVOICE, &empty, "/*", ""), NO_THROW);
    ASSERT_EQ(enveloped(INVOICE, &root, "/*", "/"), NO_THROW);
    const QRegularExpression reference("URI=\"(/?)\">\\s*<ds:Transforms>.*?<ds:DigestValue>([^<]+)<",
                                       QRegularExpression::DotMatchesEverythingOption);
    const auto first = reference.match(QString::fromUtf8(empty));
    const auto second = reference.match(QString::fromUtf8(root));
    ASSERT_TRUE(first.hasMatch() && second.hasMatch());
    EXPECT_EQ(first.captured(1), "");
    EXPECT_EQ(second.captured(1), "/");
    EXPECT_EQ(first.captured(2), second.captured(2));
}

// The whole document under its document element ("/*" or its name) is digested from the bytes
// as they stream, the document's head alone made a tree; "/*[1]" names the same element
// through the whole tree. Both give the same data digest and the same document around the
// signature, and verify: over the head's features (a byte order mark, no declaration,
// comments and instructions around the element, its namespaces and xml:* attributes, an
// empty element) and a document the stream declines (a document type).
struct StreamedCase {
    const char *name;
    QByteArray xml;
    std::string target;
};

void PrintTo(const StreamedCase &c, std::ostream *out)
{
    *out << c.name;
}

class StreamedAndTree : public Signing, public ::testing::WithParamInterface<StreamedCase> {};

std::string dataDigestOf(const QByteArray &signedXml)
{
    const QRegularExpression reference("enveloped-signature\"/></ds:Transforms>.*?<ds:DigestValue>([^<]+)<",
                                       QRegularExpression::DotMatchesEverythingOption);
    return reference.match(QString::fromUtf8(signedXml)).captured(1).toStdString();
}

TEST_P(StreamedAndTree, SameDigestAndDocument)
{
    const StreamedCase &c = GetParam();
    QByteArray streamed, tree;
    ASSERT_EQ(enveloped(c.xml, &streamed, c.target), NO_THROW);
    ASSERT_EQ(enveloped(c.xml, &tree, "/*[1]"), NO_THROW);
    EXPECT_FALSE(dataDigestOf(streamed).empty());
    EXPECT_EQ(dataDigestOf(streamed), dataDigestOf(tree));
    const QRegularExpression signature("<ds:Signature .*</ds:Signature>", QRegularExpression::DotMatchesEverythingOption);
    EXPECT_EQ(QString::fromUtf8(streamed).remove(signature), QString::fromUtf8(tree).remove(signature));
    EXPECT_TRUE(splicedAsSent(c.xml, streamed));
    EXPECT_TRUE(verifies(streamed)) << lastOutput << "\n" << streamed.toStdString();
    EXPECT_TRUE(verifies(tree)) << lastOutput;
}

INSTANTIATE_TEST_SUITE_P(
    Heads, StreamedAndTree,
    ::testing::Values(
        StreamedCase{"invoice_by_name", INVOICE, "/inv:Invoice"},
        StreamedCase{"prolog_and_scope",
                     "\xEF\xBB\xBF<!-- c --><?p  x ?>\n<r xmlns=\"urn:d\" xmlns:a=\"urn:a\" xml:lang=\"tr\" "
                     "a:b=\"1&#13;\" xml:space=\"preserve\">\r\n<a:x xml:lang=\"en\">t\r<![CDATA[<c>\r\n]]></a:x>"
                     "<?in y?><!--z--></r>\n<?after?>\n",
                     "/*"},
        StreamedCase{"empty_element", "<?xml version=\"1.0\"?><a:r xmlns:a=\"urn:a\" a:x='\"'/>", "/a:r"},
        StreamedCase{"document_type", "<!DOCTYPE r><r a=\"1\">x</r>", "/*"}),
    [](const ::testing::TestParamInfo<StreamedCase> &info) { return std::string(info.param.name); });

// A target whose content ends with text (mixed content): the text keeps its trailing blank,
// no line feed comes between it and the element before it or the signature, and the
// signature still verifies.
TEST_F(Signing, EnvelopedAfterTrailingText)
{
    QByteArray out;
    ASSERT_EQ(enveloped("<r><a>1</a>tail  </r>", &out, "/r"), NO_THROW);
    // A declaration goes in front of a document without one.
    EXPECT_TRUE(out.startsWith("<?xml version=\"1.0\"?>\n<r><a>1</a>tail  <ds:Signature ")) << out.toStdString();
    EXPECT_TRUE(splicedAsSent("<r><a>1</a>tail  </r>", out));
    EXPECT_TRUE(out.endsWith("</ds:Object></ds:Signature></r>")) << out.toStdString();
    EXPECT_TRUE(verifies(out)) << lastOutput;
}

// An earlier signature, and signature tags inside a comment and a CDATA section, keep their
// bytes; the new signature covers the document without itself only.
TEST_F(Signing, EarlierSignatureAndLookalikesKeepTheirBytes)
{
    const QByteArray input = "<?xml version=\"1.0\"?>\n<doc>\n<!-- <ds:Signature Id=\"x\"> -->\n"
                             "<note><![CDATA[</ds:Signature>]]></note>\n<p>text</p>\n</doc>";
    QByteArray once;
    ASSERT_EQ(enveloped(input, &once, "/doc"), NO_THROW);
    const int end = input.lastIndexOf("</doc>");
    EXPECT_TRUE(once.startsWith(input.left(end))) << once.toStdString();

    QByteArray twice;
    ASSERT_EQ(enveloped(once, &twice, "/doc"), NO_THROW);
    const int firstEnd = once.lastIndexOf("</doc>");
    EXPECT_TRUE(twice.startsWith(once.left(firstEnd))) << twice.toStdString();
    EXPECT_EQ(countOf(twice, "<ds:SignatureValue "), 2);

    // The second covers the first; the first, over the whole document, no longer holds.
    EXPECT_TRUE(verifiesSignature(once, signatureIdOf(once, "Signature-Id-", 0))) << lastOutput;
    EXPECT_TRUE(verifiesSignature(twice, signatureIdOf(twice, "Signature-Id-", 1))) << lastOutput;
}

// Every document keeps its text: mixed content, blanks between elements kept by
// xml:space="preserve", and documents without either. Signed, counter-signed and signed again, every element outside the
// signatures keeps the string value it has in the input, as libxml2 reads both; each new
// signature verifies, and a line feed or blank changed in the text breaks the first.
struct TextDocument {
    const char *name;
    const char *xml;
    const char *target;
    const char *text;     // a part of the signed document's text
    const char *changed;  // the same, changed only in its whitespace
};

void PrintTo(const TextDocument &document, std::ostream *out)
{
    *out << document.name;
}

class KeptText : public XadesOnToken, public ::testing::WithParamInterface<TextDocument> {
protected:
    void SetUp() override
    {
        XadesOnToken::SetUp();
        useSigner();
    }
};

TEST_P(KeptText, ThroughSigningCounterSigningAndSigningAgain)
{
    const TextDocument &document = GetParam();
    const std::string given = stringValues(document.xml);
    ASSERT_TRUE(given.size() > 2 && given[0] == '[') << given;

    QByteArray once;
    ASSERT_EQ(enveloped(document.xml, &once, document.target), NO_THROW);
    EXPECT_EQ(stringValues(once), given) << once.toStdString();
    EXPECT_TRUE(splicedAsSent(document.xml, once));
    EXPECT_TRUE(verifies(once)) << lastOutput << "\n" << once.toStdString();
    QByteArray changed = once;
    ASSERT_EQ(countOf(once, document.text), 1) << once.toStdString();
    changed.replace(document.text, document.changed);
    EXPECT_FALSE(verifies(changed)) << "changed whitespace still verifies";

    QByteArray counterSigned;
    ASSERT_EQ(enveloped(once, &counterSigned, "", "", true), NO_THROW);
    EXPECT_EQ(stringValues(counterSigned), given);
    EXPECT_TRUE(verifies(counterSigned)) << lastOutput;
    const QString counterId = signatureIdOf(counterSigned, "Counter-Signature-Id-");
    EXPECT_TRUE(verifiesSignature(counterSigned, counterId)) << lastOutput << "\n" << counterSigned.toStdString();

    QByteArray twice;
    ASSERT_EQ(enveloped(counterSigned, &twice, document.target), NO_THROW);
    EXPECT_EQ(stringValues(twice), given) << twice.toStdString();
    EXPECT_TRUE(verifiesSignature(twice, signatureIdOf(twice, "Signature-Id-", 1))) << lastOutput;
    EXPECT_TRUE(verifiesSignature(twice, counterId)) << lastOutput;
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptText,
    ::testing::Values(
        TextDocument{"MixedContent", "<Belge><p>Bu <b>kalın</b><i>yazı</i> metin</p><İmzalar/></Belge>",
                     "/Belge/İmzalar", "</b><i>", "</b>\n<i>"},
        TextDocument{"MixedContentWithBlankText",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Belge>\n  <p>Bu <!-- not --><b>kalın</b>"
                     "<i>yazı</i><![CDATA[ <metin> ]]></p>\n  <Not> </Not>\n  <p><b>Bu</b> <i>kalın</i></p>\n"
                     "  <İmzalar/>\n</Belge>",
                     "//İmzalar", "<Not> </Not>", "<Not></Not>"},
        TextDocument{"PreservedSpace",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<?xml-stylesheet href=\"belge.xsl\" type=\"text/xsl\"?>\n<Belge xmlns=\"urn:belge\">\n"
                     "  <Adres xml:space=\"preserve\">  Atatürk Cd.\n\tNo: 5  </Adres>\n"
                     "  <Satır><Ad>Kalem</Ad> <Adet>2</Adet></Satır>\n  <İmzalar/>\n</Belge>",
                     "/Belge/İmzalar", "<Ad>Kalem</Ad> <Adet>", "<Ad>Kalem</Ad><Adet>"},
        // Without mixed content or xml:space too: whether blank text matters depends on a
        // schema the signer cannot know.
        TextDocument{"BlankBetweenElements", "<p><b>Bu</b> <i>kalın</i></p>", "/p", "</b> <i>", "</b><i>"},
        TextDocument{"AdjacentElements", "<Belge><p><b>kalın</b><i>yazı</i></p><İmzalar/></Belge>", "/Belge/İmzalar",
                     "</b><i>", "</b>\n<i>"},
        TextDocument{"PrettyPrintedUblInvoice", UBL_INVOICE("\n", "  "), UBL_EXTENSION_CONTENT,
                     "\n  <cbc:UBLVersionID>", "\n<cbc:UBLVersionID>"},
        TextDocument{"CompactUblInvoice", UBL_INVOICE("", ""), UBL_EXTENSION_CONTENT, "<cbc:UBLVersionID>2.1",
                     "\n<cbc:UBLVersionID>2.1"}),
    [](const auto &info) { return std::string(info.param.name); });

// Documents such as e-invoicing and archiving systems write: each one signed enveloped (the
// signature in the given element), counter-signed, and enveloping, every signature verified
// by xmlsec1.
struct SignedDocument {
    const char *name;
    const char *xml;
    const char *target;
};

void PrintTo(const SignedDocument &document, std::ostream *out)
{
    *out << document.name;
}

class Documents : public XadesOnToken, public ::testing::WithParamInterface<SignedDocument> {
protected:
    void SetUp() override
    {
        XadesOnToken::SetUp();
        useSigner();
    }
};

TEST_P(Documents, VerifyEnvelopedCounterSignedAndEnveloping)
{
    const SignedDocument &document = GetParam();
    QByteArray signedOnce;
    ASSERT_EQ(enveloped(document.xml, &signedOnce, document.target), NO_THROW);
    EXPECT_TRUE(verifies(signedOnce)) << lastOutput << "\n" << signedOnce.toStdString();
    EXPECT_EQ(stringValues(signedOnce), stringValues(document.xml));
    EXPECT_TRUE(splicedAsSent(document.xml, signedOnce));

    QByteArray counterSigned;
    ASSERT_EQ(enveloped(signedOnce, &counterSigned, "", "", true), NO_THROW);
    EXPECT_TRUE(verifies(counterSigned)) << lastOutput;
    EXPECT_TRUE(verifiesSignature(counterSigned, signatureIdOf(counterSigned, "Counter-Signature-Id-")))
        << lastOutput << "\n" << counterSigned.toStdString();

    QByteArray enveloping;
    ASSERT_EQ(this->enveloping(document.xml, &enveloping), NO_THROW);
    EXPECT_TRUE(verifies(enveloping)) << lastOutput;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Documents,
    ::testing::Values(
        SignedDocument{"CommentInTheSignedElement", "<doc><!-- note --><a>1</a></doc>", "/doc"},
        SignedDocument{"CommentBeforeTheSignature", "<doc><a>1</a><!-- last --></doc>", "/doc"},
        SignedDocument{"CdataSection", "<doc><a><![CDATA[x < y & z]]></a><b>t<![CDATA[]]>&gt;]]&gt;</b></doc>", "/doc"},
        SignedDocument{"CdataBeforeTheSignature", "<doc><a>1</a><![CDATA[<end>]]></doc>", "/doc"},
        SignedDocument{"ProcessingInstructions",
                       "<?xml version=\"1.0\"?>\n<?xml-stylesheet href=\"s.xsl\" type=\"text/xsl\"?>\n"
                       "<doc><?p v?><a>x<?q?>y</a></doc>\n<?after x?>",
                       "/doc"},
        SignedDocument{"AttributeEscapes",
                       R"(<doc><a v="1 &gt; 0" w="a&#9;b" x="l&#10;f&#13;c &quot;&lt;&amp;'" y='q"'/></doc>)", "/doc"},
        SignedDocument{"ControlCharactersInText", "<doc><a>t&#9;ab&#13;&#10;crlf&#13;cr&#10;lf</a></doc>", "/doc"},
        SignedDocument{"MixedContent", "<doc><p>Some <b>bold</b> and <i>it<u>al</u></i> text<br/>end</p></doc>",
                       "/doc"},
        SignedDocument{"NamespacesOnAncestors",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<inv:Invoice xmlns:inv=\"urn:i\" "
                       "xmlns=\"urn:d\" xmlns:c=\"urn:c\" xml:lang=\"tr\"><inv:Body c:v=\"1\" a=\"2\">"
                       "<c:Line xmlns=\"\"><x/></c:Line><Ext xml:space=\"preserve\"/></inv:Body></inv:Invoice>",
                       "/inv:Invoice/inv:Body/Ext"},
        SignedDocument{"RedeclaredPrefixes",
                       R"(<r xmlns:a="urn:1"><a:x><a:y xmlns:a="urn:2" xmlns:b="urn:b"><a:z xmlns:a="urn:2"/></a:y></a:x></r>)",
                       "/r"},
        SignedDocument{"NonAsciiAndCharacterReferences",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<belge ad=\"\xC3\x87\xC4\x9F&#x20AC;\">"
                       "\xC4\x9F\xC3\xBC\xC5\x9F &#x20AC; &#169; &#x1D400;</belge>",
                       "/belge"},
        SignedDocument{"EmptyTarget", "<r><a/><b></b></r>", "/r/b"},
        // Bytes no writer passes through: DOCTYPE and processing instructions over Windows
        // line ends.
        SignedDocument{"WindowsLineEndsInDoctype",
                       "<!DOCTYPE Invoice [\r\n  <!ATTLIST Invoice id CDATA #IMPLIED>\r\n]>\r\n<Invoice id=\"1\">\r\n"
                       "  <a>t</a>\r\n</Invoice>\r\n",
                       "/Invoice"},
        SignedDocument{"DoctypeOverLines", "<!DOCTYPE a\r\n><a>t</a>", "/a"},
        SignedDocument{"PublicIdOverTwoLines",
                       "<!DOCTYPE a PUBLIC \"-//Tolvane//DTD A//EN\"\r\n  \"a.dtd\"><a>t</a>", "/a"},
        SignedDocument{"StylesheetOverLines",
                       "<?xml-stylesheet type=\"text/xsl\"\r\n  href=\"invoice.xsl\"?>\r\n<Invoice>t</Invoice>",
                       "/Invoice"},
        SignedDocument{"CarriageReturnInInstruction", "<a>t<?p x\ry?></a>", "/a"},
        // Where the signature goes: found in the bytes sent.
        SignedDocument{"ByteOrderMarkRootTarget", "\xEF\xBB\xBF<r><a>1</a></r>", "/r"},
        SignedDocument{"ByteOrderMarkAndDeclaration", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<r><a>1</a></r>\n",
                       "/r"},
        SignedDocument{"EscapedEndTagsInTarget", "<r><t>&lt;/t&gt; &lt;/r&gt; <![CDATA[</t>]]></t></r>", "/r/t"},
        SignedDocument{"EmptyElementTarget", "<r><e a=\"1\" \t/><f/></r>", "/r/e"},
        SignedDocument{"UblExtensionContent", UBL_INVOICE("\n", "  "), UBL_EXTENSION_CONTENT},
        SignedDocument{"CommentsAndInstructionsAfterTheRoot", "<r>x</r>\n<!-- c -->\n<?p d?>\n<!-- e -->", "/r"},
        // The canonical forms of the signature take the target's scope: libxml2's (xmlsec1's)
        // over the returned text agrees.
        SignedDocument{"DefaultNamespaceAtTheRoot", "<r xmlns=\"urn:r\"><a>1</a></r>", "/*"},
        SignedDocument{"PrefixedTarget", "<p:r xmlns:p=\"urn:p\" xmlns=\"urn:d\"><p:t q=\"1\"/></p:r>", "/p:r/p:t"},
        SignedDocument{"XmlLangOnAncestor", "<r xml:lang=\"tr\" xml:space=\"preserve\"><s><t>x</t></s></r>",
                       "/r/s/t"},
        // XML 1.1 without its own line ends or C1 controls reads as 1.0 does.
        SignedDocument{"Version11", "<?xml version=\"1.1\"?><r>\xC3\xA7</r>", "/r"}),
    [](const auto &info) { return std::string(info.param.name); });

// A signer certificate issued by a CA whose name has Turkish letters, as real ones are, on the
// token under CKA_ID 0A; a claimed role with Turkish letters too.
class TurkishIssuer : public XadesOnToken {
protected:
    void SetUp() override
    {
        XadesOnToken::SetUp();
        signUnderNewIssuer("turkish-ca", "/CN=Türkiye Test Kök Sertifika Hizmet Sağlayıcısı/O=Deneme Şirketi/C=TR",
                           "/CN=Çağrı Işık/serialNumber=12345678901/C=TR", 4242, 0x0A, "turkish");
        role = "Müdür Yardımcısı";
    }

    bool verifiesUnderTurkishIssuer(const QByteArray &xml, const std::string &extra = "")
    {
        return xmlsecVerifies(files, xml, files.file("turkish-ca.pem"), extra, &lastOutput);
    }
};

class DeclaredEncodings : public TurkishIssuer, public ::testing::WithParamInterface<const char *> {};

bool onlyAscii(const QByteArray &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A document of ASCII bytes under an ASCII-compatible single-byte label is signed, enveloped
// and counter-signed, its own bytes untouched and the signature's other characters (issuer,
// subject, role) written as references: the returned document reads under its own label as
// the text that was sent, and verifies.
TEST_P(DeclaredEncodings, ReadUnderTheirLabelAsSent)
{
    const QByteArray label = GetParam();
    const QByteArray sent = "<?xml version=\"1.0\" encoding=\"" + label +
                            "\"?>\n<Belge>&#351;ekil &#x130;zmir &#8364;\n  <Tutar para=\"T&#xDC;RK\">100</Tutar>\n"
                            "  <Imzalar/>\n</Belge>\n";
    const bool ascii = label.toUpper() != "UTF-8";
    QByteArray once;
    ASSERT_EQ(enveloped(sent, &once, "/Belge/Imzalar"), NO_THROW);
    EXPECT_TRUE(splicedAsSent(sent, once));
    EXPECT_EQ(stringValues(once), stringValues(sent)) << once.toStdString();
    EXPECT_TRUE(verifiesUnderTurkishIssuer(once)) << lastOutput << "\n" << once.toStdString();
    EXPECT_EQ(onlyAscii(once), ascii) << once.toStdString();
    EXPECT_TRUE(once.contains(ascii ? "&#x00C7;a&#x011F;r&#x0131; I&#x015F;&#x0131;k" : "Çağrı Işık"))
        << once.toStdString();

    QByteArray counterSigned;
    ASSERT_EQ(enveloped(once, &counterSigned, "", "", true), NO_THROW);
    EXPECT_EQ(stringValues(counterSigned), stringValues(sent));
    EXPECT_TRUE(verifiesUnderTurkishIssuer(counterSigned)) << lastOutput;
    const QString counterId = signatureIdOf(counterSigned, "Counter-Signature-Id-");
    EXPECT_TRUE(verifiesUnderTurkishIssuer(counterSigned, "--node-id " + counterId.toStdString() + DS_IDS))
        << lastOutput << "\n" << counterSigned.toStdString();
    EXPECT_EQ(onlyAscii(counterSigned), ascii);
}

INSTANTIATE_TEST_SUITE_P(Labels, DeclaredEncodings,
                         ::testing::Values("UTF-8", "utf-8", "US-ASCII", "ascii", "ISO-8859-1", "ISO-8859-2",
                                           "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6", "ISO-8859-7",
                                           "ISO-8859-8", "ISO-8859-9", "iso-8859-10", "ISO-8859-11", "ISO-8859-13",
                                           "ISO-8859-14", "ISO-8859-15", "ISO-8859-16", "windows-1250",
                                           "windows-1251", "windows-1252", "windows-1253", "WINDOWS-1254",
                                           "windows-1255", "windows-1256", "windows-1257", "windows-1258"),
                         [](const auto &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// A signer certificate whose issuer's name holds what RFC 4514 escapes or joins, made by
// openssl from the "-subj" text (first part first), on the token under CKA_ID 0C.
struct IssuerCase {
    const char *name;
    const char *subject;
};

void PrintTo(const IssuerCase &c, std::ostream *out)
{
    *out << c.name;
}

class IssuerNames : public XadesOnToken, public ::testing::WithParamInterface<IssuerCase> {
protected:
    void SetUp() override
    {
        XadesOnToken::SetUp();
        signUnderNewIssuer("issuer-ca", GetParam().subject, "/CN=Signer/C=TR", 4444, 0x0C, "issuer");
    }

    // Every ds:X509IssuerName of the document names the signer certificate's issuer as
    // python3-cryptography reads an RFC 4514 string.
    ::testing::AssertionResult namesTheIssuer(const QByteArray &xml)
    {
        writeFile(files.file("named.xml"), xml);
        std::string out;
        const int status =
            runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/formats/xades/issuer-name-reference.py")) + " " +
                           shellQuote(files.file("named.xml")) + " " + shellQuote(files.file("signer.der")),
                       &out);
        if (status == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << out;
    }

    bool verifiesUnderIssuer(const QByteArray &xml, const std::string &extra = "")
    {
        return xmlsecVerifies(files, xml, files.file("issuer-ca.pem"), extra, &lastOutput);
    }
};

// Each flow names the issuer as it is: an RFC 4514 reader takes back the same name, and the
// signature verifies.
TEST_P(IssuerNames, EveryFlowNamesTheIssuerAsRfc4514ReadsIt)
{
    QByteArray out;
    ASSERT_EQ(enveloping("data", &out), NO_THROW);
    EXPECT_TRUE(namesTheIssuer(out)) << "enveloping";
    EXPECT_TRUE(verifiesUnderIssuer(out)) << lastOutput;

    QByteArray once;
    ASSERT_EQ(enveloped(INVOICE, &once), NO_THROW);
    EXPECT_TRUE(namesTheIssuer(once)) << "enveloped";
    EXPECT_TRUE(verifiesUnderIssuer(once)) << lastOutput;

    ASSERT_EQ(enveloped(once, &out, "", "", true), NO_THROW);
    EXPECT_EQ(countOf(out, "<ds:X509IssuerName>"), 2);
    EXPECT_TRUE(namesTheIssuer(out)) << "counter";
    EXPECT_TRUE(verifiesUnderIssuer(out)) << lastOutput;
    EXPECT_TRUE(verifiesUnderIssuer(out, "--node-id " + signatureIdOf(out, "Counter-Signature-Id-").toStdString() +
                                             DS_IDS))
        << lastOutput;
}

// An issuer whose values hold NUL, U+0001, CR and DEL: XAdES signs, each written as RFC 4514's
// \HH, which a reader takes back as the issuer, and the signature verifies.
TEST_F(XadesOnToken, ControlCharactersInTheIssuersValuesAreWrittenAsRfc4514Escapes)
{
    std::string output;
    ASSERT_EQ(runCommand("cp " + shellQuote(nextPooledRsaKey(2048)) + " " + shellQuote(files.file("control-ca.key")) +
                             " && /usr/bin/python3 " + shellQuote(sourcePath("tests/formats/xades/control-issuer.py")) +
                             " " + shellQuote(files.file("control-ca.key")) + " " + shellQuote(files.file("control-ca.pem")),
                         &output),
              0)
        << output;
    signUnderIssuer("control-ca", "/CN=Signer/C=TR", 4600, 0x0F, "control");
    QByteArray out;
    ASSERT_EQ(enveloping("data", &out), NO_THROW);
    EXPECT_EQ(elementText(out, "ds:X509IssuerName"), "CN=Silme\\7F CA,L=Satir\\0DSonu,OU=\\01Birim,O=Sifir\\00Kurum,C=TR");
    writeFile(files.file("named.xml"), out);
    EXPECT_EQ(runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/formats/xades/issuer-name-reference.py")) +
                             " " + shellQuote(files.file("named.xml")) + " " + shellQuote(files.file("signer.der")),
                         &output),
              0)
        << output;
    EXPECT_TRUE(xmlsecVerifies(files, out, files.file("control-ca.pem"), "", &output)) << output;
}

// A type's OID of 200 characters is written whole.
TEST_F(XadesOnToken, AnOidOfAnyLengthIsWrittenWhole)
{
    std::string oid = "1.3.6.1.4.1";
    while (oid.size() < 200)
        oid += ".12345";
    oid.resize(200);
    ASSERT_NE(oid.back(), '.');
    issuerOids = "longOid = " + oid + "\n";
    signUnderNewIssuer("long-oid-ca", "/C=TR/longOid=uzun/CN=Long OID CA", "/CN=Signer/C=TR", 4601, 0x10,
                       "longoid");
    QByteArray out;
    ASSERT_EQ(enveloping("data", &out), NO_THROW);
    EXPECT_EQ(elementText(out, "ds:X509IssuerName"), "CN=Long OID CA," + oid + "=uzun,C=TR");
    EXPECT_TRUE(xmlsecVerifies(files, out, files.file("long-oid-ca.pem"), "", &lastOutput)) << lastOutput;
}

INSTANTIATE_TEST_SUITE_P(
    Issuers, IssuerNames,
    ::testing::Values(IssuerCase{"CommaInAValue", "/C=TR/O=Kamu SM,CN=Baska Bir CA/CN=Imzaci"},
                      IssuerCase{"CommaAsCompaniesWriteIt", "/C=US/O=Entrust, Inc./CN=Entrust Test CA"},
                      IssuerCase{"Plus", "/C=TR/CN=A\\+B CA"}, IssuerCase{"Quote", "/C=TR/CN=The \"Q\" CA"},
                      IssuerCase{"Backslash", "/C=TR/CN=Back\\\\slash CA"}, IssuerCase{"Less", "/C=TR/CN=A<B CA"},
                      IssuerCase{"Greater", "/C=TR/CN=A>B CA"}, IssuerCase{"Semicolon", "/C=TR/CN=A;B CA"},
                      IssuerCase{"LeadingHash", "/C=TR/CN=#1 CA"}, IssuerCase{"HashInside", "/C=TR/CN=CA #1"},
                      IssuerCase{"LeadingBlank", "/C=TR/CN= Lead CA"}, IssuerCase{"TrailingBlank", "/C=TR/CN=Trail CA "},
                      IssuerCase{"OneBlank", "/C=TR/O= /CN=Blank CA"},
                      IssuerCase{"EveryKeyword", "/DC=com/DC=example/C=TR/ST=Ankara/L=Çankaya/street=Atatürk Blv. 1"
                                                 "/O=Org/OU=Unit/UID=u42/CN=Keyword CA"},
                      IssuerCase{"MultiValuedPart", "/C=TR/CN=Ad+serialNumber=12345"},
                      IssuerCase{"MultiValuedTitle", "/C=TR/CN=Kişi+title=Dr"},
                      IssuerCase{"TurkishLetters", "/C=TR/O=Deneme Şirketi/CN=İĞÜŞÖÇ ığüşöç Kök Sağlayıcı"},
                      IssuerCase{"SerialNumberPart", "/C=TR/serialNumber=12345678901/CN=Kamu SM"},
                      IssuerCase{"OrganizationIdentifier", "/C=BE/organizationIdentifier=VATBE-0123456789/CN=Q CA"},
                      IssuerCase{"ShortNames", "/C=TR/GN=Ayşe/SN=Yılmaz/emailAddress=ca@example.com/CN=Kişi CA"},
                      IssuerCase{"UnknownTypes", "/C=TR/unknownA=foo/unknownB=Çay, #2/CN=Unknown CA"},
                      // INN's value is a NumericString: not a string type of RFC 4514's, written as DER.
                      IssuerCase{"NotAStringType", "/C=RU/INN=123456789012/CN=Numeric CA"}),
    [](const auto &info) { return std::string(info.param.name); });

// Issuers that differ only in an attribute type OpenSSL has no name for are named apart, each
// by its type's dotted OID.
TEST_F(XadesOnToken, IssuersDifferingOnlyInAnUnknownTypeAreNamedApart)
{
    std::string texts[2];
    const char *subjects[2] = {"/C=TR/unknownA=foo/CN=Unknown CA", "/C=TR/unknownB=foo/CN=Unknown CA"};
    for (int i = 0; i < 2; ++i) {
        signUnderNewIssuer("unknown-ca-" + std::to_string(i), subjects[i], "/CN=Signer/C=TR", 4500 + i,
                           static_cast<unsigned char>(0x0D + i), "unknown" + std::to_string(i));
        QByteArray out;
        ASSERT_EQ(enveloping("data", &out), NO_THROW);
        texts[i] = elementText(out, "ds:X509IssuerName");
    }
    EXPECT_EQ(texts[0], "CN=Unknown CA,1.2.3.4=foo,C=TR");
    EXPECT_EQ(texts[1], "CN=Unknown CA,1.2.3.5=foo,C=TR");
}

// The reference "#Id" of a counter signature names one element only: a document in which an
// attribute a verifier takes for an Id (declared of type ID by the document type, xml:id, or
// named Id, ID or id in any namespace) holds the countersigned value's Id elsewhere is refused
// with 53, the wrong PIN it goes with never tried, as is one in an attribute the internal subset
// does not declare when the document names an external subset (never loaded) that could; a
// value that is only alike, or an attribute of another name or declared type, signs and verifies.
// A declared ID's value is read as a DTD-aware reader does, its blanks collapsed.
TEST_F(Signing, ACounterSignedValueIdHeldElsewhereIsRefusedBeforeTheToken)
{
    QByteArray signedOnce;
    ASSERT_EQ(enveloped(INVOICE, &signedOnce), NO_THROW);
    const QString valueId =
        QRegularExpression("<ds:SignatureValue [^>]*Id=\"([^\"]+)\"").match(QString::fromUtf8(signedOnce)).captured(1);
    ASSERT_FALSE(valueId.isEmpty());
    const std::string rightPin = pin;
    const QByteArray declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    ASSERT_TRUE(signedOnce.startsWith(declaration));

    struct Row {
        const char *what;
        const char *before;  // put before the signature, "%1" standing for the value's Id
        const char *doctype; // put after the XML declaration
        long long code;      // NO_THROW: signed
    };
    const Row rows[] = {
        {"Id", "<Not Id=\"%1\"/>", "", 53},
        {"ID", "<Not ID=\"%1\"/>", "", 53},
        {"id", "<Not id=\"%1\"/>", "", 53},
        {"xml:id", "<Not xml:id=\"%1\"/>", "", 53},
        {"on another ds:SignatureValue",
         "<ds:SignatureValue xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"%1\">AAAA</ds:SignatureValue>", "", 53},
        {"deep in the document", "<Not><Deeper><Deepest a=\"1\" Id=\"%1\"/></Deeper></Not>", "", 53},
        {"wsu:Id",
         "<Not xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\" "
         "wsu:Id=\"%1\"/>",
         "", 53},
        {"p:Id", "<Not p:Id=\"%1\" xmlns:p=\"urn:p\"/>", "", 53},
        {"declared ID", "<other ref=\"%1\"/>", "<!DOCTYPE inv:Invoice [<!ATTLIST other ref ID #IMPLIED>]>\n", 53},
        {"declared ID, prefixed", "<p:other xmlns:p=\"urn:p\" p:ref=\"%1\"/>",
         "<!DOCTYPE inv:Invoice [<!ATTLIST p:other p:ref ID #IMPLIED>]>\n", 53},
        {"a longer value", "<Not Id=\"%1x\"/>", "", NO_THROW},
        {"a shorter value", "<Not Id=\"%1\"/>", "", NO_THROW},
        {"another attribute name", "<Not Ref=\"%1\" IDs=\"%1\" p:Ids=\"%1\" xmlns:p=\"urn:p\"/>", "", NO_THROW},
        {"declared IDREF", "<other ref=\"%1\"/>", "<!DOCTYPE inv:Invoice [<!ATTLIST other ref IDREF #IMPLIED>]>\n",
         NO_THROW},
        {"declared ID of another element", "<other ref=\"%1\"/>",
         "<!DOCTYPE inv:Invoice [<!ATTLIST another ref ID #IMPLIED>]>\n", NO_THROW},
        // Read as the ID %1; the gate already refuses a declared value a reader reads with fewer blanks.
        {"declared ID with blanks around", "<other ref=\"  %1 \"/>",
         "<!DOCTYPE inv:Invoice [<!ATTLIST other ref ID #IMPLIED>]>\n", 51},
        {"undeclared, with an external subset", "<other ref=\"%1\"/>", "<!DOCTYPE inv:Invoice SYSTEM \"ids.dtd\">\n",
         53},
        {"undeclared with blanks, with an external subset", "<other ref=\" %1\"/>",
         "<!DOCTYPE inv:Invoice PUBLIC \"-//Tolvane//Ids\" \"ids.dtd\">\n", 53},
        {"external subset, no attribute holds it", "<other ref=\"x\"/>",
         "<!DOCTYPE inv:Invoice SYSTEM \"ids.dtd\">\n", NO_THROW},
        {"external subset, declared IDREF inside", "<other ref=\"%1\"/>",
         "<!DOCTYPE inv:Invoice SYSTEM \"ids.dtd\" [<!ATTLIST other ref IDREF #IMPLIED>]>\n", NO_THROW},
        {"undeclared, no external subset", "<other ref=\"%1\"/>", "<!DOCTYPE inv:Invoice [<!ELEMENT other EMPTY>]>\n",
         NO_THROW},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QString id = valueId;
        if (std::string(row.what) == "a shorter value")
            id.chop(1);
        const QByteArray inserted = QString::fromLatin1(row.before).arg(id).toUtf8();
        QByteArray sent = signedOnce;
        ASSERT_EQ(countOf(sent, "</inv:Number>"), 1);
        sent.replace("</inv:Number>", "</inv:Number>" + inserted);
        sent.insert(declaration.size(), row.doctype);
        pin = row.code == NO_THROW ? rightPin : "0000-wrong";
        QByteArray out;
        EXPECT_EQ(enveloped(sent, &out, "", "", true), row.code);
        EXPECT_FALSE(hsm.pinCountLow("Tolvane Test"));
        if (row.code == NO_THROW) {
            EXPECT_TRUE(verifiesSignature(out, signatureIdOf(out, "Counter-Signature-Id-"))) << lastOutput;
        } else {
            EXPECT_TRUE(out.isEmpty());
        }
    }
}

// The qualifying properties as an independent reader sees them: the certificate digest, issuer
// and serial as openssl states them for the signer certificate, the signing time near the
// clock, the role as sent, and no signature policy (none is ever written).
TEST_F(Signing, QualifyingPropertiesMatchTheCertificateAndTheClock)
{
    QByteArray out;
    const QDateTime before = QDateTime::currentDateTimeUtc();
    ASSERT_EQ(enveloped(INVOICE, &out), NO_THROW);
    const QDateTime after = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(verifies(out)) << lastOutput;

    const std::string certificate = shellQuote(hsm.signerCertificate().certificatePath);
    std::string digest, issuer, serial;
    ASSERT_EQ(runCommand("openssl x509 -in " + certificate + " -outform DER | openssl dgst -sha256 -binary | base64 -w0",
                         &digest),
              0);
    ASSERT_EQ(runCommand("openssl x509 -in " + certificate + " -noout -issuer -nameopt RFC2253", &issuer), 0);
    ASSERT_EQ(runCommand("openssl x509 -in " + certificate + " -noout -serial", &serial), 0);
    EXPECT_EQ(elementText(out.mid(out.indexOf("<xades:CertDigest>")), "ds:DigestValue"),
              digest.substr(0, digest.find_last_not_of("\n") + 1));
    EXPECT_TRUE(out.contains("<xades:CertDigest><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"))
        << out.toStdString();
    issuer = issuer.substr(issuer.find('=') + 1);
    issuer = issuer.substr(0, issuer.find_last_not_of("\n") + 1);
    EXPECT_EQ(elementText(out, "ds:X509IssuerName"), issuer);
    bool ok = false;
    const QString serialHex = QString::fromStdString(serial.substr(serial.find('=') + 1)).trimmed();
    const qulonglong serialValue = serialHex.toULongLong(&ok, 16);
    ASSERT_TRUE(ok) << serial;
    EXPECT_EQ(elementText(out, "ds:X509SerialNumber"), QString::number(serialValue).toStdString());

    const QDateTime stated =
        QDateTime::fromString(QString::fromStdString(elementText(out, "xades:SigningTime")), Qt::ISODateWithMs);
    ASSERT_TRUE(stated.isValid());
    EXPECT_GE(stated.toMSecsSinceEpoch(), before.toMSecsSinceEpoch() - 1);
    EXPECT_LE(stated.toMSecsSinceEpoch(), after.toMSecsSinceEpoch() + 1);
    EXPECT_EQ(elementText(out, "xades:ClaimedRole"), "Yetkili");
    EXPECT_FALSE(out.contains("SignaturePolicy"));
}

TEST_F(Signing, CounterSignatureOverAnEnvelopedOne)
{
    QByteArray signedOnce;
    ASSERT_EQ(enveloped(INVOICE, &signedOnce), NO_THROW);
    QByteArray out;
    ASSERT_EQ(enveloped(signedOnce, &out, "", "", true), NO_THROW);

    // The input up to the signed properties' end tag, the new unsigned properties on lines
    // of their own, and the rest of the input.
    const QByteArray endTag = "</xades:SignedProperties>";
    const int at = signedOnce.indexOf(endTag) + endTag.size();
    EXPECT_TRUE(out.startsWith(signedOnce.left(at) + "\n<xades:UnsignedProperties>\n"
                                                      "<xades:UnsignedSignatureProperties>\n<xades:CounterSignature>\n"
                                                      "<ds:Signature Id=\"Counter-Signature-Id-"));
    // The enveloped signature kept the invoice's final line feed, and so does the counter
    // signature.
    const QByteArray rest = signedOnce.mid(at);
    ASSERT_TRUE(rest.endsWith("</inv:Invoice>\n"));
    EXPECT_TRUE(out.endsWith("</xades:CounterSignature>\n</xades:UnsignedSignatureProperties>\n"
                             "</xades:UnsignedProperties>\n" +
                             rest))
        << out.toStdString();

    const QString valueId =
        QRegularExpression("<ds:SignatureValue [^>]*Id=\"([^\"]+)\"").match(QString::fromUtf8(signedOnce)).captured(1);
    ASSERT_FALSE(valueId.isEmpty());
    EXPECT_TRUE(out.contains(("Type=\"http://uri.etsi.org/01903#CountersignedSignature\" URI=\"#" + valueId + "\"")
                                 .toUtf8()));

    EXPECT_TRUE(verifies(out)) << lastOutput;
    const QString counterId = signatureIdOf(out, "Counter-Signature-Id-");
    EXPECT_TRUE(verifiesSignature(out, counterId)) << lastOutput << "\n" << out.toStdString();

    const int time = out.indexOf("<xades:SigningTime>", out.indexOf("Counter-Signature-Id-")) + 19;
    QByteArray otherTime = out;
    otherTime[time + 3] = otherTime[time + 3] == '0' ? '1' : '0';
    EXPECT_FALSE(verifiesSignature(otherTime, counterId)) << "changed signing time still verifies";
    QByteArray otherValue = out;
    const int value = otherValue.indexOf("<ds:SignatureValue ");
    const int text = otherValue.indexOf('>', value) + 5;
    otherValue[text] = otherValue[text] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verifiesSignature(otherValue, counterId)) << "changed countersigned value still verifies";
}

// A second counter signature joins the first in the existing unsigned signature properties.
TEST_F(Signing, SecondCounterSignatureJoinsTheFirst)
{
    QByteArray signedOnce, counterOnce, counterTwice;
    ASSERT_EQ(enveloped(INVOICE, &signedOnce), NO_THROW);
    ASSERT_EQ(enveloped(signedOnce, &counterOnce, "", "", true), NO_THROW);
    ASSERT_EQ(enveloped(counterOnce, &counterTwice, "", "", true), NO_THROW);

    EXPECT_EQ(countOf(counterTwice, "<xades:UnsignedProperties>"), 1);
    EXPECT_EQ(countOf(counterTwice, "<xades:CounterSignature>"), 2);
    const int at = counterOnce.indexOf("</xades:UnsignedSignatureProperties>");
    EXPECT_TRUE(counterTwice.startsWith(counterOnce.left(at) + "<xades:CounterSignature>\n"));
    EXPECT_TRUE(counterTwice.endsWith(counterOnce.mid(at)));
    EXPECT_TRUE(verifiesSignature(counterTwice, signatureIdOf(counterTwice, "Counter-Signature-Id-", 0)))
        << lastOutput;
    EXPECT_TRUE(verifiesSignature(counterTwice, signatureIdOf(counterTwice, "Counter-Signature-Id-", 1)))
        << lastOutput;
}

// Only a line feed after the signed properties' end tag is taken out.
TEST_F(Signing, CounterSignatureAfterEndTagWithoutLineFeed)
{
    QByteArray signedOnce;
    ASSERT_EQ(enveloped(INVOICE, &signedOnce), NO_THROW);
    signedOnce.replace("</xades:SignedProperties>\n", "</xades:SignedProperties>");
    QByteArray out;
    ASSERT_EQ(enveloped(signedOnce, &out, "", "", true), NO_THROW);
    EXPECT_TRUE(out.contains("</xades:UnsignedProperties>\n</xades:QualifyingProperties>")) << out.toStdString();
    EXPECT_TRUE(verifies(out)) << lastOutput;
    EXPECT_TRUE(verifiesSignature(out, signatureIdOf(out, "Counter-Signature-Id-"))) << lastOutput;
}

// A key that is not RSA is refused before anything is signed.
TEST_F(XadesOnToken, EcKeyIsRefused)
{
    const std::string key = files.file("ec.key");
    ASSERT_EQ(runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + shellQuote(key)), 0);
    hsm.addPrivateKey("Tolvane Test", key, "ec", QByteArray("\x09", 1));
    serial = hsm.addCertificate("Tolvane Test", key, "ec", QByteArray("\x09", 1)).serialDecimal;
    QByteArray out;
    EXPECT_EQ(enveloped(INVOICE, &out), 53);
    EXPECT_EQ(enveloping("data", &out), 53);
    EXPECT_TRUE(out.isEmpty());
}

// Codes of the token layer pass through the builders and the facade unchanged.
struct TokenFailure {
    const char *name;
    const char *pin;
    int certificate;  // 0 signer, 1 expired, 2 a serial the token does not hold
    long long code;
};

void PrintTo(const TokenFailure &failure, std::ostream *out)
{
    *out << failure.name;
}

class TokenFailures : public XadesOnToken, public ::testing::WithParamInterface<TokenFailure> {};

TEST_P(TokenFailures, PassThrough)
{
    const TokenFailure &failure = GetParam();
    pin = failure.pin;
    serial = failure.certificate == 0   ? hsm.signerCertificate().serialDecimal
             : failure.certificate == 1 ? hsm.expiredCertificate().serialDecimal
                                        : "1";
    QByteArray out;
    EXPECT_EQ(enveloped(INVOICE, &out), failure.code);
    EXPECT_EQ(enveloping("data", &out), failure.code);
    EXPECT_TRUE(out.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Codes, TokenFailures,
                         ::testing::Values(TokenFailure{"WrongPin", "9999", 0, 27},
                                           TokenFailure{"ExpiredCertificate", "1234", 1, 23},
                                           TokenFailure{"UnknownSerial", "1234", 2, 516}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

// The XPath forms pages use, as signatureNodeXPath: each puts the signature into the element
// libxml2 finds it in, and the signature verifies. A non-empty nodeToSignXPath is the data
// reference's URI, which xmlsec1 cannot resolve: there the digest is checked against libxml2's
// canonical text of the element meant.
const QByteArray MARKED = R"(<?xml version="1.0" encoding="UTF-8"?>
<Belge xmlns:ext="urn:oasis:names:specification:ubl:schema:xsd:CommonExtensionComponents-2" mark="Belge">
  <ext:UBLExtensions mark="UBLExtensions">
    <ext:UBLExtension mark="UBLExtension1"><ext:ExtensionContent mark="ExtensionContent1"/></ext:UBLExtension>
    <ext:UBLExtension mark="UBLExtension2"><ext:Other mark="Other"/></ext:UBLExtension>
  </ext:UBLExtensions>
  <r mark="r">
    <a mark="a1"/>
    <a Id="x" mark="a2"/>
    <a mark="a3"><b>t</b></a>
  </r>
  <İmzalar mark="İmzalar"/>
</Belge>
)";

struct PageXPath {
    const char *name;
    const char *target;
    const char *nodeToSign;
    const char *signedIn;   // mark of the element the signature goes into
    const char *digested;   // mark of the element the data reference covers; null: the document
};

void PrintTo(const PageXPath &p, std::ostream *out)
{
    *out << p.name;
}

class PageXPaths : public XadesOnToken, public ::testing::WithParamInterface<PageXPath> {
protected:
    void SetUp() override
    {
        XadesOnToken::SetUp();
        useSigner();
    }
};

TEST_P(PageXPaths, SignWhereLibxml2FindsThem)
{
    const PageXPath &p = GetParam();
    QByteArray out;
    ASSERT_EQ(enveloped(MARKED, &out, p.target, p.nodeToSign), NO_THROW);
    writeFile(files.file("placed.xml"), out);
    std::string place;
    ASSERT_EQ(runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/formats/xades/signature-place.py")) + " " +
                             shellQuote(files.file("placed.xml")) + (p.digested ? std::string(" ") + p.digested : ""),
                         &place),
              0)
        << place;
    const std::string digest = p.digested ? elementText(out, "ds:DigestValue", 1) : "";
    EXPECT_EQ(place, std::string(p.signedIn) + "\n" + (p.digested ? digest + "\n" : "")) << out.toStdString();
    if (p.digested) {
        EXPECT_TRUE(out.contains(QByteArray("URI=\"") + p.nodeToSign + "\">")) << out.toStdString();
    } else {
        EXPECT_TRUE(verifies(out)) << lastOutput << "\n" << out.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PageXPaths,
    ::testing::Values(
        PageXPath{"DocumentElement", "/*", "", "Belge", nullptr},
        PageXPath{"Utf8Path", "/Belge/İmzalar", "", "İmzalar", nullptr},
        PageXPath{"Utf8Anywhere", "//İmzalar", "", "İmzalar", nullptr},
        PageXPath{"Position", "/Belge/r/a[2]", "", "a2", nullptr},
        PageXPath{"LastOfAll", "(//a)[last()]", "", "a3", nullptr},
        PageXPath{"AttributeValue", "//a[@Id='x']", "", "a2", nullptr},
        PageXPath{"LocalName", "//*[local-name()='ExtensionContent']", "", "ExtensionContent1", nullptr},
        PageXPath{"PrefixedPath", "/Belge/ext:UBLExtensions/ext:UBLExtension[1]/ext:ExtensionContent", "",
                  "ExtensionContent1", nullptr},
        PageXPath{"RelativePrefixedPath", "Belge/ext:UBLExtensions/ext:UBLExtension[2]/ext:Other", "", "Other",
                  nullptr},
        PageXPath{"SpacesAndDoubleQuotes", " / Belge / r / a [ @Id = \"x\" ] ", "", "a2", nullptr},
        PageXPath{"NodeToSignByPath", "/Belge/İmzalar", "/Belge/r", "İmzalar", "r"},
        PageXPath{"NodeToSignByChildText", "/Belge/İmzalar", "//a[b/text()='t']", "İmzalar", "a3"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every node path the README's list gives as an example selects one element of a UBL invoice,
// which receives a signature that verifies.
TEST_F(Signing, ReadmeExamplesSignAUblInvoice)
{
    const QString readme = QString::fromUtf8(readFile(sourcePath("docs/page-author-reference.md")));
    const int start = readme.indexOf("**XPath expressions of \"signXaDES_BES_Enveloped\".**");
    const int end = readme.indexOf("\n\n", start);
    ASSERT_GE(start, 0);
    // The paths among the list's quoted forms: absolute, parenthesised or from the document element.
    const QRegularExpression quoted("`((?:/|\\(|Invoice)[^`]+)`");
    std::vector<std::string> examples;
    for (auto matches = quoted.globalMatch(readme.mid(start, end - start)); matches.hasNext();) {
        const QString path = matches.next().captured(1);
        if (path != "//")
            examples.push_back(path.toStdString());
    }
    ASSERT_GE(examples.size(), 7u);
    for (const std::string &example : examples) {
        SCOPED_TRACE(example);
        QByteArray out;
        ASSERT_EQ(enveloped(UBL_INVOICE("\n", "  "), &out, example), NO_THROW);
        EXPECT_TRUE(verifies(out)) << lastOutput;
    }
}

// The signature's own texts in an XML 1.1 document: the characters a 1.1 reader would read as
// a line feed (U+0085, U+2028) or wants as references (U+007F to U+009F) stand as references,
// so the signature verifies, and the counter-signing flow reads the result as a 1.1 document
// again (it refuses such characters standing raw in one) and counter-signs it.
TEST_F(Signing, Xml11DocumentGetsReferencesForItsLineEndsAndControls)
{
    const QByteArray sent =
        "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n<Belge><Veri n=\"&#x2028;\">1</Veri><Imzalar/></Belge>\n";
    struct Row {
        const char *name;
        std::string role;
        std::string nodeToSign;
        QByteArray reference;
        int signaturesHoldingIt; // the counter signature's role too
    } rows[] = {
        {"next line and line separator", "a\u0085b\u2028c", "", "a&#x0085;b&#x2028;c", 2},
        {"delete and C1 controls", "d\x7F" "e\u0080f\u009Fg", "", "d&#x007F;e&#x0080;f&#x009F;g", 2},
        {"node path", "Yetkili", "//Veri[@n='\u2028']", "URI=\"//Veri[@n='&#x2028;']\"", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        role = row.role;
        QByteArray once;
        ASSERT_EQ(enveloped(sent, &once, "/Belge/Imzalar", row.nodeToSign), NO_THROW);
        EXPECT_TRUE(once.contains(row.reference)) << once.toStdString();
        for (const char *raw : {"\x7F", "\xC2\x80", "\xC2\x85", "\xC2\x9F", "\xE2\x80\xA8"})
            EXPECT_FALSE(once.contains(raw)) << once.toStdString();
        EXPECT_TRUE(splicedAsSent(sent, once));
        // xmlsec1 takes no node path for a reference URI.
        if (row.nodeToSign.empty()) {
            EXPECT_TRUE(verifies(once)) << lastOutput;
        }

        QByteArray counterSigned;
        ASSERT_EQ(enveloped(once, &counterSigned, "", "", true), NO_THROW);
        EXPECT_EQ(countOf(counterSigned, row.reference), row.signaturesHoldingIt) << counterSigned.toStdString();
        if (row.nodeToSign.empty()) {
            EXPECT_TRUE(verifies(counterSigned)) << lastOutput;
        }
        EXPECT_TRUE(verifiesSignature(counterSigned, signatureIdOf(counterSigned, "Counter-Signature-Id-")))
            << lastOutput;
    }
}

// In an XML 1.0 document the same characters stand as they are; a text that is not UTF-8 of
// characters XML 1.0 allows is refused whole, never cut, before the PIN is used (a wrong one
// would give its own code), with a record naming the field.
TEST_F(Signing, RoleOfEachCharacterClassInAnXml10Document)
{
    const QByteArray sent = "<?xml version=\"1.0\"?>\n<Belge><Imzalar/></Belge>\n";
    struct Row {
        const char *name;
        std::string role;
        long long code;
    } rows[] = {
        {"next line", "a\u0085b", NO_THROW},
        {"line separator", "a\u2028b", NO_THROW},
        {"delete", "a\x7F" "b", NO_THROW},
        {"C1 control", "a\u0090b", NO_THROW},
        {"highest character", "a\U0010FFFDb", NO_THROW},
        {"NUL", std::string("a\0b", 3), 53},
        {"C0 control", "a\x01" "b", 53},
        {"escape", "a\x1B" "b", 53},
        {"U+FFFE", "a\uFFFEb", 53},
        {"U+FFFF", "a\xEF\xBF\xBF" "b", 53},
        {"surrogate as UTF-8", "a\xED\xA0\x80" "b", 53},
        {"overlong NUL", "a\xC0\x80" "b", 53},
        {"not UTF-8", "a\xFF" "b", 53},
        {"cut sequence", "a\xE2\x80", 53},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        role = row.role;
        pin = row.code == NO_THROW ? "1234" : "9999";
        LogRecordCapture log;
        QByteArray out;
        ASSERT_EQ(enveloped(sent, &out, "/Belge/Imzalar"), row.code);
        if (row.code == NO_THROW) {
            EXPECT_EQ(elementText(out, "xades:ClaimedRole"), row.role);
            EXPECT_TRUE(verifies(out)) << lastOutput;
        } else {
            EXPECT_TRUE(out.isEmpty());
            EXPECT_EQ(log.countContaining("The text for xades:ClaimedRole is refused"), 1) << log.dump();
            EXPECT_EQ(log.countContaining("Cancelling signing"), 0) << log.dump();
        }
    }
}

// DER allows a NUL in a name: a signer certificate whose issuer's name holds one signs in every
// flow, the NUL written as RFC 4514's \00, never to a shortened name.
TEST_F(XadesOnToken, IssuerNameHoldingANulIsWrittenWhole)
{
    const std::string ca = shellQuote(files.file("nul-ca"));
    const std::string key = hsm.newKey();
    ASSERT_EQ(runCommand("openssl req -x509 -key " + shellQuote(nextPooledRsaKey(2048)) +
                         " -nodes -utf8 -days 30 -keyout " + ca + ".key -out " + ca + ".pem -subj " +
                         shellQuote("/CN=Tolvane#Test Issuer/C=TR")),
              0);
    ASSERT_EQ(runCommand("openssl req -new -utf8 -key " + shellQuote(key) + " -subj '/CN=Signer/C=TR' -out " +
                         shellQuote(files.file("signer.csr"))),
              0);
    ASSERT_EQ(runCommand("openssl x509 -req -days 30 -set_serial 4343 -in " + shellQuote(files.file("signer.csr")) +
                         " -CA " + ca + ".pem -CAkey " + ca + ".key -outform DER -out " +
                         shellQuote(files.file("signer.der"))),
              0);
    // The issuer's common name as a UTF8String with a NUL where the '#' was (the certificate's
    // own signature no longer holds, which nothing here checks).
    QByteArray der = readFile(files.file("signer.der"));
    ASSERT_EQ(countOf(der, "Tolvane#Test Issuer"), 1);
    der.replace("Tolvane#Test Issuer", QByteArray("Tolvane\0Test Issuer", 19));
    writeFile(files.file("signer.der"), der);
    std::string text;
    ASSERT_EQ(runCommand("openssl x509 -inform DER -noout -issuer -nameopt esc_ctrl -in " +
                             shellQuote(files.file("signer.der")),
                         &text),
              0);
    ASSERT_NE(text.find("Tolvane\\00Test Issuer"), std::string::npos) << text;
    hsm.addPrivateKey("Tolvane Test", key, "nul", QByteArray("\x0B", 1));
    ASSERT_EQ(hsm.pkcs11Tool(hsm.loginArguments("Tolvane Test") + " --write-object " +
                                 shellQuote(files.file("signer.der")) + " --type cert --id 0b --label nul",
                             &text),
              0)
        << text;
    serial = "4343";

    QByteArray out;
    EXPECT_EQ(enveloped(INVOICE, &out), NO_THROW);
    EXPECT_EQ(elementText(out, "ds:X509IssuerName"), "C=TR,CN=Tolvane\\00Test Issuer");
    EXPECT_EQ(enveloping("data", &out), NO_THROW);
    EXPECT_EQ(elementText(out, "ds:X509IssuerName"), "C=TR,CN=Tolvane\\00Test Issuer");
}

// The counter signature goes into the bytes sent through the enveloped flow's writer: every
// byte outside the inserted text is the one sent, the final line end included, and an empty
// xades:UnsignedSignatureProperties tag becomes a start tag, the counter signature and an end
// tag. Both signatures verify.
TEST_F(Signing, CounterSignatureKeepsEveryByteSent)
{
    const QByteArray endTag = "</xades:SignedProperties>";
    struct Row {
        const char *name;
        QByteArray document;
        QByteArray afterSignedProperties; // put after the enveloped signature's end tag of them
    } rows[] = {
        {"final line feed", "<r><a>1</a></r>\n", ""},
        {"final CR LF", "<r><a>1</a></r>\r\n", ""},
        {"final CR", "<r><a>1</a></r>\r", ""},
        {"no final line end", "<r><a>1</a></r>", ""},
        {"processing instruction and line feed last", "<r><a>1</a></r><?pi x?>\n", ""},
        {"comment and blank lines last", "<r><a>1</a></r>\n<!-- c -->\n\n", ""},
        {"blanks last", "<r><a>1</a></r>  \n  ", ""},
        {"CR LF lines", "<?xml version=\"1.0\"?>\r\n<r>\r\n  <a>1</a>\r\n</r>\r\n", ""},
        {"byte order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<r><a>1</a></r>\n", ""},
        {"line feed after the signed properties", "<r><a>1</a></r>\n", "\n"},
        {"CR LF after the signed properties", "<r><a>1</a></r>\n", "\r\n"},
        {"empty unsigned signature properties", "<r><a>1</a></r>\n",
         "<xades:UnsignedProperties><xades:UnsignedSignatureProperties/></xades:UnsignedProperties>"},
        {"empty tag with a blank", "<r><a>1</a></r>",
         "\n<xades:UnsignedProperties>\n<xades:UnsignedSignatureProperties />\n</xades:UnsignedProperties>\n"},
        {"end tag with a blank", "<r><a>1</a></r>\r\n",
         "<xades:UnsignedProperties><xades:UnsignedSignatureProperties></xades:UnsignedSignatureProperties >"
         "</xades:UnsignedProperties>"},
        {"end tag in a comment", "<r><a>1</a></r>\n",
         "<xades:UnsignedProperties><xades:UnsignedSignatureProperties>\n<!-- </xades:UnsignedSignatureProperties> -->"
         "\n</xades:UnsignedSignatureProperties></xades:UnsignedProperties>"},
    };
    const QByteArray emptyName = "<xades:UnsignedSignatureProperties";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QByteArray sent;
        ASSERT_EQ(enveloped(row.document, &sent, "/r"), NO_THROW);
        ASSERT_EQ(countOf(sent, endTag), 1);
        sent.replace(endTag, endTag + row.afterSignedProperties);
        QByteArray out;
        ASSERT_EQ(enveloped(sent, &out, "", "", true), NO_THROW);

        // An empty-element tag as the start and end tags it stands for.
        QByteArray expanded = sent;
        const int empty = expanded.indexOf(emptyName);
        const int close = expanded.indexOf('>', empty);
        if (empty >= 0 && expanded[close - 1] == '/')
            expanded.replace(close - 1, 2, "></xades:UnsignedSignatureProperties>");
        int prefix = 0;
        while (prefix < expanded.size() && prefix < out.size() && out[prefix] == expanded[prefix])
            ++prefix;
        int suffix = 0;
        while (suffix < expanded.size() - prefix && suffix < out.size() - prefix &&
               out[out.size() - 1 - suffix] == expanded[expanded.size() - 1 - suffix])
            ++suffix;
        ASSERT_EQ(prefix + suffix, expanded.size()) << out.toStdString();
        // Where the inserted text begins is known up to bytes it shares with what follows.
        const QByteArray inserted = out.mid(prefix, out.size() - expanded.size());
        EXPECT_EQ(countOf(inserted, "xades:CounterSignature>"), 2) << inserted.toStdString();
        EXPECT_EQ(countOf(inserted, "<ds:Signature "), 1) << inserted.toStdString();

        EXPECT_TRUE(verifies(out)) << lastOutput;
        EXPECT_TRUE(verifiesSignature(out, signatureIdOf(out, "Counter-Signature-Id-"))) << lastOutput;
    }
}
