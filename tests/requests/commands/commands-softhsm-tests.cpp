// The listing and signing commands through the dispatcher on a SoftHSM2 token (library
// "softhsm2" of the test configuration): certificate items checked against openssl,
// signatures checked with openssl cms, openssl pkeyutl and xmlsec1, and the codes that
// reach the error reply.

#include <gtest/gtest.h>

#include <set>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRegularExpression>

#include "digest-info.h"
#include "commands-test-support.h"
#include "log-capture.h"
#include "softhsm-fixture.h"
#include "velk-smartcard.h"
#include "xades-test-support.h"

using namespace tolvane::test;

namespace {

// SetUp finds the slot again by this label, so it must differ from the label of any other token a
// test adds.
const char *const TOKEN = "Commands Test";
// Long and unusual on purpose: the CAdES test searches the raw reply and the log for this text,
// and a short run of digits could turn up there by chance.
const char *const PIN = "Pin-7Qx9-secret";
// Holds bytes outside ASCII and a final line break. The content openssl returns is compared byte
// for byte, so a text conversion on the way would show.
const QByteArray DATA = "Tolvane command test data \xc3\xa7\xc4\x9f\n";
const QByteArray INVOICE = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<inv:Invoice xmlns:inv=\"urn:example:invoice\">\n"
                           "    <inv:Number>2024/0042</inv:Number>\n    <inv:Total>1250.00</inv:Total>\n"
                           "</inv:Invoice>\n";

// Returns the 32 raw bytes, which is the form the digest commands take; a caller that needs text
// adds toHex().
QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Gives each test a token of its own with three certificates: one with a subject serial number,
// one without, and one with a number but already expired. Signing requests name the first unless a
// test overrides that.
class CommandsOnToken : public ::testing::Test {
protected:
    // The smart card configuration comes first and the slot lookup last, once the token exists. A
    // fatal failure here keeps gtest from running the test body, so the tests can rely on a valid
    // slot.
    void SetUp() override
    {
        ASSERT_EQ(velk::smartcard::configureFromResource(), 0);
        hsm.addToken(TOKEN, "12345678", PIN);
        HsmCertificateOptions withId;
        withId.commonName = "Komut Imzaci";
        withId.subjectSerialNumber = "12345678901";
        signer = hsm.addKeyPairWithCertificate(TOKEN, "signer", QByteArray("\x01", 1), withId);
        HsmCertificateOptions noId;
        noId.commonName = "No Id Signer";
        plain = hsm.addKeyPairWithCertificate(TOKEN, "plain", QByteArray("\x02", 1), noId);
        HsmCertificateOptions old;
        old.commonName = "Expired Signer";
        old.subjectSerialNumber = "98765432109";
        old.expired = true;
        expired = hsm.addKeyPairWithCertificate(TOKEN, "expired", QByteArray("\x03", 1), old);
        // Looked up rather than fixed, because SoftHSM2 chooses the slot number itself when a
        // token is initialised.
        slot = softHsmSlotOfToken(TOKEN);
        ASSERT_GE(slot, 0);
    }

    // A signing request for the token; extra members override.
    QJsonObject signing(const QByteArray &data, const QJsonObject &extra = {}) const
    {
        // The slot goes in as text: the listing test shows that the same number as a JSON number
        // is refused with 30.
        QJsonObject request{{"library", "softhsm2"},
                            {"slotId", QString::number(slot)},
                            {"pincode", PIN},
                            {"certSerialNumber", QString::fromStdString(signer.serialDecimal)},
                            {"dataBase64", QString::fromLatin1(data.toBase64())},
                            {"jobUUID", "job-S"}};
        // insert() replaces a member that is already there, so {"pincode": "0000-wrong"} takes the
        // place of the right PIN while the other defaults stay.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            request.insert(it.key(), it.value());
        return request;
    }

    // The one object of a reply; fails the test when there is not exactly one.
    ReplyItem single(const std::string &reply)
    {
        // The count is only an EXPECT, so the test goes on after a bad reply. The empty item
        // returned then answers every lookup with an empty string, and the caller's checks fail
        // without reading past the end of the vector.
        std::string error;
        const auto items = parseReply(reply, &error);
        EXPECT_EQ(items.size(), 1u) << error << reply;
        return items.empty() ? ReplyItem{} : items[0];
    }

