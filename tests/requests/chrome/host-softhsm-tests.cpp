// The native-messaging host with a SoftHSM2 token (library "softhsm2" of the test
// configuration): listing and signatures through the pipes, checked with openssl and xmlsec1,
// token failures reaching the host's error reply, and the replies kept as references.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>
#include <vector>

#include "host-process.h"
#include "reference-replies.h"
#include "softhsm-requests.h"
#include "xades-test-support.h"

using namespace tolvane::test;

namespace {

const QByteArray DATA = "Tarayicidan imzalanacak belge \xc3\xa7\xc4\x9f\n";
const QByteArray INVOICE = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<inv:Invoice xmlns:inv=\"urn:example:invoice\">\n"
                           "    <inv:Number>2024/0042</inv:Number>\n"
                           "</inv:Invoice>\n";

class HostOnToken : public ::testing::Test {
protected:
    void SetUp() override
    {
        hsm.createStandardTokens();
        slot = softHsmSlotOfToken(hsm.firstToken().label);
        ASSERT_GE(slot, 0);
    }

    QJsonObject signing(const char *action, const QByteArray &data, const QJsonObject &extra = {}) const
    {
        return softHsmSigningRequest(hsm, slot, action, data, "job-H", extra);
    }

    // The one reply object of a successful command, its envelope checked.
    QJsonObject success(HostProcess &host, const QJsonObject &request)
    {
        const QJsonArray reply = host.ask(request);
        EXPECT_EQ(reply.size(), 1);
        const QJsonObject object = reply.isEmpty() ? QJsonObject() : reply[0].toObject();
        EXPECT_EQ(object.value("responseCode").toString(), "0") << QJsonDocument(object).toJson().toStdString();
        EXPECT_EQ(object.value("transactionUUID"), request.value("transactionUUID"));
        EXPECT_EQ(object.value("jobUUID").toString(), "job-H");
        return object;
    }

    bool cmsVerifies(const QByteArray &der, const QByteArray *detachedContent, std::string *output,
                     QByteArray *content = nullptr)
    {
        return tolvane::test::cmsVerifies(files, der, detachedContent, hsm.caCertificatePath(), output, content);
    }

    SoftHsmFixture hsm;
    TempDir files;
    int slot = -1;
};

QByteArray decodedSignature(const QJsonObject &reply)
{
    return QByteArray::fromBase64(reply.value("signature").toString().toLatin1());
}

} // namespace

TEST_F(HostOnToken, ListsCertificatesAndSignsCadesAndXadesThatVerify)
{
    HostProcess host;

    const QJsonArray listing = host.ask(QJsonObject{{"action", "listSignerCertificatesAsJSON"},
                                                    {"transactionUUID", "tx-list"},
                                                    {"library", "softhsm2"},
                                                    {"slotId", QString::number(slot)}});
    ASSERT_EQ(listing.size(), 2);
    QStringList listed;
    for (const QJsonValue &item : listing) {
        EXPECT_EQ(item.toObject().value("responseCode").toString(), "0");
        EXPECT_EQ(item.toObject().value("transactionUUID").toString(), "tx-list");
        listed << item.toObject().value("certificateHex").toString();
    }
    EXPECT_TRUE(listed.contains(QString::fromLatin1(hsm.signerCertificate().der.toHex())));
    EXPECT_TRUE(listed.contains(QString::fromLatin1(hsm.expiredCertificate().der.toHex())));

    std::string output;
    const QJsonObject attached = success(host, signing("signCAdES_BES", DATA, {{"isAttached", true}}));
    QByteArray content;
    EXPECT_TRUE(cmsVerifies(decodedSignature(attached), nullptr, &output, &content)) << output;
    EXPECT_EQ(content, DATA);

    const QJsonObject detached = success(host, signing("signCAdES_BES", DATA, {{"isAttached", false}}));
    EXPECT_TRUE(cmsVerifies(decodedSignature(detached), &DATA, &output)) << output;

    const QByteArray digest = QCryptographicHash::hash(DATA, QCryptographicHash::Sha256);
    const QJsonObject overDigest = success(host, signing("signCAdES_BES_Digest", digest));
    EXPECT_TRUE(cmsVerifies(decodedSignature(overDigest), &DATA, &output)) << output;

    const QJsonObject enveloping = success(host, signing("signXaDES_BES_Enveloping", DATA));
    EXPECT_TRUE(xmlsecVerifies(files, decodedSignature(enveloping), hsm.caCertificatePath(), "", &output)) << output;

    const QJsonObject enveloped =
        success(host, signing("signXaDES_BES_Enveloped", INVOICE, {{"signatureNodeXPath", "/*"}}));
    const QByteArray signedInvoice = decodedSignature(enveloped);
    EXPECT_TRUE(xmlsecVerifies(files, signedInvoice, hsm.caCertificatePath(), "", &output)) << output;
    EXPECT_TRUE(signedInvoice.contains("<inv:Number>2024/0042</inv:Number>"));

    // The PIN went through the pipe in every request; it never reaches the host's log.
    host.finish();
    EXPECT_EQ(host.log().find(hsm.firstToken().userPin + "\n"), std::string::npos);
    EXPECT_EQ(host.log().find("pincode"), std::string::npos);
}

