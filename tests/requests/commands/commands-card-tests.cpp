// The listing and card commands through the dispatcher on the card rig (pcscd, vpcd and the
// card simulator): AKIS cards, identity cards, a SoftHSM2 token behind a card of its type,
// readers without cards.

#include <gtest/gtest.h>

#include <set>

#include <QCryptographicHash>
#include <QJsonArray>

#include "digest-info.h"
#include "akis-rig.h"
#include "card-simulator-client.h"
#include "commands-test-support.h"
#include "log-capture.h"
#include "softhsm-fixture.h"
#include "verifiers.h"
#include "velk-pcsc.h"
#include "velk-smartcard.h"
#include "xades-test-support.h"

using namespace tolvane::test;

namespace {

// Rig reader 3 serves the tests as the reader without a card, so none of these may be 3.
constexpr int AKIS_READER = 0;
constexpr int TCKK_READER = 1;
constexpr int TOKEN_READER = 5;  // not a "SafeNet" reader, whose ATR the reader listing replaces
// The tests search the log for this text, so it should be digits that do not turn up there by
// chance.
const char *const AKIS_PIN = "735819";
const char *const TCKK_PIN = "583920";
// Given to a blank card, this ATR makes the listing take the card for one of the softhsm2 library.
// It has to agree with the card type in the configuration that SetUp loads.
const char *const SOFTHSM_ATR = "3B888001544F4C5653484D326C";
const QByteArray MESSAGE("Tolvane command card test message");

// The order of the members matters: dir is made first, because both credentials write their files
// into it while they are initialised. The serial numbers differ, so a reply or a log record shows
// which certificate was used.
struct Credentials {
    TempDir dir;
    Credential akis = makeCredential(dir, "akis-holder", KeyKind::Rsa2048, "4660");
    Credential tckk = makeCredential(dir, "tckk-holder", KeyKind::Rsa2048, "305419896");
};
// Made on first use, inside a test: test discovery runs the program too.
Credentials &credentials()
{
    // The keys are made once and shared by the tests of this process. The directory lives as long,
    // and the openssl checks below put their files into it too.
    static Credentials made;
    return made;
}

// A null credential gives a card with an empty credential list, which the failure test uses as a
// card without a certificate file. The PIN works on such a card as well.
QJsonObject identityCard(const Credential *credential)
{
    QJsonArray list;
    if (credential) {
        list.append(QJsonObject{{"certificate", QString::fromStdString(credential->certificate)},
                                {"privateKey", QString::fromStdString(credential->privateKey)}});
    }
    return QJsonObject{{"personality", "tckk"}, {"pin", TCKK_PIN}, {"pinTries", 3}, {"credentials", list}};
}

// An empty result is recorded as a failure but does not stop the test, so callers assert the size
// before they index.
std::vector<ReplyItem> items(const std::string &reply)
{
    std::string error;
    auto parsed = parseReply(reply, &error);
    EXPECT_FALSE(parsed.empty()) << error << reply;
    return parsed;
}

::testing::AssertionResult pkeyutlVerifies(const Credential &credential, const std::string &options,
                                           const QByteArray &data, const QByteArray &signature)
{
    // The two files are overwritten by each call. With empty options openssl checks PKCS#1 v1.5
    // and compares the data as given, so the data must then be the whole DigestInfo; with the PSS
    // options it is the bare digest.
    writeFile(credentials().dir.file("in.bin"), data);
    writeFile(credentials().dir.file("sig.bin"), signature);
    std::string output;
    if (runCommand("openssl pkeyutl -verify -pubin -inkey " + shellQuote(credential.publicKey) + " -in " +
                       shellQuote(credentials().dir.file("in.bin")) + " -sigfile " +
                       shellQuote(credentials().dir.file("sig.bin")) + " " + options,
                   &output) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << output;
}

class CommandsOnCards : public RigTest {
protected:
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns from that function alone. Without this wrapper
        // the set-up would go on with a rig that is not there.
        ASSERT_NO_FATAL_FAILURE(RigTest::SetUp());
        // Loads the card types by which the listing tells which library belongs to a card.
        ASSERT_EQ(velk::smartcard::configureFromResource(), 0);
    }
};

TEST_F(CommandsOnCards, NoCardInAnyReader)
{
    const std::string reply = dispatch(commandRequest("listCardTypeAndSlots", {{"jobUUID", "job-N"}}));
    // rfind with position 0 tests for a prefix. The raw text is compared because the spacing
    // counts: there is no space after the first colon and one after "nonce".
    EXPECT_EQ(reply.rfind("[{\"responseCode\":\"8\",\"nonce\": \"", 0), 0u) << reply;
    const auto none = items(reply);
    ASSERT_EQ(none.size(), 1u);
    // Lists are equal only with the same order, so this checks the order of the members as well as
    // their names.
    EXPECT_EQ(none[0].keys(), (QStringList{"responseCode", "nonce", "jobUUID", "transactionUUID"}));

    // Every reader without a card is listed for the identity card, with slot 0.
    const auto readers = items(dispatch(commandRequest("listTCKKReaders")));
    ASSERT_EQ(int(readers.size()), rigReaderCount());
    std::set<QString> names;
    for (const ReplyItem &item : readers) {
        EXPECT_EQ(item.keys(), (QStringList{"responseCode", "transactionUUID", "nonce", "terminal", "slotId",
                                            "smartCardType", "providesPINReader", "isCardInserted", "cardType"}));
        EXPECT_EQ(item.value("responseCode"), "0");
        EXPECT_EQ(item.decoded("slotId"), "0");
        EXPECT_EQ(item.decoded("isCardInserted"), "false");
        EXPECT_EQ(item.decoded("providesPINReader"), "false");
        EXPECT_EQ(item.decoded("smartCardType"), "tckk-standard-card-reader");
        EXPECT_EQ(item.value("cardType"), item.value("terminal"));
        names.insert(QString::fromUtf8(item.decoded("terminal")));
    }
    // A set counts a name as 0 or 1, so this shows that each of the six named readers is in the
    // reply; the size check above keeps out extra items.
    for (int reader = 0; reader < 6; ++reader)
        EXPECT_EQ(names.count(rigReaderName(reader)), 1u) << rigReaderName(reader).toStdString();
}

TEST_F(CommandsOnCards, AkisCardIsListedAndSigns)
{
    const int slot = insertCard(AKIS_READER, akisCard({credentials().akis}, {{"pin", AKIS_PIN}}));
    // Slot 0 is what the reader listing gives for a reader without a card, so a card's slot must
    // be above it.
    ASSERT_GT(slot, 0);

    const auto cards = items(dispatch(commandRequest("listCardTypeAndSlots")));
    ASSERT_EQ(cards.size(), 1u);
    const ReplyItem &card = cards[0];
    EXPECT_EQ(card.keys(), (QStringList{"terminal", "slotId", "responseCode", "library", "transactionUUID", "nonce",
                                        "smartCardType", "providesPINReader", "isCardInserted", "cardType"}));
    EXPECT_EQ(QString::fromUtf8(card.decoded("terminal")), rigReaderName(AKIS_READER));
    EXPECT_EQ(card.decoded("slotId"), QByteArray::number(slot));
    EXPECT_EQ(card.decoded("library"), "akisp11");
    EXPECT_EQ(card.decoded("smartCardType"), "token");
    EXPECT_EQ(card.decoded("isCardInserted"), "false");
    EXPECT_EQ(card.decoded("providesPINReader"), "false");
    EXPECT_EQ(card.value("cardType"), card.value("terminal"));

    // Replies carry the slot in Base64 and requests take it as plain decimal text. Slot 1 comes as
    // "MQ==" and goes back as "1".
    const QString slotText = QString::fromUtf8(card.decoded("slotId"));
    const auto certificates = items(dispatch(commandRequest(
        "listSignerCertificatesAsJSON", {{"library", "akisp11"}, {"slotId", slotText}})));
    ASSERT_EQ(certificates.size(), 1u);
    // The file's bytes are compared as they are, and toHex writes small letters, so the reply must
    // hold the same encoding of the certificate in lower-case hex.
    EXPECT_EQ(certificates[0].value("certificateHex"),
              QString::fromLatin1(readFile(credentials().akis.certificate).toHex()));
    EXPECT_EQ(certificates[0].decoded("serialNumber").toStdString(), credentials().akis.serial);

    // The capture has to exist before the command runs, or a PIN logged during signing would go
    // unnoticed.
    PcscLogCapture log;
    const QJsonObject signing{{"library", "akisp11"},
                              {"slotId", slotText},
                              {"pincode", AKIS_PIN},
                              {"certSerialNumber", QString::fromStdString(credentials().akis.serial)},
                              {"dataBase64", QString::fromLatin1(MESSAGE.toBase64())}};
    const auto signature = items(dispatch(commandRequest("signCAdES_BES", signing)));
    ASSERT_EQ(signature.size(), 1u);
    ASSERT_EQ(signature[0].value("responseCode"), "0");
    std::string output;
    // Checks the signature itself and the chain up to the rig's CA, with MESSAGE handed to the
    // verifier.
    EXPECT_TRUE(cmsVerifies(credentials().dir, signature[0].decoded("signature"), &MESSAGE, rigCaCertificate(),
                            &output))
        << output;
    EXPECT_EQ(log.countContaining(AKIS_PIN), 0) << "the PIN reached the log";

    // A copy in which the PIN alone is changed, so the 27 can come from nothing else in the
    // request.
    QJsonObject wrong = signing;
    wrong.insert("pincode", "999999");
    const auto refused = items(dispatch(commandRequest("signCAdES_BES", wrong)));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].value("responseCode"), "27");
    // A refused CAdES request has no "signature" member at all, while the identity card's signing
    // commands keep it with an empty value.
    EXPECT_EQ(refused[0].keys(), (QStringList{"responseCode", "nonce", "transactionUUID"}));
}

