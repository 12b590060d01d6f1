// The service with a SoftHSM2 token (library "softhsm2" of the test configuration): certificate
// listing and CAdES and XAdES signatures asked over HTTPS, checked with openssl and xmlsec1; a
// request's text signed exactly as sent, or not at all.

#include <gtest/gtest.h>

#include <memory>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "service-process.h"
#include "softhsm-requests.h"
#include "xades-test-support.h"
#include "verifiers.h"

using namespace tolvane::test;

namespace {

const QByteArray DATA = "Sayfadan imzalanacak belge \xc3\xa7\xc4\x9f\n";
const QByteArray INVOICE = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<inv:Invoice xmlns:inv=\"urn:example:invoice\">\n"
                           "    <inv:Number>2024/0042</inv:Number>\n"
                           "</inv:Invoice>\n";

QByteArray decodedSignature(const QJsonArray &reply)
{
    EXPECT_EQ(reply.size(), 1);
    const QJsonObject object = reply.isEmpty() ? QJsonObject() : reply[0].toObject();
    EXPECT_EQ(object.value("responseCode").toString(), "0") << QJsonDocument(object).toJson().toStdString();
    EXPECT_EQ(object.value("jobUUID").toString(), "job-S");
    return QByteArray::fromBase64(object.value("signature").toString().toLatin1());
}

// A token and the service that reaches it (the service inherits SOFTHSM2_CONF).
class ServiceOnToken : public ::testing::Test {
protected:
    void SetUp() override
    {
        hsm.createStandardTokens();
        slot = softHsmSlotOfToken(hsm.firstToken().label);
        ASSERT_GE(slot, 0);
        service = std::make_unique<ServiceProcess>();
        ASSERT_TRUE(service->waitUntilServing()) << service->standardOutput();
    }

    SoftHsmFixture hsm;
    int slot = -1;
    std::unique_ptr<ServiceProcess> service;
};

} // namespace

TEST_F(ServiceOnToken, ListsCertificatesAndSignsCadesAndXadesThatVerify)
{

    const QJsonArray listing = askService(*service, QJsonObject{{"action", "listSignerCertificatesAsJSON"},
                                                               {"transactionUUID", "tx-list"},
                                                               {"library", "softhsm2"},
                                                               {"slotId", QString::number(slot)}});
    QStringList listed;
    for (const QJsonValue &item : listing) {
        EXPECT_EQ(item.toObject().value("responseCode").toString(), "0");
        listed << item.toObject().value("certificateHex").toString();
    }
    EXPECT_TRUE(listed.contains(QString::fromLatin1(hsm.signerCertificate().der.toHex()))) << listed.join(",").toStdString();

    const auto signing = [&](const char *action, const QByteArray &data, const QJsonObject &extra) {
        return askService(*service, softHsmSigningRequest(hsm, slot, action, data, "job-S", extra));
    };

    TempDir files;
    std::string output;
    QByteArray content;
    EXPECT_TRUE(cmsVerifies(files, decodedSignature(signing("signCAdES_BES", DATA, {{"isAttached", true}})), nullptr,
                            hsm.caCertificatePath(), &output, &content))
        << output;
    EXPECT_EQ(content, DATA);
    EXPECT_TRUE(cmsVerifies(files, decodedSignature(signing("signCAdES_BES", DATA, {{"isAttached", false}})), &DATA,
                            hsm.caCertificatePath(), &output))
        << output;
    const QByteArray enveloped = decodedSignature(signing("signXaDES_BES_Enveloped", INVOICE, {{"signatureNodeXPath", "/*"}}));
    EXPECT_TRUE(xmlsecVerifies(files, enveloped, hsm.caCertificatePath(), "", &output)) << output;
    EXPECT_TRUE(enveloped.contains("<inv:Number>2024/0042</inv:Number>"));
    EXPECT_TRUE(xmlsecVerifies(files, decodedSignature(signing("signXaDES_BES_Enveloping", DATA, {})),
                               hsm.caCertificatePath(), "", &output))
        << output;

    // The PIN went over HTTPS in every signing request and never reaches the service's log.
    EXPECT_EQ(service->log().find("pincode"), std::string::npos);
    EXPECT_EQ(service->log().find("=" + hsm.firstToken().userPin + "&"), std::string::npos);
}

// A role with Turkish letters is signed exactly as the page had it. The same role sent in Latin-1
// would have been signed with replacement characters for the letters: it signs nothing.
TEST_F(ServiceOnToken, ARoleIsSignedAsSentOrNotAtAll)
{

    const QString role = QStringLiteral("M\u00fcd\u00fcr Yard\u0131mc\u0131s\u0131");
    const QJsonObject request = softHsmSigningRequest(hsm, slot, "signXaDES_BES_Enveloping", DATA, "job-S",
                                                      {{"signerClaimedRole", role}});
    const QByteArray signedXml = decodedSignature(askService(*service, request));
    TempDir files;
    std::string output;
    EXPECT_TRUE(xmlsecVerifies(files, signedXml, hsm.caCertificatePath(), "", &output)) << output;
    EXPECT_EQ(elementText(signedXml, "xades:ClaimedRole"), "M\xc3\xbc" "d\xc3\xbcr Yard\xc4\xb1mc\xc4\xb1s\xc4\xb1");

    std::string body;
    ASSERT_EQ(curlService(*service,
                          shellQuote(jsonpUrl("cb", requestTextWithRawValue(request, "signerClaimedRole",
                                                                            "M\xfc" "d\xfc" "r"))),
                          &body),
              0);
    EXPECT_EQ(body, "cb([{\"responseCode\":\"12\"}])");
    EXPECT_EQ(countOf(QByteArray::fromStdString(service->log()), "KX Service: Action : signXaDES_BES_Enveloping\n"), 1)
        << "a request that is not UTF-8 ran the command";
}

