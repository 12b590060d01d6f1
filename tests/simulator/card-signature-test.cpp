// Signatures made by the simulated cards, checked with openssl against the certificate.

#include "digest-info.h"
#include "rig-card.h"

#include <QCryptographicHash>

#include <chrono>
#include <future>

namespace tolvane::test {
namespace {

class SignatureTest : public RigTest {};

const QByteArray kMessage("The quick brown fox signs the lazy dog");

// Builds the command that signs data. Lc is a single byte, which limits data to 255 bytes, and the
// closing Le of 00 asks for up to 256 bytes, enough for a whole RSA 2048 signature.
QByteArray pso(const QByteArray &data)
{
    return hex("00 2A 9E 9A") + QByteArray(1, static_cast<char>(data.size())) + data + QByteArray(1, 0);
}

// Sends the signature command and follows 61xx with GET RESPONSE for what the card announces.
QByteArray signAndCollect(RigCard &card, const QByteArray &data, int *exchanges = nullptr)
{
    QByteArray response = card.transmit(pso(data));
    QByteArray signature = responseData(response);
    int count = 1;
    // The low byte of 61xx is how much is waiting, and it becomes the Le of the next command: 6180
    // asks for 128 bytes. The limit of 20 ends the loop if a card keeps announcing more, and the
    // check after it then fails.
    while ((statusWord(response) & 0xFF00) == 0x6100 && count < 20) {
        response = card.transmit(hex("00 C0 00 00") + QByteArray(1, static_cast<char>(statusWord(response) & 0xFF)));
        signature += responseData(response);
        ++count;
    }
    EXPECT_EQ(statusWord(response), 0x9000);
    // The signature command itself is counted, so an answer in one piece gives 1 and an answer in
    // two parts gives 2.
    if (exchanges)
        *exchanges = count;
    return signature;
}

struct SignatureCase {
    const char *name;
    bool identityCard;
    // A pointer to the function and not the credential itself, so filling the table below makes no
    // keys. The call happens inside the running test.
    const Credential &(*credential)();
    const char *mse;
    QByteArray (*data)(const QByteArray &);
    const char *opensslArguments;
    // RSA 2048 gives 256 bytes. ECDSA comes as r and s side by side without DER, so 2 x 32 = 64
    // bytes for P-256 and 2 x 48 = 96 for P-384.
    int signatureSize;   // as the card sends it
    bool ecdsa;
};

QByteArray sha256(const QByteArray &m) { return QCryptographicHash::hash(m, QCryptographicHash::Sha256); }
QByteArray sha384(const QByteArray &m) { return QCryptographicHash::hash(m, QCryptographicHash::Sha384); }

// The environment is two fields of 3 bytes: 80 names the algorithm and 84 the key. Algorithm 92 is
// RSA PKCS#1 and takes a whole DigestInfo, while 91 (PSS) and 9B (ECDSA) take the bare hash. Both
// curves share 9B and differ in the hash sent.
const SignatureCase kCases[] = {
    {"AkisRsaPkcs1", false, &Credentials::rsa, "00 22 41 B6 06 800192 840181 00", &sha256DigestInfo, "-sha256", 256,
     false},
    {"AkisEcdsaP256", false, &Credentials::ec256, "00 22 41 B6 06 80019B 840181 00", &sha256, "-sha256", 64, true},
    {"AkisEcdsaP384", false, &Credentials::ec384, "00 22 41 B6 06 80019B 840181 00", &sha384, "-sha384", 96, true},
    {"IdentityRsaPkcs1", true, &Credentials::rsa, "00 22 41 B6 06 800192 840181 00", &sha256DigestInfo, "-sha256",
     256, false},
    {"IdentityRsaPss", true, &Credentials::rsa, "00 22 41 B6 06 800191 840181 00", &sha256,
     "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32", 256, false},
};

// GoogleTest finds this function by its name and signature and prints the case's name in messages
// instead of the raw bytes of the struct.
void PrintTo(const SignatureCase &c, std::ostream *out)
{
    *out << c.name;
}

class SignatureCases : public SignatureTest, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(SignatureCases, VerifiesAgainstTheCertificate)
{
    const SignatureCase &c = GetParam();
    const Credential &credential = c.credential();
    CardSimulator::insert(0, c.identityCard ? tckkCard(credential) : akisCard({&credential}));
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 00 00 02 3D00 00"), 0x9000);
    // The identity card knows its PIN by reference 01, the AKIS card by 81. The steps have to come
    // in this order: application, PIN, environment, signature.
    ASSERT_EQ(card.sw(c.identityCard ? "00 20 00 01 04 31323334 00" : "00 20 00 81 04 31323334"), 0x9000);
    ASSERT_EQ(card.sw(c.mse), 0x9000);
    int exchanges = 0;
    const QByteArray signature = signAndCollect(card, c.data(kMessage), &exchanges);
    // The size is checked before the signature is used, because ecdsaRawToDer works on the raw r
    // and s, and openssl expects them as a DER structure.
    ASSERT_EQ(signature.size(), c.signatureSize);
    // the identity card sends its signature in two parts
    EXPECT_EQ(exchanges, c.identityCard ? 2 : 1);
    EXPECT_TRUE(opensslVerifies(c.opensslArguments, credential, kMessage,
                                c.ecdsa ? ecdsaRawToDer(signature) : signature));
}

// The case name becomes the end of the test's name, as in
// VerifiesAgainstTheCertificate/AkisRsaPkcs1. It must therefore be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Mechanisms, SignatureCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SignatureCase> &info) { return info.param.name; });

TEST_F(SignatureTest, IdentityCardAnswersWithHalfTheSignatureAnd6180)
{
    CardSimulator::insert(0, tckkCard(Credentials::rsa()));
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 00 00 02 3D00 00"), 0x9000);
    ASSERT_EQ(card.sw("00 20 00 01 04 31323334 00"), 0x9000);
    ASSERT_EQ(card.sw("00 22 41 B6 06 800191 840181 00"), 0x9000);
    const QByteArray first = card.transmit(pso(sha256(kMessage)));
    // Half of the 256 bytes comes at once, and 6180 announces the other 128.
    EXPECT_EQ(statusWord(first), 0x6180);
    EXPECT_EQ(first.size(), 128 + 2);
    // a shorter Le than what is left gets that much and the rest announced again
    const QByteArray part = card.transmit("00 C0 00 00 30");
    // 128 bytes were waiting and 48 (hex 30) were taken, so 80 (hex 50) are left and announced.
    EXPECT_EQ(statusWord(part), 0x6150);
    EXPECT_EQ(part.size(), 0x30 + 2);
    const QByteArray rest = card.transmit("00 C0 00 00 50");
    EXPECT_EQ(statusWord(rest), 0x9000);
    EXPECT_TRUE(opensslVerifies("-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32", Credentials::rsa(),
                                kMessage, responseData(first) + responseData(part) + responseData(rest)));
    // any other command drops what was left
    card.transmit(pso(sha256(kMessage)));
    card.sw("00 A4 00 0C 02 3D00");
    EXPECT_EQ(card.sw("00 C0 00 00 80"), 0x6985);
}

TEST_F(SignatureTest, ChainedAnswerWhenTheCardSendsNothingFirst)
{
    QJsonObject akis = akisCard({&Credentials::ec256()});
    // With a chunk of 0 the signature command returns no signature bytes at all, just 6140 for the
    // 64 bytes of a P-256 signature.
    akis["psoChunk"] = 0;
    CardSimulator::insert(0, akis);
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 00 0C 02 3D00"), 0x9000);
    ASSERT_EQ(card.sw("00 20 00 81 04 31323334"), 0x9000);
    ASSERT_EQ(card.sw("00 22 41 B6 06 80019B 840181 00"), 0x9000);
    const QByteArray first = card.transmit(pso(sha256(kMessage)));
    EXPECT_EQ(first, hex("6140"));
    const QByteArray part = card.transmit("00 C0 00 00 20");
    EXPECT_EQ(statusWord(part), 0x6120);
    // Le 00 means up to 256 bytes, so the card hands over the 32 that are left and ends with 9000.
    const QByteArray rest = card.transmit("00 C0 00 00 00");
    EXPECT_EQ(statusWord(rest), 0x9000);
    EXPECT_TRUE(opensslVerifies("-sha256", Credentials::ec256(), kMessage,
                                ecdsaRawToDer(responseData(part) + responseData(rest))));
}

TEST_F(SignatureTest, ShortLeGetsTheRestBehind61xx)
{
    CardSimulator::insert(0, akisCard({&Credentials::rsa()}));
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 00 0C 02 3D00"), 0x9000);
    ASSERT_EQ(card.sw("00 20 00 81 04 31323334"), 0x9000);
    ASSERT_EQ(card.sw("00 22 41 B6 06 800192 840181 00"), 0x9000);
    const QByteArray data = sha256DigestInfo(kMessage);
    // Lc 33 is 51 bytes, the 19-byte DigestInfo prefix and the 32-byte hash. Le is 80 and not 00
    // as in pso, so this card, which otherwise sends all 256 bytes at once, has to split its
    // answer.
    const QByteArray first = card.transmit(hex("00 2A 9E 9A 33") + data + hex("80"));
    EXPECT_EQ(statusWord(first), 0x6180);
    EXPECT_EQ(first.size(), 0x80 + 2);
    const QByteArray rest = card.transmit("00 C0 00 00 80");
    EXPECT_EQ(statusWord(rest), 0x9000);
    EXPECT_TRUE(opensslVerifies("-sha256", Credentials::rsa(), kMessage, responseData(first) + responseData(rest)));
}

TEST_F(SignatureTest, TwoKeysAreChosenByTheirReference)
{
    // Key references follow the order of this list: 81 is the RSA key and 82 the EC key.
    CardSimulator::insert(0, akisCard({&Credentials::rsa(), &Credentials::ec256()}));
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 00 0C 02 3D00"), 0x9000);
    ASSERT_EQ(card.sw("00 20 00 81 04 31323334"), 0x9000);
    EXPECT_EQ(card.sw("00 22 41 B6 06 800192 840182 00"), 0x6A80) << "an EC key cannot do RSA";
    EXPECT_EQ(card.sw("00 22 41 B6 06 800192 840183 00"), 0x6A88) << "no third key";
    EXPECT_EQ(card.sw("00 22 41 B6 06 800192 840101 00"), 0x6A88) << "keys have application references";
    EXPECT_EQ(card.sw("00 22 41 B6 06 800191 840181 00"), 0x6A80) << "no PSS on this card";
    EXPECT_EQ(card.sw("00 22 C3 01 00"), 0x6A88) << "no stored environments";
    // Algorithm and key now fit each other. The refused attempts above must not keep the card from
    // accepting this environment.
    ASSERT_EQ(card.sw("00 22 41 B6 06 80019B 840182 00"), 0x9000);
    const QByteArray signature = signAndCollect(card, sha256(kMessage));
    EXPECT_TRUE(opensslVerifies("-sha256", Credentials::ec256(), kMessage, ecdsaRawToDer(signature)));
    // The environment is accepted at this point, so the refusal comes from the data: 3 bytes are
    // no hash of any size the card signs.
    EXPECT_EQ(card.sw("00 2A 9E 9A 03 010203 00"), 0x6A80) << "not a digest";
}

TEST_F(SignatureTest, StoredEnvironmentWhenTheCardOffersIt)
{
    QJsonObject akis = akisCard({&Credentials::rsa()});
    akis["mseRestore"] = true;
    CardSimulator::insert(0, akis);
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 00 0C 02 3D00"), 0x9000);
    ASSERT_EQ(card.sw("00 20 00 81 04 31323334"), 0x9000);
    EXPECT_EQ(card.sw("00 22 C3 02 00"), 0x6A88);
    // Restoring environment 1 takes the place of setting algorithm and key by hand. The check
    // below shows that it stands for RSA PKCS#1 with the card's key, and number 2 does not exist.
    ASSERT_EQ(card.sw("00 22 C3 01 00"), 0x9000);
    EXPECT_TRUE(opensslVerifies("-sha256", Credentials::rsa(), kMessage, signAndCollect(card, sha256DigestInfo(kMessage))));
}

TEST_F(SignatureTest, SecurityStateAndForcedRefusal)
{
    // Each row leaves out one condition, or none in the last, where the card is told to refuse. An
    // environment can be set without the PIN, so in the first row the refusal comes only with the
    // signature command.
    struct Case {
        const char *name;
        const char *signatureFailure;   // nullptr: none
        bool verify;
        bool environment;
        int sw;
    } cases[] = {
        {"no PIN", nullptr, false, true, 0x6982},
        {"no environment", nullptr, true, false, 0x6985},
        {"refusal asked for", "6A81", true, true, 0x6A81},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject akis = akisCard({&Credentials::rsa()});
        if (c.signatureFailure)
            akis["signatureFailure"] = c.signatureFailure;
        // Every round starts with a newly inserted card, so neither a verified PIN nor an
        // environment carries over from the round before.
        CardSimulator::insert(0, akis);
        RigCard card(0);
        ASSERT_EQ(card.sw("00 A4 00 0C 02 3D00"), 0x9000);
        if (c.verify) {
            ASSERT_EQ(card.sw("00 20 00 81 04 31323334"), 0x9000);
        }
        if (c.environment) {
            ASSERT_EQ(card.sw("00 22 41 B6 06 800192 840181 00"), 0x9000);
        }
        const QByteArray response = card.transmit(pso(sha256DigestInfo(kMessage)));
        EXPECT_EQ(statusWord(response), c.sw);
        EXPECT_EQ(response.size(), 2) << "no signature bytes";
    }
}

// The test holds the signature command as long as it needs, and the card then answers in full.
TEST_F(SignatureTest, AHeldSignatureAnswersOnceReleased)
{
    TempDir dir;
    // A future from std::async waits for its task when it is destroyed. Declared before hold, it
    // is destroyed after it.
    std::future<QByteArray> signing;
    const FileHold hold(dir.file("signature-hold"));
    QJsonObject akis = akisCard({&Credentials::rsa()});
    // The path must be absolute: the control protocol refuses a relative one, as
    // ControlErrorsAreReported expects.
    akis["signatureHold"] = QString::fromStdString(hold.path());
    CardSimulator::insert(0, akis);
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 00 0C 02 3D00"), 0x9000);
    ASSERT_EQ(card.sw("00 20 00 81 04 31323334"), 0x9000);
    ASSERT_EQ(card.sw("00 22 41 B6 06 800192 840181 00"), 0x9000);
    // transmit blocks until the card answers, so it needs a thread of its own. std::launch::async
    // guarantees one; a deferred task would not start before get. The lambda holds card by
    // reference, so leave card alone until get has returned.
    signing = std::async(std::launch::async, [&] { return card.transmit(pso(sha256DigestInfo(kMessage))); });
    // However long the test takes meanwhile, no answer comes while the file is there.
    EXPECT_EQ(signing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Without this release the card would not answer, and get below would keep waiting.
    hold.release();
    const QByteArray response = signing.get();
    ASSERT_EQ(statusWord(response), 0x9000);
    EXPECT_TRUE(opensslVerifies("-sha256", Credentials::rsa(), kMessage, responseData(response)));
}

} // namespace
} // namespace tolvane::test