TEST_F(CommandsOnCards, AkisListingOfAReaderWithoutCardAnswers23)
{
    // The card is in another reader than the one asked for. An answer other than 23 would mean
    // that the command took a card from a slot it was not given.
    insertCard(AKIS_READER, akisCard({credentials().akis}));
    const auto reply = items(dispatch(commandRequest(
        "listSignerCertificatesAsJSON", {{"library", "akisp11"}, {"slotId", QString::number(slotOfRigReader(3))}})));
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].value("responseCode"), "23");
}

// The card in the reader only brings the ATR that leads to the library; the token and its keys are
// in SoftHSM2. So the slots listed for it are those of the library and not that of the reader.
TEST_F(CommandsOnCards, TokenBehindACardOfItsTypeIsListedWithItsSlots)
{
    SoftHsmFixture hsm;
    hsm.addToken("Rig Token", "12345678", "4321");
    const int32_t tokenSlot = softHsmSlotOfToken("Rig Token");
    ASSERT_GE(tokenSlot, 0);
    const int akisSlot = insertCard(AKIS_READER, akisCard({credentials().akis}));
    insertCard(TOKEN_READER, QJsonObject{{"personality", "blank"}, {"atr", SOFTHSM_ATR}});

    const auto cards = items(dispatch(commandRequest("listCardTypeAndSlots", {{"jobUUID", "job-T"}})));
    // SoftHSM2 also shows its free slot, whose token is not initialised.
    ASSERT_GE(cards.size(), 2u);
    // The AKIS card is in reader 0 and the other one in reader 5, so its item is expected first
    // and the loop over the token's slots starts at 1.
    EXPECT_EQ(cards[0].decoded("library"), "akisp11");
    EXPECT_EQ(cards[0].decoded("slotId"), QByteArray::number(akisSlot));
    int tokenItems = 0;
    for (std::size_t i = 1; i < cards.size(); ++i) {
        EXPECT_EQ(cards[i].decoded("library"), "softhsm2");
        EXPECT_EQ(cards[i].value("cardType"), cards[i].value("terminal"));
        // The number of SoftHSM2's slots is left open, but the token made here must be among them
        // exactly once.
        if (cards[i].decoded("slotId") == QByteArray::number(tokenSlot))
            ++tokenItems;
    }
    EXPECT_EQ(tokenItems, 1);
    // Items of one reply share the job id but not the nonce: as many different nonces as items
    // means that none was used twice.
    std::set<QString> nonces;
    for (const ReplyItem &card : cards) {
        EXPECT_EQ(card.value("jobUUID"), "job-T");
        nonces.insert(card.value("nonce"));
    }
    EXPECT_EQ(nonces.size(), cards.size());

    // The slot listed is the one the certificate listing takes.
    hsm.addKeyPairWithCertificate("Rig Token", "signer", QByteArray("\x01", 1));
    // The key pair was added after the first listing, so the certificate found here was read from
    // the token anew.
    const auto certificates = items(dispatch(commandRequest(
        "listSignerCertificatesAsJSON", {{"library", "softhsm2"}, {"slotId", QString::number(tokenSlot)}})));
    EXPECT_EQ(certificates.size(), 1u);
}