TEST_F(HostOnToken, TokenFailuresReachTheErrorReply)
{
    const struct {
        const char *what;
        QJsonObject extra;
        const char *code;
    } cases[] = {
        {"wrong PIN", {{"pincode", "0000"}}, "27"},
        {"expired certificate", {{"certSerialNumber", QString::fromStdString(hsm.expiredCertificate().serialDecimal)}},
         "23"},
        {"no such certificate", {{"certSerialNumber", "1"}}, "516"},
        {"library not in the configuration", {{"library", "no-such-library"}}, "516"},
    };
    HostProcess host;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QJsonObject request = signing("signCAdES_BES", DATA, c.extra);
        host.sendMessage(taskMessage(request));
        const std::optional<std::string> reply = host.readReply();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(isErrorReply(*reply, c.code, "job-H", "tx-signCAdES_BES"));
    }
}

// "dataBase64" is signed as the page meant it or not at all: text that is no Base64 is refused
// with 12 before the token is used, with one record of why and none of the text.
TEST_F(HostOnToken, DataBase64IsReadExactlyOrRefused)
{
    HostProcess host;
    int refusals = 0;
    for (const DataBase64Case &c : dataBase64Cases(hsm, slot, "job-H")) {
        SCOPED_TRACE(c.what);
        if (c.code != "0") {
            ++refusals;
            host.sendMessage(taskMessage(c.request));
            const std::optional<std::string> reply = host.readReply();
            ASSERT_TRUE(reply);
            EXPECT_TRUE(isErrorReply(*reply, c.code, "job-H", c.request.value("transactionUUID").toString().toStdString()));
            continue;
        }
        const QJsonObject reply = success(host, c.request);
        std::string output;
        QByteArray content;
        if (!c.content.isEmpty()) {
            EXPECT_TRUE(cmsVerifies(decodedSignature(reply), nullptr, &output, &content)) << output;
            EXPECT_EQ(content, c.content);
        }
    }
    host.finish();
    const QByteArray log = QByteArray::fromStdString(host.log());
    EXPECT_EQ(countOf(log, "Exception caught - Error code: dataBase64 is no Base64 text: "), refusals);
    EXPECT_EQ(log.indexOf("+/++IFNh"), -1);
    EXPECT_EQ(log.indexOf("-_--IFNh"), -1);
}

TEST_F(HostOnToken, ASerialLongerThanAnyFindsNoCertificate)
{
    HostProcess host;
    for (const RequestCase &c : longSerialCases(hsm, slot, "job-H")) {
        SCOPED_TRACE(c.what);
        host.sendMessage(taskMessage(c.request));
        const std::optional<std::string> reply = host.readReply();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(isErrorReply(*reply, c.code, "job-H", c.request.value("transactionUUID").toString().toStdString()));
    }
}

// A library named with a NUL inside is no library of the configuration, not the name before the NUL.
TEST_F(HostOnToken, ALibraryIsLookedUpByItsWholeName)
{
    HostProcess host;
    for (const RequestCase &c : unknownLibraryCases(hsm, slot, "job-H")) {
        SCOPED_TRACE(c.what);
        const QJsonArray reply = host.ask(c.request);
        ASSERT_FALSE(reply.isEmpty());
        EXPECT_EQ(reply[0].toObject().value("responseCode").toString().toStdString(), c.code);
    }
}

