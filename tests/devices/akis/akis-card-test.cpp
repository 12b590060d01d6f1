// The AKIS card operations through pcscd, vpcd and the card simulator.

#include <gtest/gtest.h>

#include <stdexcept>

#include <QJsonArray>
#include <QJsonObject>

#include <easylogging++.h>

#include "akis-rig.h"
#include "card-simulator-client.h"
#include "velk-akis-pin.h"
#include "velk-akis.h"
#include "velk-certificate.h"
#include "velk-logging.h"
#include "velk-pcsc.h"

using namespace tolvane::test;
using velk::kxsigner::pcsc::changePin;
using velk::kxsigner::pcsc::listAKISCertificates;
using velk::kxsigner::pcsc::resetPin;
using velk::kxsigner::pcsc::retrieveAKISCertificate;
using velk::kxsigner::pcsc::retrieveAKISCertificateWithSerialNumber;
using velk::kxsigner::pcsc::signWithAKISCertificate;
using velk::x509::Certificate;
namespace akis = velk::tolvane::apdu::akis;

namespace {

// This is the simulator's reader index, not a slot. SetUp turns it into the one-based number kept
// in `slot`, which is what the library calls take.
constexpr int READER = 0;
constexpr int PIN_PAD_READER = 4;  // "Tolvane TRV-320 Reader 00 00"

// Each test starts with the library's certificate cache empty and `slot` pointing at READER, both
// arranged by the base class's SetUp. Tests put cards in through insert(), then compare the
// library's results with the commands the simulator logged.
class AkisCard : public AkisRigTest {
protected:
    AkisCard() : AkisRigTest(READER) {}

    // The log is cleared right after the insertion so that the command counts in a test cover only
    // what the library sends from then on.
    void insert(int reader, const QJsonObject &card)
    {
        CardSimulator::insert(reader, card);
        CardSimulator::clearLog(reader);
    }
};

} // namespace

TEST_F(AkisCard, ListingReadsAllThirtyTwoFilesAndFillsTheCache)
{
    TempDir dir;
    std::vector<Credential> thirtyTwo;
    // Serials run from 5000 to 5031, so a certificate's serial tells which position it was given
    // on the card and the loop below can check the order.
    for (int i = 0; i < 32; ++i)
        thirtyTwo.push_back(makeCredential(dir, "c" + std::to_string(i), KeyKind::P256, std::to_string(5000 + i)));
    insert(READER, akisCard(thirtyTwo));

    std::vector<Certificate> certificates;
    EXPECT_EQ(listAKISCertificates(slot, &certificates), 0);
    ASSERT_EQ(certificates.size(), 32u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(certificates[i].serialNumber, thirtyTwo[i].serial) << "file order";
        EXPECT_EQ(certificates[i].der, readFile(thirtyTwo[i].certificate));
    }
    EXPECT_EQ(akis::cachedCertificateCount(), 32u);
    // One SELECT of a file whose identifier starts with 2F is expected for each of the 32
    // certificate files.
    EXPECT_EQ(countCommands(loggedCommands(READER), "00A40200022F"), 32);

    // Served from the cache: no command reaches the card, whatever slot is asked.
    CardSimulator::clearLog(READER);
    const Certificate found = retrieveAKISCertificateWithSerialNumber(slot, thirtyTwo[19].serial);
    EXPECT_EQ(found.der, readFile(thirtyTwo[19].certificate));
    EXPECT_EQ(retrieveAKISCertificateWithSerialNumber(slotOfRigReader(1), thirtyTwo[3].serial).serialNumber,
              thirtyTwo[3].serial);
    EXPECT_TRUE(CardSimulator::apduLog(READER).isEmpty());

    // The next listing empties the cache: a removed card is not served any more.
    CardSimulator::remove(READER);
    // Listing appends to the vector, so the old 32 entries must go before the vector can show that
    // the empty reader added none.
    certificates.clear();
    // A reader without a card is not an error for the listing: it returns 0 and adds nothing.
    // Signing in the same situation does return an error, as SigningFaults checks.
    EXPECT_EQ(listAKISCertificates(slot, &certificates), 0);
    EXPECT_TRUE(certificates.empty());
    EXPECT_EQ(akis::cachedCertificateCount(), 0u);
    // With no certificate to search at all, the lookup throws std::out_of_range. When the card
    // holds certificates but not the wanted serial, it throws the int 516 instead.
    EXPECT_THROW(retrieveAKISCertificateWithSerialNumber(slot, thirtyTwo[19].serial), std::out_of_range);
}