TEST_F(CommandsOnCards, IdentityCardReaderCertificateAndSignatures)
{
    const int slot = insertCard(TCKK_READER, identityCard(&credentials().tckk));
    ASSERT_GT(slot, 0);

    const auto readers = items(dispatch(commandRequest("listTCKKReaders")));
    int withCard = 0;
    for (const ReplyItem &reader : readers) {
        // The reply lists the empty readers too. They are passed over, and the count afterwards
        // makes sure that one reader, and not none, was checked.
        if (reader.decoded("isCardInserted") != "true")
            continue;
        ++withCard;
        EXPECT_EQ(QString::fromUtf8(reader.decoded("terminal")), rigReaderName(TCKK_READER));
        EXPECT_EQ(reader.decoded("slotId"), QByteArray::number(slot));
    }
    EXPECT_EQ(withCard, 1);

    const auto certificate = items(dispatch(commandRequest(
        "retrieveTCKKCertificate", {{"slotId", QString::number(slot)}, {"jobUUID", "job-C"}})));
    ASSERT_EQ(certificate.size(), 1u);
    EXPECT_EQ(certificate[0].keys(), (QStringList{"responseCode", "certificateHex", "serialNumber", "commonName",
                                                  "isExpired", "issuer", "notAfter", "notBefore", "subject",
                                                  "transactionUUID", "jobUUID", "nonce", "subjectCommonName",
                                                  "subjectSerialNumber"}));
    EXPECT_EQ(certificate[0].value("certificateHex"),
              QString::fromLatin1(readFile(credentials().tckk.certificate).toHex()));
    // This is the serial number in the subject's name, a different value from the certificate's
    // own "serialNumber".
    EXPECT_EQ(certificate[0].decoded("subjectSerialNumber"), "12345678901");

    const QByteArray digest = QCryptographicHash::hash(MESSAGE, QCryptographicHash::Sha256);
    // The salt length is fixed at 32, the length of a SHA-256 digest, so a signature made with
    // another salt length does not verify.
    const std::string pss = "-pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 -pkeyopt rsa_pss_saltlen:32";
    for (const char *action : {"sign_with_TCKK_Certificate", "sign_RSA_with_TCKK_Certificate", "signRSA_PSS",
                               "signRSA_PSS_WithTCKKCertificate"}) {
        SCOPED_TRACE(action);
        // "algorithmID" other than the numbers 1 and 3 means RSA-PSS.
        for (const QJsonValue &algorithm : {QJsonValue(QJsonValue::Undefined), QJsonValue("1"), QJsonValue(2.5)}) {
            QJsonObject request{{"slotId", QString::number(slot)}, {"pincode", TCKK_PIN},
                                {"dataBase64", QString::fromLatin1(digest.toBase64())}};
            if (!algorithm.isUndefined())
                request.insert("algorithmID", algorithm);
            const auto reply = items(dispatch(commandRequest(action, request)));
            ASSERT_EQ(reply.size(), 1u);
            EXPECT_EQ(reply[0].keys(), (QStringList{"responseCode", "transactionUUID", "nonce", "signature"}));
            ASSERT_EQ(reply[0].value("responseCode"), "0");
            EXPECT_TRUE(pkeyutlVerifies(credentials().tckk, pss, digest, reply[0].decoded("signature")));
        }
    }
    // PKCS#1 v1.5 (1) and the card's own environment (3, PKCS#1 v1.5 on the simulator).
    QByteArray digestInfo = SHA256_DIGEST_INFO_PREFIX + digest;
    // Both algorithms take the DigestInfo instead of the digest, and the empty options make
    // openssl check for PKCS#1 v1.5. A PSS signature would fail here.
    for (const int algorithm : {1, 3}) {
        const auto reply = items(dispatch(commandRequest(
            "signRSA_PSS", {{"slotId", QString::number(slot)}, {"pincode", TCKK_PIN}, {"algorithmID", algorithm},
                            {"dataBase64", QString::fromLatin1(digestInfo.toBase64())}})));
        ASSERT_EQ(reply.size(), 1u);
        ASSERT_EQ(reply[0].value("responseCode"), "0") << algorithm;
        EXPECT_TRUE(pkeyutlVerifies(credentials().tckk, "", digestInfo, reply[0].decoded("signature"))) << algorithm;
    }
}

