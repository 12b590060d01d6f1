// The identity-card operations through pcscd, vpcd and the card simulator.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>

#include "digest-info.h"
#include "akis-rig.h"
#include "card-simulator-client.h"
#include "log-capture.h"
#include "velk-pcsc.h"
#include "velk-tckk.h"
#include "key-pool.h"

using namespace tolvane::test;
using velk::kxsigner::pcsc::retrieveTCKKCertificate;
using velk::kxsigner::pcsc::signWithTCKKCertificate;

namespace {

constexpr int READER = 0;
// No test puts a card in this reader; the rows for a missing card depend on it.
constexpr int EMPTY_READER = 1;
// The reader's name is what selects the PIN-pad form of the PIN command, so this index has to stay
// on a reader with such a name.
constexpr int PIN_PAD_READER = 4;  // "Tolvane TRV-320 Reader 00 00"

const QByteArray MESSAGE("Tolvane identity card test message");

struct Credentials {
    // Has to stay the first member: both credentials below write their files into it while they
    // are initialised.
    TempDir dir;
    Credential rsa = makeCredential(dir, "holder", KeyKind::Rsa2048, "305419896");
    // A 128-byte signature arrives in parts whose GET RESPONSE length differs from SW2.
    Credential rsa1024 = makeRsa1024();