TEST_F(AkisCard, ListingSkipsMissingFilesAndCachesEachSerialOnce)
{
    // The RSA credential is on the card twice. The listing reports both copies, giving 1 entry
    // already in the vector + 3 files = 4, while the cache keeps one entry per serial and ends at
    // 2.
    insert(READER, akisCard({c().rsa, c().p256, c().rsa}));
    std::vector<Certificate> certificates;
    certificates.emplace_back();  // the vector is appended to
    EXPECT_EQ(listAKISCertificates(slot, &certificates), 0);
    ASSERT_EQ(certificates.size(), 4u);
    EXPECT_EQ(certificates[1].serialNumber, c().rsa.serial);
    EXPECT_EQ(certificates[2].serialNumber, c().p256.serial);
    EXPECT_EQ(certificates[3].serialNumber, c().rsa.serial);
    EXPECT_EQ(akis::cachedCertificateCount(), 2u);

    // The certificate of the first file is appended to the byte array, so the earlier content
    // "old" must still stand in front of the DER bytes.
    QByteArray first("old");
    EXPECT_EQ(retrieveAKISCertificate(slot, &first), 0);
    EXPECT_EQ(first, "old" + readFile(c().rsa.certificate));
}

TEST_F(AkisCard, LookupOfASerialTheCardDoesNotHold)
{
    insert(READER, akisCard({c().p256, c().rsa}));
    // The lookup throws a plain int, so the value is caught and compared here; EXPECT_THROW would
    // check only the type. The cache is empty at this point, so the card itself has to be read.
    try {
        retrieveAKISCertificateWithSerialNumber(slot, "123");
        FAIL() << "a certificate of the card was returned for a serial it does not hold";
    } catch (int code) {
        EXPECT_EQ(code, 516);
    }
    EXPECT_EQ(retrieveAKISCertificateWithSerialNumber(slot, c().rsa.serial).serialNumber, c().rsa.serial);

    CardSimulator::resetAll();
    // Resetting the simulator does not touch the library's cache. Without this call the RSA serial
    // found above could still be served from memory and the empty card would never be noticed.
    akis::clearCachedCertificates();
    insert(READER, akisCard({}));
    EXPECT_THROW(retrieveAKISCertificateWithSerialNumber(slot, c().rsa.serial), std::out_of_range);
}

TEST_F(AkisCard, SignaturesVerifyWithOpenssl)
{
    const QByteArray message = "Tolvane signs this text.";
    // `data` is what the library is asked to sign: a DigestInfo around the hash for RSA, the bare
    // hash for ECDSA. `digest` is for OpenSSL, which hashes `message` itself. The second RSA row
    // differs from the first only in psoChunk, so the signature must come out the same way when
    // the card is set up with it.
    const struct {
        const char *name;
        const Credential *credential;
        QString algorithm;
        QByteArray data;
        std::string digest;
        QJsonObject extra;
    } cases[] = {
        {"RSA 2048", &c().rsa, "rsa-with-sha256", sha256DigestInfo(message), "sha256", {}},
        {"RSA 2048 in pieces", &c().rsa, "rsa-with-sha256", sha256DigestInfo(message), "sha256", {{"psoChunk", 100}}},
        {"ECDSA P-256", &c().p256, "ecdsa-with-sha256", sha256(message), "sha256", {}},
        {"ECDSA P-384", &c().p384, "ecdsa-with-sha384", sha384(message), "sha384", {}},
    };
    for (const auto &s : cases) {
        CardSimulator::resetAll();
        insert(READER, akisCard({c().rsa, c().p256, c().p384}, s.extra));
        QByteArray signature;
        EXPECT_EQ(signWithAKISCertificate(slot, "1234", s.credential->serial, s.algorithm, s.data, &signature), 0u)
            << s.name;
        std::string output;
        EXPECT_TRUE(opensslVerifies(c().dir, *s.credential, s.digest, message, signature, &output))
            << s.name << ": " << output;
        const std::vector<std::string> commands = loggedCommands(READER);
        // The 04 at the end is the length of the PIN "1234". Exactly one VERIFY and one PSO
        // COMPUTE DIGITAL SIGNATURE (002A9E9A) are allowed, so a silent retry would fail the test.
        EXPECT_EQ(countCommands(commands, "0020008104"), 1) << s.name;
        EXPECT_EQ(countCommands(commands, "002A9E9A"), 1) << s.name;
    }
}