// A card whose signature is not its certificate's key's (signed with another key, bytes flipped,
// 64 bytes more, one less): every signing command answers 192 with nothing of the signature, and
// one record names the card and the certificate's serial number.
TEST_F(CommandsOnCards, ACardsSignatureThatDoesNotVerifyIsAnswered192)
{
    const QByteArray digest = QCryptographicHash::hash(MESSAGE, QCryptographicHash::Sha256);
    // With a null fault the card holds the right certificate and a key that does not belong to it.
    // Otherwise the key is right and the simulator spoils the finished signature.
    struct Fault {
        const char *what;
        const char *fault;    // signatureFault, nullptr: signed with the other credential's key
        const char *tckkCode; // the identity card's reply
    };
    // An identity card's answer longer than 256 bytes is no signature to its command already: 75.
    const Fault faults[] = {{"another key", nullptr, "192"},
                            {"flipped", "flip", "192"},
                            {"longer", "longer", "75"},
                            {"shorter", "shorter", "192"}};
    // The holder gives the certificate in both cases; the signer's key is used just when no fault
    // is named. The PIN follows the personality, so the requests below can use each card's usual
    // one.
    const auto card = [&](const char *personality, const Credential &holder, const Credential &signer,
                          const Fault &f) {
        QJsonObject made{{"personality", personality},
                         {"pin", std::string(personality) == "akis" ? AKIS_PIN : TCKK_PIN},
                         {"credentials", QJsonArray{QJsonObject{
                                             {"certificate", QString::fromStdString(holder.certificate)},
                                             {"privateKey", QString::fromStdString(f.fault ? holder.privateKey
                                                                                          : signer.privateKey)}}}}};
        if (f.fault)
            made.insert("signatureFault", f.fault);
        return made;
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.what);
        // The cards of the round before must go first, since each fault needs cards of its own.
        CardSimulator::remove(AKIS_READER);
        CardSimulator::remove(TCKK_READER);
        // The credentials are crossed: each card's signer is the other card's holder, which gives
        // the "another key" round a valid key that does not fit the certificate.
        const int akis = insertCard(AKIS_READER, card("akis", credentials().akis, credentials().tckk, f));
        const int tckk = insertCard(TCKK_READER, card("tckk", credentials().tckk, credentials().akis, f));
        ASSERT_GT(akis, 0);
        ASSERT_GT(tckk, 0);
        const QJsonObject onAkis{{"library", "akisp11"},
                                 {"slotId", QString::number(akis)},
                                 {"pincode", AKIS_PIN},
                                 {"certSerialNumber", QString::fromStdString(credentials().akis.serial)}};
        const std::vector<std::pair<const char *, QByteArray>> akisCommands = {
            {"signCAdES_BES", MESSAGE}, {"signXaDES_BES_Enveloping", MESSAGE}, {"signPKCS1Padding1.5", digest}};
        // The three commands build different things from the signature (CMS, XML and the bare
        // value), and each has to refuse it. The first two take the message, the last one its
        // digest.
        for (const auto &command : akisCommands) {
            SCOPED_TRACE(command.first);
            QJsonObject request = onAkis;
            request.insert("dataBase64", QString::fromLatin1(command.second.toBase64()));
            // A new capture for each command, so that the count of 1 below belongs to this command
            // and is not added up over the loop.
            PcscLogCapture log;
            const std::string reply = dispatch(commandRequest(command.first, request));
            const auto answered = items(reply);
            ASSERT_EQ(answered.size(), 1u);
            EXPECT_EQ(answered[0].value("responseCode"), "192") << reply;
            EXPECT_TRUE(answered[0].value("signature").isEmpty()) << reply;
            EXPECT_EQ(log.countContaining("The signature of akisp11 with the certificate of serial number " +
                                          credentials().akis.serial + " does not verify"),
                      1)
                << log.dump();
        }
        for (const int algorithm : {1, 2}) {
            SCOPED_TRACE(algorithm);
            // Algorithm 1 is PKCS#1 v1.5 and needs the DigestInfo; 2 means RSA-PSS, which takes
            // the bare digest.
            const QByteArray data = algorithm == 1 ? SHA256_DIGEST_INFO_PREFIX + digest : digest;
            PcscLogCapture log;
            const auto answered = items(dispatch(commandRequest(
                "signRSA_PSS", {{"slotId", QString::number(tckk)}, {"pincode", TCKK_PIN}, {"algorithmID", algorithm},
                                {"dataBase64", QString::fromLatin1(data.toBase64())}})));
            ASSERT_EQ(answered.size(), 1u);
            EXPECT_EQ(answered[0].value("responseCode"), f.tckkCode);
            EXPECT_TRUE(answered[0].value("signature").isEmpty());
            // The record belongs to a signature that was checked and failed. An RSA 2048 signature
            // has 256 bytes, so the longer one has 320 and is refused with 75 before any check; no
            // record is expected then.
            EXPECT_EQ(log.countContaining("with the certificate of serial number " + credentials().tckk.serial +
                                          " does not verify"),
                      std::string(f.tckkCode) == "192" ? 1 : 0)
                << log.dump();
        }
    }
}

