// The native-messaging host on the card rig (pcscd, vpcd and the card simulator): the flow a
// page runs through the browser (find the card, list its certificates, sign) on an AKIS card and
// on a SoftHSM2 token behind a card of its type, every action reaching its handler, and the card
// actions' replies kept as references.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "akis-rig.h"
#include "card-simulator-client.h"
#include "host-process.h"
#include "reference-replies.h"
#include "softhsm-fixture.h"
#include "xades-test-support.h"

using namespace tolvane::test;

namespace {

// The two cards sit in the simulator at the same time, so these reader numbers must differ. They
// are not slot numbers: slotOfRigReader() turns a reader number into the PKCS#11 slot.
constexpr int AKIS_READER = 0;
constexpr int TOKEN_READER = 1;
const char *const SOFTHSM_ATR = "3B888001544F4C5653484D326C";
const QByteArray DATA = "Kart ile tarayicidan imza";

// The order of the members matters: they are initialised as declared and makeCredential() is
// handed dir, so dir must come first. On destruction the order is reversed and the directory goes
// last.
struct Credentials {
    TempDir dir;
    Credential akis = makeCredential(dir, "host-akis", KeyKind::Rsa2048, "4661");
};
// Made on first use, inside a test: test discovery runs the program too.
Credentials &credentials()
{
    // The local static is built once and then shared, so the tests that ask for it in one run of
    // the program get the same key and certificate.
    static Credentials made;
    return made;
}

QJsonObject request(const char *action, const QJsonObject &extra = {})
{
    // The transaction is derived from the action, so signCAdES_BES gives "tx-signCAdES_BES". Tests
    // rely on this to tell which request a reply belongs to.
    QJsonObject object{{"action", action}, {"transactionUUID", QString("tx-") + action}};
    // insert() replaces the value of a key that is already there, so extra can override the action
    // or the transaction as well as add fields.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

QByteArray decoded(const QJsonObject &item, const char *key)
{
    // A missing key or a value that is no string becomes an empty byte array, which then fails the
    // caller's comparison instead of stopping the program.
    return QByteArray::fromBase64(item.value(key).toString().toLatin1());
}

class HostOnCards : public RigTest {
protected:
    // Runs after a failed assertion too, so a card inserted by one test is not still in its reader
    // when the next one starts.
    void TearDown() override { CardSimulator::resetAll(); }

    TempDir files;
};

} // namespace

// Works as a page would: the slot comes from the card listing and goes into the certificate and
// signing requests. Both cards go through the same host process, then the AKIS card is tried with
// a wrong PIN.
TEST_F(HostOnCards, PageFlowOnAnAkisCardAndATokenSignsVerifiably)
{
    SoftHsmFixture hsm;
    hsm.addToken("Host Rig Token", "12345678", "4321");
    const HsmCertificate tokenCertificate =
        hsm.addKeyPairWithCertificate("Host Rig Token", "signer", QByteArray("\x01", 1));
    CardSimulator::insert(AKIS_READER, akisCard({credentials().akis}));
    CardSimulator::insert(TOKEN_READER, QJsonObject{{"personality", "blank"}, {"atr", SOFTHSM_ATR}});

    // Looked up by label, and only after addToken(), because the slot belongs to the token just
    // made and is not a fixed number.
    const QString tokenSlot = QString::number(softHsmSlotOfToken("Host Rig Token"));

    HostProcess host;
    // The AKIS card by its reader, the token by its PKCS#11 slot (SoftHSM2 adds a free slot).
    const QJsonArray cards = host.ask(request("listCardTypeAndSlots"));
    // Returns the slot of the first listed card with this library and slot, where an empty wanted
    // accepts any slot. No match gives a null string, which the isEmpty() assertion in the loop
    // below turns into a failure that prints the whole listing.
    const auto slotOf = [&](const char *library, const QString &wanted) {
        for (const QJsonValue &card : cards) {
            const QString slot = QString::fromLatin1(decoded(card.toObject(), "slotId"));
            if (decoded(card.toObject(), "library") == library && (wanted.isEmpty() || slot == wanted))
                return slot;
        }
        return QString();
    };
    const QString akisSlot = slotOf("akisp11", QString::number(slotOfRigReader(AKIS_READER)));

    // What must come back for each card, taken from the fixtures and not from the host. The CA
    // differs per row because the two certificates have different issuers' files to be verified
    // against.
    const struct {
        const char *library;
        QString slotId;
        QByteArray certificate;
        std::string serial;
        std::string pin;
        std::string caFile;
    } expected[] = {
        {"akisp11", akisSlot, readFile(credentials().akis.certificate), credentials().akis.serial, "1234",
         rigCaCertificate()},
        {"softhsm2", slotOf("softhsm2", tokenSlot), tokenCertificate.der, tokenCertificate.serialDecimal, "4321",
         hsm.caCertificatePath()},
    };
    for (const auto &card : expected) {
        SCOPED_TRACE(card.library);
        ASSERT_FALSE(card.slotId.isEmpty()) << QJsonDocument(cards).toJson().toStdString();
        const QString &slotId = card.slotId;

        const QJsonArray certificates =
            host.ask(request("listSignerCertificatesAsJSON", {{"library", card.library}, {"slotId", slotId}}));
        // An assertion and not an expectation, since the checks below read element 0. Exactly one
        // is right: each card was given a single certificate.
        ASSERT_EQ(certificates.size(), 1);
        // toHex() writes lower-case digits, so the host has to answer in lower case as well.
        EXPECT_EQ(certificates[0].toObject().value("certificateHex").toString(),
                  QString::fromLatin1(card.certificate.toHex()));
        // The serial number is Base64 in the listing but plain text in certSerialNumber of the
        // signing request, so it is decoded here before comparing.
        EXPECT_EQ(decoded(certificates[0].toObject(), "serialNumber").toStdString(), card.serial);

        const QJsonArray signature = host.ask(request(
            "signCAdES_BES", {{"library", card.library},
                              {"slotId", slotId},
                              {"pincode", QString::fromStdString(card.pin)},
                              {"certSerialNumber", QString::fromStdString(card.serial)},
                              {"dataBase64", QString::fromLatin1(DATA.toBase64())},
                              {"isAttached", true}}));
        ASSERT_EQ(signature.size(), 1);
        ASSERT_EQ(signature[0].toObject().value("responseCode").toString(), "0");
        std::string output;
        QByteArray content;
        EXPECT_TRUE(
            cmsVerifies(files, decoded(signature[0].toObject(), "signature"), nullptr, card.caFile, &output, &content))
            << output;
        // The request set isAttached, so the signature carries its data; the content read back
        // from it must be the very bytes that were sent.
        EXPECT_EQ(content, DATA);
    }

    // A wrong PIN on the card: the code comes back from the card layer through the dispatcher.
    host.sendMessage(taskMessage(request("signCAdES_BES", {{"jobUUID", "job-pin"},
                                                           {"library", "akisp11"},
                                                           {"slotId", akisSlot},
                                                           {"pincode", "9999"},
                                                           {"certSerialNumber", "4661"},
                                                           {"dataBase64", "AAEC"}})));
    const std::optional<std::string> refused = host.readReply();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(isErrorReply(*refused, "27", "job-pin", "tx-signCAdES_BES"));
    // Read from the simulated card rather than from the reply, so the card's own counter is
    // checked and not only what the host says of it.
    EXPECT_EQ(CardSimulator::state(AKIS_READER).value("pinTries").toInt(), 2);
}

// Checked in two halves. The replies show that each request was answered in turn with its own ids;
// the log, read afterwards, shows which handler took it.
TEST_F(HostOnCards, EveryActionReachesItsHandler)
{
    CardSimulator::insert(AKIS_READER, akisCard({credentials().akis}));
    const int slot = slotOfRigReader(AKIS_READER);
    ASSERT_GT(slot, 0);
    // One set of fields serves all the actions. The data is 32 bytes long, the size of a SHA-256
    // digest, because signCAdES_BES_Digest takes the same field as a digest and has to succeed.
    const QJsonObject signing{{"library", "akisp11"},
                              {"slotId", QString::number(slot)},
                              {"pincode", "1234"},
                              {"certSerialNumber", QString::fromStdString(credentials().akis.serial)},
                              {"dataBase64", QString::fromLatin1(QByteArray(32, 'd').toBase64())},
                              {"duration", "5"},
                              {"jobUUID", "job-all"}};
    // handlerRecord differs from the action where one handler serves several: four rows expect
    // signWithTCKKCertificateAsJSON. A row with succeeds false needs only some response code, as
    // reaching the handler is what counts. The order of the rows is the order of sending and of
    // the log search.
    const struct {
        const char *action;
        const char *handlerRecord;
        bool succeeds;
    } actions[] = {
        {"initialize", "initialize", true},
        {"listSignerCertificatesAsJSON", "listSignerCertificatesAsJSON", true},
        {"listCardTypeAndSlots", "listCardTypeAndSlots", true},
        {"signCAdES_BES_Digest", "signCadesBesWithDigestAsJSON", true},
        {"signCAdES_BES", "signCadesBesAsJSON", true},
        {"signPKCS1Padding1.5", "signPKCS1AsJSON", false},
        {"signXaDES_BES_Enveloping", "signXadesBesAsJSON", true},
        {"signXaDES_BES_Enveloped", "signXadesBesAsJSON", false},
        {"listTCKKReaders", "listTCKKReadersAsJSON", true},
        {"retrieveTCKKCertificate", "retrieveTCKKCertificate", false},
        {"sign_with_TCKK_Certificate", "signWithTCKKCertificateAsJSON", false},
        {"sign_RSA_with_TCKK_Certificate", "signWithTCKKCertificateAsJSON", false},
        {"signRSA_PSS", "signWithTCKKCertificateAsJSON", false},
        {"signRSA_PSS_WithTCKKCertificate", "signWithTCKKCertificateAsJSON", false},
        {"monitorSmartCardActivity", "monitorCardEventsAsJSON", true},
    };

    // All fifteen in one write; each is answered, in order, with its own transaction.
    std::string bytes;
    for (const auto &a : actions)
        bytes += frame(taskMessage(request(a.action, signing)));
    HostProcess host;
    host.send(bytes);
    for (const auto &a : actions) {
        SCOPED_TRACE(a.action);
        const std::optional<std::string> reply = host.readReply(120000);
        ASSERT_TRUE(reply);
        const QJsonArray items = parseReply(*reply);
        ASSERT_FALSE(items.isEmpty());
        const QJsonObject first = items[0].toObject();
        EXPECT_EQ(first.value("transactionUUID").toString(), QString("tx-") + a.action);
        EXPECT_EQ(first.value("jobUUID").toString(), "job-all");
        if (a.succeeds)
            EXPECT_EQ(first.value("responseCode").toString(), "0") << *reply;
        else
            EXPECT_FALSE(first.value("responseCode").toString().isEmpty()) << *reply;
    }
    // The host is ended before its log is read, so the records of the last action are in it.
    host.finish();

    // Each action's record is followed by its own handler's first record.
    const std::string log = host.log();
    // The search position only moves forward, so the action records must stand in the log in the
    // order of the table.
    std::size_t at = 0;
    for (const auto &a : actions) {
        SCOPED_TRACE(a.action);
        // The line break is part of the search text: without it signRSA_PSS would also match the
        // record of signRSA_PSS_WithTCKKCertificate.
        at = log.find(std::string("TolvaneBEs : Action : ") + a.action + "\n", at);
        ASSERT_NE(at, std::string::npos);
        const std::size_t handler = log.find("KXSigner : Executing method ", at);
        ASSERT_NE(handler, std::string::npos);
        // The record is cut at its line end and compared whole, so a handler whose name merely
        // begins with the expected one does not pass.
        EXPECT_EQ(log.substr(handler, log.find('\n', handler) - handler),
                  std::string("KXSigner : Executing method ") + a.handlerRecord);
        ++at;
    }
}

// The replies of the card actions, byte for byte as kept in reference-replies/ (see
// RepliesMatchTheReferencesThroughEitherMessageForm in host-softhsm-tests.cpp for how the
// references are written anew).
TEST_F(HostOnCards, RepliesMatchTheReferences)
{
    // Declared before the host and therefore destroyed after it, so the cards stay for as long as
    // the host runs.
    const ReferenceCards cards;
    ASSERT_GT(cards.akisSlot, 0);
    ASSERT_GT(cards.identitySlot, 0);
    HostProcess host(HostProcess::Options{{}, {}, referenceEnvironment()});
    for (const ReferenceCase &c : cardReferenceCases(cards)) {
        SCOPED_TRACE(c.name);
        host.sendMessage(taskMessage(c.request));
        const std::optional<std::string> reply = host.readReply(120000);
        ASSERT_TRUE(reply);
        // Slot numbers are masked before the comparison, so that a reference does not depend on
        // the numbers the cards got in this run.
        EXPECT_TRUE(matchesReference(c, "host", maskedSlots(*reply, cards)));
    }
}