TEST_F(AkisCard, WrongAndBlockedPinsStopAtTheVerification)
{
    insert(READER, akisCard({c().rsa}));
    const QByteArray data = sha256DigestInfo("x");
    // akisCard() gives the PIN three tries. 9999 leaves two and 9998 leaves one, both reported as
    // 27; 9997 uses the last and is reported as 38. After that even the right PIN is refused, with
    // 16. The order of the rows therefore matters.
    const struct {
        const char *pin;
        unsigned long code;
    } attempts[] = {{"9999", 27}, {"9998", 27}, {"9997", 38}, {"1234", 16}};
    for (const auto &a : attempts) {
        // Clearing per attempt makes the last logged command belong to this attempt and not to an
        // earlier one.
        CardSimulator::clearLog(READER);
        QByteArray signature;
        EXPECT_EQ(signWithAKISCertificate(slot, a.pin, c().rsa.serial, "rsa-with-sha256", data, &signature), a.code)
            << a.pin;
        EXPECT_TRUE(signature.isEmpty());
        const std::vector<std::string> commands = loggedCommands(READER);
        ASSERT_FALSE(commands.empty());
        // Eight hex digits are the four header bytes of VERIFY for PIN reference 81. With this as
        // the last command, neither the key selection nor the signature followed the refusal.
        EXPECT_EQ(commands.back().substr(0, 8), "00200081") << "no command after a refused VERIFY";
    }
    EXPECT_EQ(CardSimulator::state(READER).value("pinTries").toInt(), 0);
}

TEST_F(AkisCard, PinNeverReachesTheLog)
{
    // A log of this test's own: the program's log holds the records of the suite's other tests,
    // some run side by side, and their numbers (a certificate's end in milliseconds) may hold the
    // same six digits as a PIN.
    struct OwnLog {
        OwnLog() { velk::logging::configureWithPath(dir.file("library.log"), false); }
        ~OwnLog() { velk::logging::configureWithPath(programLog, false); }
        // Members are initialised before the constructor body runs, so this holds the old log path
        // before logging is redirected. The destructor body runs before `dir` is destroyed, so
        // logging is back on the old file before the temporary directory goes, also when an ASSERT
        // leaves the test early.
        const std::string programLog = libraryLogFile();
        TempDir dir;
    } ownLog;
    insert(READER, akisCard({c().rsa}, {{"pin", "861937"}, {"soPin", "40719283"}}));
    QByteArray signature;
    EXPECT_EQ(signWithAKISCertificate(slot, "861937", c().rsa.serial, "rsa-with-sha256", sha256DigestInfo("x"),
                                      &signature),
              0u);
    // A refused PIN must stay out of the log just as an accepted one, so one wrong value is tried
    // as well.
    EXPECT_EQ(signWithAKISCertificate(slot, "742651", c().rsa.serial, "rsa-with-sha256", sha256DigestInfo("x"),
                                      &signature),
              27u);
    EXPECT_EQ(changePin(slot, "861937", "529374"), 0u);
    EXPECT_EQ(resetPin(slot, "40719283", "318642"), 0u);
    // Records still held in a buffer would be missing from the file, and the checks below would
    // pass without having seen them.
    el::Loggers::flushAll();
    const QByteArray log = readFile(libraryLogFile());
    // An empty log contains no PIN either, so without this check the loop would prove nothing.
    ASSERT_FALSE(log.isEmpty());
    for (const char *pin : {"861937", "742651", "529374", "318642", "40719283"})
        EXPECT_FALSE(log.contains(pin)) << pin;
}

TEST_F(AkisCard, ChangePin)
{
    insert(READER, akisCard({c().rsa}));
    EXPECT_EQ(changePin(slot, "0000", "5678"), 27u);
    // 0024 is CHANGE REFERENCE DATA. The old PIN is verified first, and after a refusal the change
    // command is not sent at all.
    EXPECT_EQ(countCommands(loggedCommands(READER), "00240081"), 0);
    EXPECT_EQ(CardSimulator::state(READER).value("pin").toString(), "1234");

    EXPECT_EQ(changePin(slot, "1234", "5678"), 0u);
    EXPECT_EQ(CardSimulator::state(READER).value("pin").toString(), "5678");
    QByteArray signature;
    EXPECT_EQ(signWithAKISCertificate(slot, "5678", c().rsa.serial, "rsa-with-sha256", sha256DigestInfo("x"),
                                      &signature),
              0u);
}