// The identity-card commands answer their card's failures in their own replies.
TEST_F(CommandsOnCards, IdentityCardFailuresAreAnsweredByTheCommands)
{
    const int slot = insertCard(TCKK_READER, identityCard(&credentials().tckk));
    // The constant names just the place: this is an identity card, put into the other reader so
    // that both cards are there together.
    const int noCertificate = insertCard(AKIS_READER, identityCard(nullptr));
    const int empty = slotOfRigReader(3);
    // One more than the number of readers, 7 for six of them, so no reader answers to this slot.
    const int beyond = rigReaderCount() + 1;
    // Has the length of a SHA-256 digest. The content does not matter, as none of these requests
    // gets as far as a signature.
    const QByteArray digest(32, '\x11');

    PcscLogCapture log;
    const struct {
        const char *what;
        int slot;
        const char *pin;
        // The service's own codes stand beside those of PC/SC, which are passed on as signed
        // 32-bit decimals: 0x8010000C becomes -2146435060.
        const char *code;
    } signing[] = {
        {"wrong PIN", slot, "000000", "-1"},
        {"no reader at the slot", beyond, TCKK_PIN, "8"},
        {"reader without card", empty, TCKK_PIN, "-2146435060"}, // SCARD_E_NO_SMARTCARD
    };
    for (const auto &c : signing) {
        const auto reply = items(dispatch(commandRequest(
            "signRSA_PSS_WithTCKKCertificate",
            {{"slotId", QString::number(c.slot)}, {"pincode", c.pin}, {"dataBase64", QString::fromLatin1(digest.toBase64())}})));
        ASSERT_EQ(reply.size(), 1u) << c.what;
        EXPECT_EQ(reply[0].value("responseCode"), c.code) << c.what;
        // The failed signing replies have the same members in the same order as a successful one,
        // with the signature left empty.
        EXPECT_EQ(reply[0].keys(), (QStringList{"responseCode", "transactionUUID", "nonce", "signature"})) << c.what;
        EXPECT_EQ(reply[0].value("signature"), "") << c.what;
    }
    // A mistyped PIN is often close to the right one, so a refused PIN must stay out of the log
    // too.
    EXPECT_EQ(log.countContaining("000000"), 0) << "the PIN reached the log";

    const struct {
        const char *what;
        // A JSON value and not text, because one row sends the slot as a number. That slot holds a
        // readable card, so the 30 comes from the type alone.
        QJsonValue slot;
        const char *code;
    } reading[] = {
        {"card without certificate file", QString::number(noCertificate), "-1"},
        {"no reader at the slot", QString::number(beyond), "8"},
        {"reader without card", QString::number(empty), "-2146435060"},
        {"slot as a JSON number", slot, "30"},
        {"slot of letters", "first", "30"},
    };
    for (const auto &c : reading) {
        const auto reply = items(dispatch(commandRequest("retrieveTCKKCertificate", {{"slotId", c.slot}})));
        ASSERT_EQ(reply.size(), 1u) << c.what;
        EXPECT_EQ(reply[0].value("responseCode"), c.code) << c.what;
        // Unlike the empty signature above, a certificate that could not be read leaves its member
        // out.
        EXPECT_FALSE(reply[0].has("certificateHex")) << c.what;
    }
}

} // namespace