// "dataBase64" is signed as the page meant it or not at all: text that is no Base64 is refused
// with 12 before the token is used, with one record of why and none of the text.
TEST_F(ServiceOnToken, DataBase64IsReadExactlyOrRefused)
{
    TempDir files;
    int refusals = 0;
    for (const DataBase64Case &c : dataBase64Cases(hsm, slot, "job-S")) {
        SCOPED_TRACE(c.what);
        const QJsonArray reply = askService(*service, c.request);
        ASSERT_EQ(reply.size(), 1);
        const QJsonObject object = reply[0].toObject();
        EXPECT_EQ(object.value("responseCode").toString().toStdString(), c.code);
        EXPECT_EQ(object.value("jobUUID").toString(), "job-S");
        refusals += c.code != "0";
        std::string output;
        QByteArray content;
        if (!c.content.isEmpty()) {
            EXPECT_TRUE(cmsVerifies(files, decodedSignature(reply), nullptr, hsm.caCertificatePath(), &output,
                                    &content))
                << output;
            EXPECT_EQ(content, c.content);
        }
    }
    const QByteArray log = QByteArray::fromStdString(service->log());
    EXPECT_EQ(countOf(log, "Exception caught - Error code (3): dataBase64 is no Base64 text: "), refusals);
    EXPECT_EQ(log.indexOf("+/++IFNh"), -1);
    EXPECT_EQ(log.indexOf("-_--IFNh"), -1);
}

TEST_F(ServiceOnToken, ASerialLongerThanAnyFindsNoCertificate)
{
    for (const RequestCase &c : longSerialCases(hsm, slot, "job-S")) {
        SCOPED_TRACE(c.what);
        const QJsonArray reply = askService(*service, c.request);
        ASSERT_EQ(reply.size(), 1);
        EXPECT_EQ(reply[0].toObject().value("responseCode").toString().toStdString(), c.code);
    }
}

// A library named with a NUL inside is no library of the configuration, not the name before the NUL.
TEST_F(ServiceOnToken, ALibraryIsLookedUpByItsWholeName)
{
    for (const RequestCase &c : unknownLibraryCases(hsm, slot, "job-S")) {
        SCOPED_TRACE(c.what);
        const QJsonArray reply = askService(*service, c.request);
        ASSERT_FALSE(reply.isEmpty());
        EXPECT_EQ(reply[0].toObject().value("responseCode").toString().toStdString(), c.code);
    }
}

// Every request key with a rule, in every bad form, in a GET and in a multipart POST: its code,
// the wrong PIN each went with never tried (the token records no failed login); one good form
// of each signs.
TEST_F(ServiceOnToken, EveryRequestKeyIsReadByItsRuleBeforeTheToken)
{
    const HsmCertificate negative = addNegativeSerialCertificate(hsm, hsm.firstToken().label, QByteArray("\x09", 1));
    const QJsonObject listing{{"action", "listSignerCertificatesAsJSON"}, {"transactionUUID", "tx-list"},
                              {"library", "softhsm2"}, {"slotId", QString::number(slot)}};
    const std::string listedNegative = listedSerialOf(askService(*service, listing), negative);
    EXPECT_EQ(listedNegative, negative.serialDecimal);

    const std::vector<KeyCase> cases = requestKeyCases(hsm, slot, "job-S", listedNegative);
    for (const bool multipart : {false, true}) {
        for (const bool good : {false, true}) {
            std::vector<const KeyCase *> walked;
            std::vector<QJsonObject> requests;
            for (const KeyCase &c : cases) {
                if ((c.code == "0") == good) {
                    walked.push_back(&c);
                    requests.push_back(c.request);
                }
            }
            const std::vector<QJsonArray> replies = askServiceEach(*service, requests, multipart);
            for (std::size_t i = 0; i < walked.size(); ++i) {
                SCOPED_TRACE(walked[i]->what + (multipart ? ", POST" : ", GET"));
                ASSERT_FALSE(replies[i].isEmpty());
                EXPECT_EQ(replies[i][0].toObject().value("responseCode").toString().toStdString(), walked[i]->code);
                EXPECT_EQ(replies[i][0].toObject().value("jobUUID").toString(), "job-S");
            }
            if (!good) {
                EXPECT_FALSE(hsm.pinCountLow(hsm.firstToken().label));
            }
        }
    }
    EXPECT_EQ(service->log().find("0000-wrong"), std::string::npos);
}