TEST_F(AkisCard, ResetPinUnblocksWithTheSecurityOfficerPin)
{
    insert(READER, akisCard({c().rsa}, {{"pinTries", 1}}));
    // A single try is left, so this one wrong PIN brings the counter to 0. The code expected is
    // still 27, whereas the signature that uses up the last try above gives 38.
    EXPECT_EQ(changePin(slot, "0000", "5678"), 27u);  // blocks the PIN
    EXPECT_EQ(CardSimulator::state(READER).value("pinTries").toInt(), 0);

    CardSimulator::clearLog(READER);
    EXPECT_EQ(resetPin(slot, "87654321", "2468"), 73u);
    // 002C is RESET RETRY COUNTER. It must not be sent after the security officer PIN was refused.
    EXPECT_EQ(countCommands(loggedCommands(READER), "002C"), 0);

    EXPECT_EQ(resetPin(slot, "12345678", "2468"), 0u);
    const QJsonObject state = CardSimulator::state(READER);
    EXPECT_EQ(state.value("pin").toString(), "2468");
    // The counter returns to the 1 this card was inserted with, not to the default of 3.
    EXPECT_EQ(state.value("pinTries").toInt(), 1);
    EXPECT_EQ(changePin(slot, "2468", "1357"), 0u);
}

TEST_F(AkisCard, PinOperationsNeedThePkcs15Application)
{
    insert(READER, QJsonObject{{"personality", "blank"}});
    EXPECT_EQ(resetPin(slot, "12345678", "2468"), 73u);
    EXPECT_EQ(changePin(slot, "1234", "2468"), 73u);
}

TEST_F(AkisCard, PinPadReaderTakesThePinFromItsKeypad)
{
    const int pinPadSlot = slotOfRigReader(PIN_PAD_READER);
    ASSERT_GT(pinPadSlot, 0);
    // The command carries six FF bytes where PIN digits would stand, so the log can show that the
    // library sent no digits of its own.
    const std::string pinPadVerify = "00200081" "06" "FFFFFFFFFFFF" "00";
    // The program passes "1234" in both rows. The second still ends in 27 because the keypad
    // supplies 4321, which proves that the keypad's PIN is the one checked.
    const struct {
        const char *keypad;
        unsigned long code;
    } cases[] = {{"1234", 0}, {"4321", 27}};
    for (const auto &k : cases) {
        CardSimulator::resetAll();
        insert(PIN_PAD_READER, akisCard({c().rsa}, {{"pinPadInput", k.keypad}}));
        QByteArray signature;
        // The PIN given to the program is not used on such a reader.
        EXPECT_EQ(signWithAKISCertificate(pinPadSlot, "1234", c().rsa.serial, "rsa-with-sha256",
                                          sha256DigestInfo("x"), &signature),
                  k.code)
            << k.keypad;
        const std::vector<std::string> commands = loggedCommands(PIN_PAD_READER);
        EXPECT_EQ(countCommands(commands, pinPadVerify), 1) << k.keypad;
        EXPECT_EQ(countCommands(commands, "0020008104"), 0) << k.keypad;
    }
}

TEST_F(AkisCard, SlotWithoutReader)
{
    // Slots count from 1, so 0 lies below the range and 99 stands for a number beyond the readers
    // present. Each operation must report 8 and leave its output empty.
    for (int missing : {0, 99}) {
        std::vector<Certificate> certificates;
        EXPECT_EQ(listAKISCertificates(missing, &certificates), 8) << missing;
        EXPECT_TRUE(certificates.empty());
        QByteArray signature;
        EXPECT_EQ(signWithAKISCertificate(missing, "1234", "1", "rsa-with-sha256", sha256DigestInfo("x"), &signature),
                  8u)
            << missing;
        EXPECT_EQ(resetPin(missing, "12345678", "2468"), 8u) << missing;
        EXPECT_EQ(changePin(missing, "1234", "2468"), 8u) << missing;
        QByteArray der;
        EXPECT_EQ(retrieveAKISCertificate(missing, &der), 8) << missing;
    }
}