    Credential makeRsa1024()
    {
        Credential credential;
        credential.certificate = dir.file("small.der");
        credential.privateKey = dir.file("small.key.pem");
        credential.publicKey = dir.file("small.pub.pem");
        std::string output;
        // The steps are joined with &&, so the public key is extracted only after the certificate
        // has been made, and one exit status covers both. A 1024-bit key gives the 128-byte
        // signatures that the GET RESPONSE test needs.
        const int status = runCommand(
            "openssl req -x509 -key " + shellQuote(nextPooledRsaKey(1024)) +
                " -sha256 -nodes -days 30 -subj /CN=small -keyout " + shellQuote(credential.privateKey) +
                " -outform DER -out " + shellQuote(credential.certificate) + " && openssl x509 -inform DER -in " +
                shellQuote(credential.certificate) + " -pubkey -noout > " + shellQuote(credential.publicKey) + " 2>&1",
            &output);
        // An exception is used because this runs during member initialisation, where no ASSERT can
        // end the test. The static in credentials() then counts as not initialised, and the next
        // call tries again.
        if (status != 0)
            throw std::runtime_error("openssl could not make the 1024-bit credential: " + output);
        return credential;
    }
};

// Made on first use, inside a test: test discovery runs the program too.
Credentials &credentials()
{
    static Credentials made;
    return made;
}

QJsonObject identityCard(const Credential *credential, const QJsonObject &extra = {})
{
    QJsonArray list;
    // A null credential leaves the list empty, which makes an identity card without a certificate
    // file.
    if (credential) {
        list.append(QJsonObject{{"certificate", QString::fromStdString(credential->certificate)},
                                {"privateKey", QString::fromStdString(credential->privateKey)}});
    }
    QJsonObject card{{"personality", "tckk"}, {"pin", "583920"}, {"pinTries", 3}, {"credentials", list}};
    // insert replaces a value whose key exists, so the extra settings win over the defaults above,
    // for example a different pinTries.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        card.insert(it.key(), it.value());
    return card;
}

// `openssl pkeyutl -verify` of a signature over the bytes the card was given.
::testing::AssertionResult pkeyutlVerifies(const Credential &credential, const std::string &options,
                                           const QByteArray &signed_, const QByteArray &signature)
{
    // The counter gives each call its own pair of files, so the input of a failed check is not
    // overwritten by the next one.
    static int counter = 0;
    const std::string stem = credentials().dir.file("pkeyutl-" + std::to_string(++counter));
    writeFile(stem + ".in", signed_);
    writeFile(stem + ".sig", signature);
    std::string output;
    // pkeyutl compares against the bytes as given and does not hash them. With empty options it
    // uses PKCS#1 v1.5 and needs the full DigestInfo; with the PSS options it needs the bare
    // digest.
    const int status = runCommand("openssl pkeyutl -verify -pubin -inkey " + shellQuote(credential.publicKey) +
                                      " -in " + shellQuote(stem + ".in") + " -sigfile " + shellQuote(stem + ".sig") +
                                      " " + options + " 2>&1",
                                  &output);
    if (status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "openssl pkeyutl: " << output;
}

// The signed 32-bit value that a command handler writes into its reply.
std::int32_t replied(unsigned long code)
{
    // Keeps the low 32 bits: 0xFFFFFFFF8010000C turns back into the negative SCARD_E_NO_SMARTCARD,
    // while small codes such as 41 pass unchanged.
    return static_cast<std::int32_t>(code);
}

class TckkCard : public RigTest {
protected:
    // The card in the reader, its log empty; returns the reader's slot.
    static int insert(int reader, const QJsonObject &card)
    {
        CardSimulator::insert(reader, card);
        // Clearing after the insertion leaves the log to the calls under test.
        CardSimulator::clearLog(reader);
        return slotOfRigReader(reader);
    }
};

} // namespace

TEST_F(TckkCard, ReadsTheWholeCertificateInParts)
{
    const int slot = insert(READER, identityCard(&credentials().rsa));
    const QByteArray der = readFile(credentials().rsa.certificate);
    // Reads go in steps of 256, so more than 512 bytes means at least three of them, with a middle
    // one that is neither first nor last.
    ASSERT_GT(der.size(), 512) << "the file needs several READ BINARY answers";

    QByteArray certificate("kept");
    EXPECT_EQ(retrieveTCKKCertificate(slot, &certificate), 0);
    EXPECT_EQ(certificate, QByteArray("kept") + der);

    // The master file, the identity directory and the certificate file are selected in this order,
    // and the first read must follow directly.
    std::vector<std::string> expected{"00A40000023F0000", "00A40000023D0000", "00A40200022F1000"};
    // The offset stands in P1 and P2, and Le 00 asks for 256 bytes even when fewer remain. A file
    // of 600 bytes would be read at 0000, 0100 and 0200; one of exactly 768 would need no fourth
    // read.
    for (int offset = 0; offset < der.size(); offset += 256) {
        expected.push_back("00B0" + QString::asprintf("%04X", offset).toStdString() + "00");
    }
    EXPECT_EQ(loggedCommands(READER), expected);
}

TEST_F(TckkCard, ACertificateReadThatGivesNothingIsAFailure)
{
    PcscLogCapture log;
    const int count = rigReaderCount();
    // Slots start at 1, so count + 1 lies beyond the last reader only if the count itself is
    // right; a failed count would spoil that row.
    ASSERT_GT(count, 0);
    const int noCertificate = insert(READER, identityCard(nullptr));
    const int blank = insert(2, QJsonObject{{"personality", "blank"}});
    const struct {
        const char *name;
        int slot;
        // Failures on the card's side become -1, whereas a bad slot gives 8 and a missing card the
        // PC/SC code itself.
        int expected;
    } cases[] = {
        {"identity card without 2F10", noCertificate, -1},
        {"card without the identity directory", blank, -1},
        {"slot beyond the readers", count + 1, 8},
        {"slot 0", 0, 8},
        {"reader without a card", slotOfRigReader(EMPTY_READER), static_cast<int>(SCARD_E_NO_SMARTCARD)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray certificate;
        const int result = retrieveTCKKCertificate(c.slot, &certificate);
        EXPECT_EQ(result, c.expected);
        EXPECT_TRUE(certificate.isEmpty());
    }
    // 27266 is 0x6A82 in decimal, the card's answer when the file is not found. The caller gets
    // just -1, so the log is where the status word can be seen.
    EXPECT_TRUE(log.has(el::Level::Error, "PCSC: Cannot perform SelectEF_TCKK_Certificate due to 27266")) << log.dump();
}

TEST_F(TckkCard, SignaturesOfEachAlgorithmVerify)
{
    const QByteArray digest = sha256(MESSAGE);
    const QByteArray digestInfo = sha256DigestInfo(MESSAGE);
    const struct {
        int algorithmId;
        // The input depends on the padding: PKCS#1 v1.5 signs the whole DigestInfo of 51 bytes,
        // PSS the bare digest of 32.
        QByteArray data;
        const char *environment;  // nullptr: no MSE
        const char *verifyOptions;
    } cases[] = {
        {1, digestInfo, "002241B606800192840181" "00", ""},
        {2, digest, "002241B606800191840181" "00",
         "-pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 -pkeyopt rsa_pss_saltlen:32"},
        // the card signs with the environment it has: PKCS#1 v1.5 with its key
        {3, digestInfo, nullptr, ""},
    };
    const int slot = insert(READER, identityCard(&credentials().rsa));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.algorithmId);
        // The card stays in the reader for all rows, so the log is emptied to compare one signing
        // run at a time.
        CardSimulator::clearLog(READER);
        QByteArray signature;
        ASSERT_EQ(signWithTCKKCertificate(slot, c.algorithmId, "583920", c.data, &signature), 0u);
        // The card gives this signature in two halves of 128 bytes; the full size shows that they
        // were joined.
        ASSERT_EQ(signature.size(), 256);
        EXPECT_TRUE(pkeyutlVerifies(credentials().rsa, c.verifyOptions, c.data, signature));

        const std::vector<std::string> commands = loggedCommands(READER);
        // The PIN 583920 appears as its ASCII codes behind length 06. It is verified after the
        // directory is selected and before the environment is set.
        std::vector<std::string> expected{"00A40000023F0000", "00A40000023D0000", "0020000106" "35383339323000"};
        if (c.environment)
            expected.emplace_back(c.environment);
        // The length byte follows the data: 33 for the 51-byte DigestInfo and 20 for the 32-byte
        // digest. The cast to char is enough because both stay far below 256.
        expected.push_back("002A9E9A" + QByteArray(1, static_cast<char>(c.data.size())).toHex().toUpper().toStdString() +
                           c.data.toHex().toUpper().toStdString() + "00");
        // the first answer carries 128 bytes and 6180; 256 - 128 = 80 more are asked for
        expected.emplace_back("00C0000080");
        EXPECT_EQ(commands, expected);
    }
}