// A role with Turkish letters is signed exactly as the page had it. The same role sent in Latin-1
// would have been signed with replacement characters for the letters: it signs nothing.
TEST_F(HostOnToken, ARoleIsSignedAsSentOrNotAtAll)
{
    HostProcess host;
    const QString role = QStringLiteral("M\u00fcd\u00fcr Yard\u0131mc\u0131s\u0131");
    const QJsonObject request = signing("signXaDES_BES_Enveloping", DATA, {{"signerClaimedRole", role}});
    const QByteArray signedXml = decodedSignature(success(host, request));
    std::string output;
    EXPECT_TRUE(xmlsecVerifies(files, signedXml, hsm.caCertificatePath(), "", &output)) << output;
    EXPECT_EQ(elementText(signedXml, "xades:ClaimedRole"), "M\xc3\xbc" "d\xc3\xbcr Yard\xc4\xb1mc\xc4\xb1s\xc4\xb1");

    host.sendMessage(taskMessage(requestTextWithRawValue(request, "signerClaimedRole", "M\xfc" "d\xfc" "r").toStdString()));
    const std::optional<std::string> reply = host.readReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(isErrorReply(*reply, "43", "", ""));
    host.finish();
    EXPECT_EQ(countOf(QByteArray::fromStdString(host.log()), "TolvaneBEs : Action : signXaDES_BES_Enveloping\n"), 1)
        << "a request that is not UTF-8 ran the command";
}

TEST_F(HostOnToken, DescriptorsStayTheSameAcrossModuleLoads)
{
    HostProcess host;
    const QJsonObject listing{{"action", "listSignerCertificatesAsJSON"},
                              {"transactionUUID", "tx"},
                              {"library", "softhsm2"},
                              {"slotId", QString::number(slot)}};
    ASSERT_EQ(host.ask(listing).size(), 2);
    host.waitUntilIdle();
    const int descriptors = host.openDescriptors();
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(host.ask(listing).size(), 2);
        ASSERT_FALSE(success(host, signing("signCAdES_BES", DATA)).value("signature").toString().isEmpty());
    }
    host.waitUntilIdle();
    EXPECT_EQ(host.openDescriptors(), descriptors);
}

// Every reply to the fixed requests, sent in either form a message takes (the plain
// {"task":"..."} and one that has to be parsed), byte for byte as kept in reference-replies/.
// Each form goes to a host of its own: the XAdES Ids are counted from the program's start.
// After an intended change of a reply, write the references anew by hand with
//   TOLVANE_WRITE_REFERENCE_REPLIES=1 ctest --test-dir build/main -R RepliesMatchTheReferences
// (all four: host and service, token and card rig), then run them again without the variable,
// read the difference, check the signatures in the files with openssl cms and xmlsec1 and
// commit the files with the change.
TEST(HostReferenceReplies, RepliesMatchTheReferencesThroughEitherMessageForm)
{
    ReferenceToken token;
    ASSERT_GE(token.slot(), 0);
    const std::vector<ReferenceCase> cases = tokenReferenceCases(token.slot());
    const struct {
        const char *what;
        std::string (*message)(const QJsonObject &);
    } forms[] = {
        {"plain", [](const QJsonObject &request) { return taskMessage(request); }},
        {"parsed",
         [](const QJsonObject &request) {
             return "{ \"origin\": \"chrome-extension://test\"," + taskMessage(request).substr(1);
         }},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.what);
        HostProcess host(HostProcess::Options{{}, {}, referenceEnvironment()});
        for (const ReferenceCase &c : cases) {
            SCOPED_TRACE(c.name);
            host.sendMessage(form.message(c.request));
            const std::optional<std::string> reply = host.readReply();
            ASSERT_TRUE(reply);
            EXPECT_TRUE(matchesReference(c, "host", maskedSlot(*reply, token.slot())));
        }
    }
}