TEST_F(AkisCard, SigningFaults)
{
    const QByteArray data = sha256DigestInfo("x");
    {
        insert(READER, akisCard({c().rsa}, {{"signatureFailure", "6A80"}}));
        QByteArray signature;
        // The card's status word 6A80 is handed back unchanged as the result, not translated into
        // one of the library's small codes.
        EXPECT_EQ(signWithAKISCertificate(slot, "1234", c().rsa.serial, "rsa-with-sha256", data, &signature), 0x6A80u);
        EXPECT_TRUE(signature.isEmpty());
    }
    {
        CardSimulator::resetAll();
        insert(READER, akisCard({c().rsa}));
        QByteArray signature;
        // The card holds only the RSA credential. The code is the same 516 that the serial lookup
        // throws, and neither MANAGE SECURITY ENVIRONMENT (0022) nor PSO (002A) may be sent.
        EXPECT_EQ(signWithAKISCertificate(slot, "1234", c().p256.serial, "ecdsa-with-sha256", sha256("x"), &signature),
                  516u);
        const std::vector<std::string> commands = loggedCommands(READER);
        EXPECT_EQ(countCommands(commands, "0022"), 0) << "no security environment without a key";
        EXPECT_EQ(countCommands(commands, "002A"), 0);
    }
    {
        CardSimulator::clearLog(READER);
        QByteArray signature;
        // 256 bytes fill the whole modulus of a 2048-bit key and leave no room for PKCS #1
        // padding. The refusal must come before any command, so no PIN try is spent.
        EXPECT_EQ(signWithAKISCertificate(slot, "1234", c().rsa.serial, "rsa-with-sha256", QByteArray(256, 'd'),
                                          &signature),
                  41u);
        EXPECT_TRUE(CardSimulator::apduLog(READER).isEmpty());
    }
    {
        CardSimulator::remove(READER);
        QByteArray signature;
        EXPECT_EQ(signWithAKISCertificate(slot, "1234", c().rsa.serial, "rsa-with-sha256", data, &signature),
                  static_cast<unsigned long>(static_cast<long>(velk::tolvane::apdu::PCSC_E_NO_SMARTCARD)));
    }
}

TEST_F(AkisCard, CardHeldElsewhereIsNotUsed)
{
    insert(READER, akisCard({c().rsa}));
    velk::kxsigner::pcsc::PcscContext context;
    ASSERT_EQ(context.establish(), 0);
    velk::kxsigner::pcsc::CardHandle holder;
    // While this handle is connected the library cannot use the card. Listing treats that like a
    // reader with nothing to read and returns 0, but signing passes on the PC/SC sharing error.
    ASSERT_EQ(holder.connect(context.get(), rigReaderName(READER).toStdString()), 0);

    std::vector<Certificate> certificates;
    EXPECT_EQ(listAKISCertificates(slot, &certificates), 0);
    EXPECT_TRUE(certificates.empty());
    QByteArray signature;
    EXPECT_EQ(signWithAKISCertificate(slot, "1234", c().rsa.serial, "rsa-with-sha256", sha256DigestInfo("x"),
                                      &signature),
              static_cast<unsigned long>(static_cast<long>(velk::tolvane::apdu::PCSC_E_SHARING_VIOLATION)));

    // The card must be released here, not at the end of the scope, for the next listing to reach
    // it. The vector was still empty, so exactly one certificate is expected.
    holder.disconnect();
    EXPECT_EQ(listAKISCertificates(slot, &certificates), 0);
    EXPECT_EQ(certificates.size(), 1u);
}

TEST_F(AkisCard, IdentityCardIsSignedInItsFixedEnvironment)
{
    insert(READER, QJsonObject{{"personality", "tckk"},
                               {"pin", "1234"},
                               {"credentials", QJsonArray{QJsonObject{
                                                   {"certificate", QString::fromStdString(c().rsa.certificate)},
                                                   {"privateKey", QString::fromStdString(c().rsa.privateKey)}}}}});
    std::vector<Certificate> certificates;
    EXPECT_EQ(listAKISCertificates(slot, &certificates), 0);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(certificates[0].serialNumber, c().rsa.serial);

    // The listing's own commands are dropped, so the counts below belong to the signature alone.
    CardSimulator::clearLog(READER);
    const QByteArray message = "identity";
    QByteArray signature;
    EXPECT_EQ(signWithAKISCertificate(slot, "1234", c().rsa.serial, "rsa-with-sha256", sha256DigestInfo(message),
                                      &signature),
              0u);
    std::string output;
    EXPECT_TRUE(opensslVerifies(c().dir, c().rsa, "sha256", message, signature, &output)) << output;
    const std::vector<std::string> commands = loggedCommands(READER);
    EXPECT_EQ(countCommands(commands, "00A40000023D0000"), 0);
    // Directory 3D01 is selected, not the 3D00 checked on the line before.
    EXPECT_EQ(countCommands(commands, "00A40000023D0100"), 1);
    EXPECT_EQ(countCommands(commands, "00A40200022F"), 0) << "no directory read";
    // In this MANAGE SECURITY ENVIRONMENT command, tag 80 carries algorithm reference 92 and tag
    // 84 carries key reference 81.
    EXPECT_EQ(countCommands(commands, "002241B60680019284018100"), 1);
}