TEST_F(TckkCard, GetResponseAsksForWhatTheFirstPartLeftOf256Bytes)
{
    // With psoChunk 16 the 128-byte signature starts with an answer of 16 bytes, so the count the
    // card announces and the count the program asks for differ.
    const int slot = insert(READER, identityCard(&credentials().rsa1024, QJsonObject{{"psoChunk", 16}}));
    const QByteArray digest = sha256(MESSAGE);
    QByteArray signature;
    ASSERT_EQ(signWithTCKKCertificate(slot, 2, "583920", digest, &signature), 0u);
    EXPECT_EQ(signature.size(), 128);
    EXPECT_TRUE(pkeyutlVerifies(credentials().rsa1024,
                                "-pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 -pkeyopt rsa_pss_saltlen:32",
                                digest, signature));
    const QJsonArray log = CardSimulator::apduLog(READER);
    // The second to last entry is read below, so two must exist. In an entry "c" is the command
    // and "r" the card's answer.
    ASSERT_GE(log.size(), 2);
    // 16 bytes came with 6170 (112 left): Le is 256 - 16 = F0, not 70
    EXPECT_TRUE(log.at(log.size() - 2).toObject().value("r").toString().endsWith("6170"));
    EXPECT_EQ(log.last().toObject().value("c").toString(), "00C00000F0");
}

TEST_F(TckkCard, AWrongPinSendsNoEnvironmentAndNoSignatureCommand)
{
    PcscLogCapture log;
    const int slot = insert(READER, identityCard(&credentials().rsa));
    QByteArray signature;
    const unsigned long result = signWithTCKKCertificate(slot, 2, "111111", sha256(MESSAGE), &signature);
    // The verification's own code 27 is not returned: a PIN refused by the card reaches the caller
    // as -1, and 27 appears in the log. A PIN that is too long does return 27, as the failure
    // cases further down show.
    EXPECT_EQ(replied(result), -1);
    EXPECT_TRUE(signature.isEmpty());
    const std::vector<std::string> commands = loggedCommands(READER);
    // Exactly one attempt: a silent repeat would use up a second of the card's three tries, which
    // the pinTries check below would show too.
    EXPECT_EQ(countCommands(commands, "00200001"), 1);
    EXPECT_EQ(countCommands(commands, "0022"), 0);
    EXPECT_EQ(countCommands(commands, "002A"), 0);
    EXPECT_EQ(CardSimulator::state(READER).value("pinTries").toInt(), 2);
    EXPECT_TRUE(log.has(el::Level::Error, "PCSC: Cannot perform VerifyPIN due to 27")) << log.dump();
}