namespace {

// Without a PC/SC service there is no reader: the list commands answer 8, the identity-card
// commands the 2 of the card layer.
TEST(CommandsWithoutPcsc, NoReaderAtAll)
{
    // pcsc-lite's client reads the socket name from the environment at its first call.
    TempDir dir;
    // Points the client at a socket in a new, empty directory, where no service can be listening.
    // This must come before the first dispatch, and it has no effect in a process that has already
    // talked to PC/SC.
    setenv("PCSCLITE_CSOCK_NAME", dir.file("no-pcscd.comm").c_str(), 1);
    for (const char *action : {"listCardTypeAndSlots", "listTCKKReaders"}) {
        const std::string reply = dispatch(commandRequest(action));
        EXPECT_EQ(reply.rfind("[{\"responseCode\":\"8\",\"nonce\": \"", 0), 0u) << action << ": " << reply;
        EXPECT_EQ(items(reply).size(), 1u);
    }
    const auto certificate = items(dispatch(commandRequest("retrieveTCKKCertificate", {{"slotId", "1"}})));
    ASSERT_EQ(certificate.size(), 1u);
    EXPECT_EQ(certificate[0].value("responseCode"), "2");
    // The request is complete, with PIN and valid Base64, so that the 2 comes from the missing
    // service and not from a check of the members.
    const auto signature = items(dispatch(commandRequest(
        "signRSA_PSS", {{"slotId", "1"}, {"pincode", "583920"}, {"dataBase64", "AAAA"}})));
    ASSERT_EQ(signature.size(), 1u);
    EXPECT_EQ(signature[0].value("responseCode"), "2");
    const auto akis = items(dispatch(commandRequest("listSignerCertificatesAsJSON",
                                                    {{"library", "akisp11"}, {"slotId", "1"}})));
    ASSERT_EQ(akis.size(), 1u);
    // For the AKIS library a missing service looks like a reader without a card: the same 23 as in
    // the test with the empty reader.
    EXPECT_EQ(akis[0].value("responseCode"), "23");
}

} // namespace