    bool cmsVerifies(const QByteArray &der, const QByteArray *detachedContent, std::string *output,
                     QByteArray *content = nullptr)
    {
        // The full name is needed: inside the class the plain name finds this member, which hides
        // the shared helper. A null detachedContent means that the content has to come out of the
        // signature itself.
        return tolvane::test::cmsVerifies(files, der, detachedContent, hsm.caCertificatePath(), output, content);
    }

    // Returns the text of openssl asn1parse, in which object identifiers and times stand readable
    // after a colon, so a test can search for them. Each call overwrites dump.der.
    std::string asn1Dump(const QByteArray &der)
    {
        writeFile(files.file("dump.der"), der);
        std::string output;
        runCommand("openssl asn1parse -inform DER -in " + shellQuote(files.file("dump.der")), &output);
        return output;
    }

    SoftHsmFixture hsm;
    TempDir files;
    HsmCertificate signer, plain, expired;
    int32_t slot = -1;
};

// Turns openssl's date into the form of the listing: "notAfter=2021-01-01 00:00:00Z" becomes
// "2021-01-01 00:00:00 GMT". Without an equals sign, npos + 1 wraps to 0 and the whole output is
// kept, so the comparison in the test fails instead of substr() throwing.
std::string opensslDate(const std::string &certificatePath, const char *which)
{
    std::string output;
    runCommand("openssl x509 -noout -dateopt iso_8601 -" + std::string(which) + " -in " + shellQuote(certificatePath),
               &output);
    // notAfter=2021-01-01 00:00:00Z
    const auto equals = output.find('=');
    std::string date = output.substr(equals + 1);
    date = date.substr(0, date.find('Z'));
    return date + " GMT";
}

// Both sort rules are covered: the two certificates with a subject serial number come before the
// one without, and of these two the one that expires later leads.
TEST_F(CommandsOnToken, ListsEveryCertificateWithIdentityNumberFirstThenLatestExpiry)
{
    const std::string reply = dispatch(commandRequest(
        "listSignerCertificatesAsJSON", {{"library", "softhsm2"}, {"slotId", QString::number(slot)}, {"jobUUID", "job-L"}}));
    std::string error;
    const auto items = parseReply(reply, &error);
    // Must be fatal, since the loop and the checks after it index three items.
    ASSERT_EQ(items.size(), 3u) << error << reply;

    const HsmCertificate *order[] = {&signer, &expired, &plain};
    std::set<QString> nonces;
    for (int i = 0; i < 3; ++i) {
        const ReplyItem &item = items[i];
        const HsmCertificate &expected = *order[i];
        SCOPED_TRACE(expected.subjectCommonName);
        // keys() keeps the written order, so this pins the order of the members as well as their
        // names.
        EXPECT_EQ(item.keys(), (QStringList{"responseCode", "certificateHex", "serialNumber", "commonName", "isExpired",
                                            "issuer", "issuerCommonName", "notAfter", "notBefore", "subject",
                                            "transactionUUID", "jobUUID", "nonce", "subjectCommonName",
                                            "subjectSerialNumber"}));
        EXPECT_EQ(item.value("responseCode"), "0");
        // Plain lower-case hex, unlike the certificate fields below, which are Base64 and go
        // through decoded().
        EXPECT_EQ(item.value("certificateHex"), QString::fromLatin1(expected.der.toHex()));
        EXPECT_EQ(item.decoded("serialNumber").toStdString(), expected.serialDecimal);
        EXPECT_EQ(item.decoded("isExpired"), expected.expired ? "true" : "false");
        EXPECT_EQ(item.decoded("subjectCommonName").toStdString(), expected.subjectCommonName);
        // "commonName" carries the whole subject; the name alone is in "subjectCommonName".
        EXPECT_EQ(item.decoded("commonName"), item.decoded("subject"));
        EXPECT_TRUE(item.decoded("subject").contains(QByteArray::fromStdString(expected.subjectCommonName + " ")));
        EXPECT_FALSE(item.decoded("issuerCommonName").isEmpty());
        EXPECT_TRUE(item.decoded("issuer").contains("CN=" + item.decoded("issuerCommonName")));
        EXPECT_EQ(item.decoded("notAfter").toStdString(), opensslDate(expected.certificatePath, "enddate"));
        EXPECT_EQ(item.decoded("notBefore").toStdString(), opensslDate(expected.certificatePath, "startdate"));
        EXPECT_EQ(item.value("transactionUUID"), "tx-1");
        EXPECT_EQ(item.value("jobUUID"), "job-L");
        EXPECT_TRUE(looksLikeNonce(item.value("nonce")));
        nonces.insert(item.value("nonce"));
    }
    EXPECT_EQ(items[0].decoded("subjectSerialNumber"), "12345678901");
    EXPECT_EQ(items[1].decoded("subjectSerialNumber"), "98765432109");
    // A certificate without the attribute gets this fixed text, not an empty value or a missing
    // member.
    EXPECT_EQ(items[2].decoded("subjectSerialNumber"), "No Subject Serial Number");
    EXPECT_EQ(nonces.size(), 3u) << "one nonce per item";
}

// Two reply shapes are told apart: a slot that is not a number in text form gives 30 with an error
// message, while the other failures give the bare code with the members in a different order.
TEST_F(CommandsOnToken, ListingAnswersItsOwnFailureCodes)
{
    // A token with no key pair or certificate, for the case where the slot is good but there is
    // nothing to list.
    hsm.addToken("Empty Token", "12345678", "1111");
    const int32_t emptySlot = softHsmSlotOfToken("Empty Token");
    ASSERT_GE(emptySlot, 0);
    const QStringList invalidSlot{"responseCode", "transactionUUID", "jobUUID", "nonce", "errorMessage"};
    const QStringList codeOnly{"responseCode", "nonce", "jobUUID", "transactionUUID"};
    const struct {
        const char *what;
        QJsonValue library;
        // A JSON value and not a string, so that one case can send the token's real slot as a
        // number.
        QJsonValue slotId;
        const char *code;
        QStringList keys;
    } cases[] = {
        {"slot of letters", "softhsm2", "abc", "30", invalidSlot},
        {"slot as a number", "softhsm2", slot, "30", invalidSlot},
        {"slot beyond int", "softhsm2", "99999999999", "30", invalidSlot},
        {"unknown library", "no-such-library", QString::number(slot), "33", codeOnly},
        {"library in capitals", "SOFTHSM2", QString::number(slot), "33", codeOnly},
        {"no library", QJsonValue(QJsonValue::Undefined), QString::number(slot), "33", codeOnly},
        {"slot without token", "softhsm2", "987654", "33", codeOnly},
        {"token without certificates", "softhsm2", QString::number(emptySlot), "23", codeOnly},
    };
    for (const auto &c : cases) {
        QJsonObject extra{{"jobUUID", "job-F"}, {"slotId", c.slotId}};
        // An undefined library stands for a request that lacks the member altogether.
        if (!c.library.isUndefined())
            extra.insert("library", c.library);
        const ReplyItem reply = single(dispatch(commandRequest("listSignerCertificatesAsJSON", extra)));
        EXPECT_EQ(reply.value("responseCode"), c.code) << c.what;
        EXPECT_EQ(reply.keys(), c.keys) << c.what;
        if (QString(c.code) == "30") {
            EXPECT_EQ(reply.value("errorMessage"), "invalid slot id");
        }
    }
}

// Runs the same data through both forms. The attached signature is verified with no content
// supplied, so openssl must find it inside; the detached one is given DATA from outside.
TEST_F(CommandsOnToken, CadesAttachedAndDetachedVerifyWithOpenssl)
{
    // Declared before the first dispatch, so that the searches at the end cover every signature
    // made in this test.
    PcscLogCapture log;
    for (const bool attached : {true, false}) {
        SCOPED_TRACE(attached ? "attached" : "detached");
        const std::string reply = dispatch(commandRequest("signCAdES_BES", signing(DATA, {{"isAttached", attached}})));
        const ReplyItem item = single(reply);
        EXPECT_EQ(item.keys(),
                  (QStringList{"responseCode", "transactionUUID", "jobUUID", "signedMime", "nonce", "signature"}));
        EXPECT_EQ(item.value("responseCode"), "0");
        EXPECT_EQ(item.value("signedMime"), item.value("signature"));
        std::string output;
        QByteArray content;
        EXPECT_TRUE(cmsVerifies(item.decoded("signature"), attached ? nullptr : &DATA, &output, &content)) << output;
        // Holds for both forms: the verified content is DATA whether it came from the signature or
        // was handed in.
        EXPECT_EQ(content, DATA);
        // Searches the raw reply text, so the PIN would be found under whatever member it stood.
        EXPECT_EQ(reply.find(PIN), std::string::npos);
    }
    // "isAttached" as a string is not the JSON true: detached.
    const ReplyItem stringFlag = single(dispatch(commandRequest(
        "signCAdES_BES", signing(DATA, {{"isAttached", "true"}, {"jobUUID", ""}}))));
    // The empty "jobUUID" of the request is left out of the reply and not returned as an empty
    // value.
    EXPECT_EQ(stringFlag.keys(), (QStringList{"responseCode", "transactionUUID", "signedMime", "nonce", "signature"}));
    std::string output;
    // Both checks are needed: failure without the content shows that it is not embedded, and
    // success with DATA shows that the signature itself is good.
    EXPECT_FALSE(cmsVerifies(stringFlag.decoded("signature"), nullptr, &output)) << "content is inside";
    EXPECT_TRUE(cmsVerifies(stringFlag.decoded("signature"), &DATA, &output)) << output;

    EXPECT_EQ(log.countContaining(PIN), 0) << "the PIN reached the log";
    EXPECT_TRUE(log.has("KXSigner : Completed signCadesBesAsJSON"));
}

TEST_F(CommandsOnToken, CadesCarriesTheRequestedTimeAndPolicy)
{
    // Object identifiers are sent as arrays of their numbers, so the first one must appear in the
    // dump as 2.16.792.1.61.0.1.5070.3.1.1.
    const QJsonObject policy{{"policyOID", QJsonArray{2, 16, 792, 1, 61, 0, 1, 5070, 3, 1, 1}},
                             {"policyDigestAlgorithmOID", QJsonArray{2, 16, 840, 1, 101, 3, 4, 2, 1}},
                             {"policyDigestHex", QString::fromLatin1(sha256("policy").toHex())},
                             {"profileDocumentLink", "http://policy.example.test/p.pdf"}};
    const ReplyItem item = single(dispatch(commandRequest(
        "signCAdES_BES", signing(DATA, {{"addSigningTime", true},
                                        {"signingTime", "05/03/2024 14:07:09"},
                                        {"addSignaturePolicy", true},
                                        {"signaturePolicy", policy}}))));
    ASSERT_EQ(item.value("responseCode"), "0");
    const QByteArray der = item.decoded("signature");
    std::string output;
    EXPECT_TRUE(cmsVerifies(der, &DATA, &output)) << output;
    const std::string dump = asn1Dump(der);
    // The requested time is read day first: 05/03/2024 14:07:09 becomes 240305140709Z, the 5th of
    // March, with the hour unchanged.
    EXPECT_NE(dump.find(":240305140709Z"), std::string::npos) << dump;
    EXPECT_NE(dump.find(":2.16.792.1.61.0.1.5070.3.1.1"), std::string::npos) << dump;
    EXPECT_NE(dump.find("http://policy.example.test/p.pdf"), std::string::npos) << dump;

    // The flag off: the policy object is not read at all.
    const ReplyItem without = single(dispatch(commandRequest(
        "signCAdES_BES", signing(DATA, {{"addSignaturePolicy", "true"}, {"signaturePolicy", policy}}))));
    // The string "true" counts as off here, just as it does for "isAttached". Signing still
    // succeeds, and the policy's identifier must be missing from the dump.
    ASSERT_EQ(without.value("responseCode"), "0");
    EXPECT_EQ(asn1Dump(without.decoded("signature")).find("2.16.792.1.61.0.1.5070.3.1.1"), std::string::npos);
}

TEST_F(CommandsOnToken, CadesOverADigestVerifiesAgainstTheData)
{
    const ReplyItem item = single(dispatch(commandRequest(
        "signCAdES_BES_Digest", signing(sha256(DATA), {{"isAttached", true}}))));
    ASSERT_EQ(item.value("responseCode"), "0");
    EXPECT_EQ(item.keys(),
              (QStringList{"responseCode", "transactionUUID", "jobUUID", "signedMime", "nonce", "signature"}));
    std::string output;
    // The command receives only the digest, so openssl has to be given the data for the check even
    // though the request asks for an attached signature.
    EXPECT_TRUE(cmsVerifies(item.decoded("signature"), &DATA, &output)) << output;
    const QByteArray other = "other data";
    EXPECT_FALSE(cmsVerifies(item.decoded("signature"), &other, &output));

    // Lengths of 48, 0 and 31 bytes: anything but the 32 bytes of a SHA-256 digest is refused,
    // even one byte short.
    for (const QByteArray &digest : {QCryptographicHash::hash(DATA, QCryptographicHash::Sha384), QByteArray(),
                                     sha256(DATA).left(31)}) {
        const ReplyItem refused = single(dispatch(commandRequest("signCAdES_BES_Digest", signing(digest))));
        EXPECT_EQ(refused.value("responseCode"), "41") << digest.size();
        EXPECT_EQ(refused.keys(), (QStringList{"responseCode", "nonce", "jobUUID", "transactionUUID"}));
    }
}

TEST_F(CommandsOnToken, Pkcs1SignsTheSha256DigestInfoOfASha256Digest)
{
    const QByteArray digest = sha256(DATA);
    const ReplyItem item = single(dispatch(commandRequest("signPKCS1Padding1.5", signing(digest))));
    EXPECT_EQ(item.keys(), (QStringList{"responseCode", "transactionUUID", "jobUUID", "nonce", "signature"}));
    ASSERT_EQ(item.value("responseCode"), "0");
    writeFile(files.file("sig.bin"), item.decoded("signature"));
    std::string output;
    // verifyrecover applies the public key, strips the PKCS #1 padding and writes out the bytes
    // that were signed. It must succeed before recovered.bin is read.
    ASSERT_EQ(runCommand("openssl pkeyutl -verifyrecover -certin -inkey " + shellQuote(signer.certificatePath) +
                             " -in " + shellQuote(files.file("sig.bin")) + " -out " +
                             shellQuote(files.file("recovered.bin")),
                         &output),
              0)
        << output;
    // The signed block is the DigestInfo prefix followed by the digest as it was sent; a digest
    // hashed a second time would differ here.
    EXPECT_EQ(readFile(files.file("recovered.bin")).toHex(), (SHA256_DIGEST_INFO_PREFIX + digest).toHex());

    // Digests of other lengths: 41, nothing signed.
    for (const QByteArray &other : {QByteArray(20, '\x5a'), QByteArray(48, '\x5a'), QByteArray()}) {
        const ReplyItem refused = single(dispatch(commandRequest("signPKCS1Padding1.5", signing(other))));
        EXPECT_EQ(refused.value("responseCode"), "41") << other.size();
        // The member must be absent, not merely empty.
        EXPECT_FALSE(refused.keys().contains("signature"));
    }
    // The usual check of a SHA-256 signature.
    writeFile(files.file("digest.bin"), digest);
    // Here openssl builds the DigestInfo itself from the digest and the named algorithm. sig.bin
    // still holds the first signature, because the refused replies are never written to it.
    EXPECT_EQ(runCommand("openssl pkeyutl -verify -certin -inkey " + shellQuote(signer.certificatePath) +
                             " -pkeyopt digest:sha256 -in " + shellQuote(files.file("digest.bin")) + " -sigfile " +
                             shellQuote(files.file("sig.bin")),
                         &output),
              0)
        << output;
}

TEST_F(CommandsOnToken, XadesEnvelopingAndEnvelopedVerifyWithXmlsec)
{
    const ReplyItem enveloping = single(dispatch(commandRequest("signXaDES_BES_Enveloping", signing(DATA))));
    EXPECT_EQ(enveloping.keys(), (QStringList{"responseCode", "transactionUUID", "jobUUID", "nonce", "signature"}));
    ASSERT_EQ(enveloping.value("responseCode"), "0");
    std::string output;
    EXPECT_TRUE(xmlsecVerifies(files, enveloping.decoded("signature"), hsm.caCertificatePath(), "", &output)) << output;
    // The enveloping form carries the data inside the signature as one unbroken run of Base64.
    EXPECT_TRUE(enveloping.decoded("signature").contains(DATA.toBase64()));

    // Base64 broken across lines decodes to the same document.
    QString wrapped = QString::fromLatin1(INVOICE.toBase64());
    // The second position counts the two characters just inserted, so the blank falls after
    // character 48 of the original text.
    wrapped.insert(20, "\r\n").insert(50, " ");
    const ReplyItem enveloped = single(dispatch(commandRequest(
        "signXaDES_BES_Enveloped",
        signing(INVOICE, {{"dataBase64", wrapped}, {"signatureNodeXPath", "/*"}, {"signerClaimedRole", "Yetkili"}}))));
    ASSERT_EQ(enveloped.value("responseCode"), "0");
    const QByteArray signedXml = enveloped.decoded("signature");
    EXPECT_TRUE(xmlsecVerifies(files, signedXml, hsm.caCertificatePath(), "", &output)) << output;
    // The element must come through signing character for character.
    EXPECT_TRUE(signedXml.contains("<inv:Number>2024/0042</inv:Number>"));
    EXPECT_TRUE(signedXml.contains("Yetkili"));
}

// Failures below the signing commands reach the dispatcher's error reply with their code.
TEST_F(CommandsOnToken, SigningFailuresReachTheErrorReply)
{
    const QString expiredSerial = QString::fromStdString(expired.serialDecimal);
    const struct {
        const char *what;
        // Members that replace those of a valid request, so each case differs from a working one
        // in a single value.
        QJsonObject extra;
        const char *code;
    } cases[] = {
        {"wrong PIN", {{"pincode", "0000-wrong"}}, "27"},
        {"expired certificate", {{"certSerialNumber", expiredSerial}}, "23"},
        {"unknown serial", {{"certSerialNumber", "424242"}}, "516"},
        {"library without module", {{"library", "no-such-library"}}, "516"},
        {"capitalised library", {{"library", "SOFTHSM2"}}, "516"},
    };
    // Enveloped signing is not in the list because its data must be XML; its own codes are checked
    // after the loop.
    const char *actions[] = {"signPKCS1Padding1.5", "signCAdES_BES", "signCAdES_BES_Digest",
                             "signXaDES_BES_Enveloping"};
    for (const auto &c : cases) {
        for (const char *action : actions) {
            // The data is a real 32-byte digest, so the two commands that take a digest do not
            // stop at 41 before they reach the failure under test.
            const ReplyItem reply = single(dispatch(commandRequest(action, signing(sha256(DATA), c.extra))));
            EXPECT_EQ(reply.value("responseCode"), c.code) << c.what << " / " << action;
            EXPECT_EQ(reply.keys(), (QStringList{"responseCode", "nonce", "jobUUID", "transactionUUID"}));
        }
    }
    // Not XML: the enveloped builder's 51.
    const ReplyItem notXml = single(dispatch(commandRequest("signXaDES_BES_Enveloped", signing("<a><b></a>"))));
    // The tags do not match, so parsing fails before a place for the signature is looked for.
    EXPECT_EQ(notXml.value("responseCode"), "51");
    const ReplyItem noNode = single(dispatch(commandRequest(
        "signXaDES_BES_Enveloped", signing(INVOICE, {{"signatureNodeXPath", "/nothing/here"}}))));
    // The document is well formed here, but the path selects no node, which has a code of its own.
    EXPECT_EQ(noNode.value("responseCode"), "52");
}

} // namespace