TEST_F(TckkCard, PinPadReaderTakesThePinFromItsKeypad)
{
    const int slot = insert(PIN_PAD_READER, identityCard(&credentials().rsa));
    QByteArray signature;
    // what the program passes is not used; the holder types the card's PIN on the keypad
    EXPECT_EQ(signWithTCKKCertificate(slot, 1, "000000", sha256DigestInfo(MESSAGE), &signature), 0u);
    EXPECT_TRUE(pkeyutlVerifies(credentials().rsa, "", sha256DigestInfo(MESSAGE), signature));
    // The filler bytes stand where the digits would be, so the PIN is not part of the command that
    // the program sends.
    EXPECT_EQ(countCommands(loggedCommands(PIN_PAD_READER), "0020000106FFFFFFFFFFFF00"), 1);
}

TEST_F(TckkCard, FailuresThatSendNothingOrGetNoSignature)
{
    const int slot = insert(READER, identityCard(&credentials().rsa));
    // This card accepts the PIN and fails at the signature with 6982. The command itself reports 0
    // for that, so the caller has to notice the empty signature, which becomes 75.
    const int refusing = insert(2, identityCard(&credentials().rsa, QJsonObject{{"signatureFailure", "6982"}}));
    const int count = rigReaderCount();
    const struct {
        const char *name;
        int slot;
        std::string pin;
        QByteArray data;
        std::int32_t expected;
        // The length checks come before any contact with the card: not even the master file is
        // selected for 256 bytes of data or a PIN of 256 digits.
        bool commandsSent;
    } cases[] = {
        {"data longer than 255 bytes", slot, "583920", QByteArray(256, '\x01'), 41, false},
        {"PIN longer than 255 bytes", slot, std::string(256, '5'), sha256(MESSAGE), 27, false},
        {"slot beyond the readers", count + 1, "583920", sha256(MESSAGE), 8, false},
        {"reader without a card", slotOfRigReader(EMPTY_READER), "583920", sha256(MESSAGE),
         static_cast<std::int32_t>(SCARD_E_NO_SMARTCARD), false},
        {"signature refused by the card", refusing, "583920", sha256(MESSAGE), 75, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows use two readers, and the check below looks at both logs, so both have to be
        // emptied or a command from an earlier row would count.
        CardSimulator::clearLog(READER);
        CardSimulator::clearLog(2);
        QByteArray signature;
        const std::int32_t result = replied(signWithTCKKCertificate(c.slot, 2, c.pin, c.data, &signature));
        EXPECT_EQ(result, c.expected);
        EXPECT_TRUE(signature.isEmpty());
        const bool sent = !CardSimulator::apduLog(READER).isEmpty() || !CardSimulator::apduLog(2).isEmpty();
        EXPECT_EQ(sent, c.commandsSent);
    }
}

TEST_F(TckkCard, ThePinReachesNoLogRecord)
{
    PcscLogCapture log;
    const int slot = insert(READER, identityCard(&credentials().rsa));
    QByteArray signature;
    ASSERT_EQ(signWithTCKKCertificate(slot, 2, "583920", sha256(MESSAGE), &signature), 0u);
    // The PIN differs from the right one in its last digit, which takes the refusal path through
    // the logging code. Its result does not matter here.
    signWithTCKKCertificate(slot, 2, "583921", sha256(MESSAGE), &signature);
    // Both PINs are looked for as text and as the hexadecimal ASCII codes that a logged command
    // would show: 583920 is 35 38 33 39 32 30.
    for (const char *secret : {"583920", "583921", "353833393230", "353833393231"})
        EXPECT_EQ(log.countContaining(secret), 0) << secret << "\n" << log.dump();
    // The log file on disk is searched as well as the captured records; -1 means that the text was
    // not found.
    EXPECT_EQ(readFile(libraryLogFile()).indexOf("583920"), -1);
}
