// The native-messaging host with a SoftHSM2 token (library "softhsm2" of the test
// configuration): listing and signatures through the pipes, checked with openssl and xmlsec1,
// and token failures reaching the host's error reply.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdlib>
#include <memory>

#include "host-process.h"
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

namespace {

// A signed XAdES document with what each signature makes anew taken out: the generated Id
// values (numbered by first appearance), ds:SignedInfo, ds:SignatureValue and the signing time.
QString withoutFreshParts(QString xml)
{
    const QRegularExpression id("(Signature-Id|Signed-Properties-Id|Reference-Id|Signature-Value-Id|Object-Id|"
                                "Signature-Object-Id)-[0-9A-Fa-f-]{36}");
    QStringList seen;
    QString out;
    int from = 0;
    for (auto it = id.globalMatch(xml); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (!seen.contains(match.captured()))
            seen << match.captured();
        out += xml.mid(from, match.capturedStart() - from) + "Id-" + QString::number(seen.indexOf(match.captured()));
        from = match.capturedEnd();
    }
    out += xml.mid(from);
    const auto dotAll = QRegularExpression::DotMatchesEverythingOption;
    out.replace(QRegularExpression("<ds:SignedInfo[ >].*?</ds:SignedInfo>", dotAll), "<ds:SignedInfo/>");
    out.replace(QRegularExpression("<ds:SignatureValue[ >].*?</ds:SignatureValue>", dotAll), "<ds:SignatureValue/>");
    out.replace(QRegularExpression("<xades:SigningTime>.*?</xades:SigningTime>", dotAll), "<xades:SigningTime/>");
    return out;
}

// The reply with its nonce out; for XAdES the document in the signature without its fresh parts.
QJsonObject comparable(const std::string &reply, bool xades)
{
    const QJsonArray array = QJsonDocument::fromJson(QByteArray::fromStdString(reply)).array();
    EXPECT_EQ(array.size(), 1) << reply.substr(0, 300);
    QJsonObject object = array.isEmpty() ? QJsonObject() : array[0].toObject();
    EXPECT_EQ(object.value("nonce").toString().size(), 141);
    object.remove("nonce");
    if (xades)
        object["signature"] = withoutFreshParts(QString::fromUtf8(decodedSignature(object)));
    return object;
}

std::string askText(HostProcess &host, const std::string &message)
{
    host.sendMessage(message);
    return host.readReply().value_or(std::string());
}

} // namespace

// Every signing reply is the same whichever form the message takes (the plain {"task":"..."}
// and one that has to be parsed) and, with TOLVANE_OTHER_HOST naming another build of the host,
// the same as that build's: CAdES and PKCS#1 replies but their nonce (the signing time given),
// XAdES documents outside their fresh Ids, signed info, signature value and signing time.
TEST_F(HostOnToken, RepliesAreTheSameThroughEitherMessageFormAndAcrossBuilds)
{
    const QJsonObject time{{"addSigningTime", true}, {"signingTime", "05/03/2024 10:00:00"}};
    QJsonObject attached = time, detached = time, enveloped = time;
    attached.insert("isAttached", true);
    detached.insert("isAttached", false);
    enveloped.insert("signatureNodeXPath", "/*");
    const struct {
        const char *what;
        QJsonObject request;
        bool xades;
    } cases[] = {
        {"CAdES attached", signing("signCAdES_BES", DATA, attached), false},
        {"CAdES detached", signing("signCAdES_BES", DATA, detached), false},
        {"CAdES of a digest",
         signing("signCAdES_BES_Digest", QCryptographicHash::hash(DATA, QCryptographicHash::Sha256), time), false},
        {"PKCS#1", signing("signPKCS1Padding1.5", QCryptographicHash::hash(DATA, QCryptographicHash::Sha256)), false},
        {"XAdES enveloping", signing("signXaDES_BES_Enveloping", INVOICE, time), true},
        {"XAdES enveloped", signing("signXaDES_BES_Enveloped", INVOICE, enveloped), true},
    };
    const char *other = std::getenv("TOLVANE_OTHER_HOST");
    HostProcess host;
    std::unique_ptr<HostProcess> otherHost;
    if (other && *other)
        otherHost = std::make_unique<HostProcess>(HostProcess::Options{other, {}, {}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string plain = taskMessage(c.request);
        ASSERT_EQ(plain.rfind("{\"task\":\"", 0), 0u);
        const std::string parsed = "{ \"origin\": \"chrome-extension://test\"," + plain.substr(1);
        const QJsonObject reply = comparable(askText(host, plain), c.xades);
        EXPECT_EQ(reply.value("responseCode").toString(), "0");
        EXPECT_EQ(reply, comparable(askText(host, parsed), c.xades));
        if (c.xades) {
            EXPECT_TRUE(reply.value("signature").toString().contains("<xades:SigningTime/>"));
        }
        if (otherHost) {
            EXPECT_EQ(reply, comparable(askText(*otherHost, plain), c.xades)) << "against " << other;
        }
    }
}