// The signatures kept in the references verify with openssl and xmlsec1 against the reference
// CA: a reference written anew is checked by a party other than our own code.
TEST(HostReferenceReplies, SignaturesInTheReferencesVerify)
{
    enum Kind { CmsAttached, CmsDetached, Xades, RawSha256 };
    const struct {
        const char *file;
        Kind kind;
        QByteArray content;
    } cases[] = {
        {"signCAdES_BES-attached", CmsAttached, referenceDocument()},
        {"signCAdES_BES-detached", CmsDetached, referenceDocument()},
        {"signCAdES_BES_Digest", CmsDetached, referenceDocument()},
        {"card-signCAdES_BES", CmsAttached, referenceCardDocument()},
        {"signXaDES_BES_Enveloping", Xades, {}},
        {"signXaDES_BES_Enveloped", Xades, referenceInvoice()},
        {"signPKCS1Padding1.5", RawSha256, referenceDocument()},
        {"card-sign_with_TCKK_Certificate", RawSha256, referenceCardDocument()},
        {"card-sign_RSA_with_TCKK_Certificate", RawSha256, referenceCardDocument()},
        {"card-signRSA_PSS", RawSha256, referenceCardDocument()},
    };
    TempDir files;
    ASSERT_EQ(runCommand("openssl x509 -pubkey -noout -in " + shellQuote(referenceSignerCertificate()) + " -out " +
                         shellQuote(files.file("public.pem"))),
              0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const QJsonArray reply = parseReply(
            readFile(sourcePath(std::string("tests/requests/chrome/reference-replies/") + c.file + ".json")).toStdString());
        ASSERT_EQ(reply.size(), 1);
        ASSERT_EQ(reply[0].toObject().value("responseCode").toString(), "0");
        const QByteArray signature = decodedSignature(reply[0].toObject());
        std::string output;
        QByteArray content;
        switch (c.kind) {
        case CmsAttached:
            EXPECT_TRUE(cmsVerifies(files, signature, nullptr, referenceCaCertificate(), &output, &content)) << output;
            EXPECT_EQ(content, c.content);
            break;
        case CmsDetached:
            EXPECT_TRUE(cmsVerifies(files, signature, &c.content, referenceCaCertificate(), &output)) << output;
            break;
        case Xades:
            EXPECT_TRUE(xmlsecVerifies(files, signature, referenceCaCertificate(), "", &output)) << output;
            if (!c.content.isEmpty()) {
                EXPECT_TRUE(signature.contains("<inv:Number>2024/0042</inv:Number>"));
            }
            break;
        case RawSha256:
            EXPECT_TRUE(opensslDgstVerifies(files.file("public.pem"), "-sha256", c.content, signature));
            break;
        }
    }
}

// Every request key with a rule, in every bad form: its code from the host, the wrong PIN each
// went with never tried (the token records no failed login); one good form of each signs.
TEST_F(HostOnToken, EveryRequestKeyIsReadByItsRuleBeforeTheToken)
{
    const HsmCertificate negative = addNegativeSerialCertificate(hsm, hsm.firstToken().label, QByteArray("\x09", 1));
    HostProcess host;
    const QJsonObject listing{{"action", "listSignerCertificatesAsJSON"}, {"transactionUUID", "tx-list"},
                              {"library", "softhsm2"}, {"slotId", QString::number(slot)}};
    const std::string listedNegative = listedSerialOf(host.ask(listing), negative);
    EXPECT_EQ(listedNegative, negative.serialDecimal);

    const std::vector<KeyCase> cases = requestKeyCases(hsm, slot, "job-H", listedNegative);
    for (const bool good : {false, true}) {
        for (const KeyCase &c : cases) {
            if ((c.code == "0") != good)
                continue;
            SCOPED_TRACE(c.what);
            const QJsonArray reply = host.ask(c.request);
            ASSERT_FALSE(reply.isEmpty());
            EXPECT_EQ(reply[0].toObject().value("responseCode").toString().toStdString(), c.code);
            EXPECT_EQ(reply[0].toObject().value("jobUUID").toString(), "job-H");
        }
        if (!good) {
            EXPECT_FALSE(hsm.pinCountLow(hsm.firstToken().label));
        }
    }
    host.finish();
    EXPECT_EQ(host.log().find("0000-wrong"), std::string::npos);
}
