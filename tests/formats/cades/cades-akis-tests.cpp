// CAdES-BES signatures through the facade on AKIS cards of the card simulator (pcscd + vpcd),
// verified with `openssl cms -verify` and read with python3-asn1crypto.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>

#include "akis-rig.h"
#include "cades-test-support.h"
#include "card-simulator-client.h"
#include "kxsigner-facade.h"
#include "log-capture.h"
#include "velk-akis.h"

using namespace tolvane::test;

namespace {

// The rig's constructor, card insertion, state queries and command log all take this number, so
// they must keep using the same constant or a test would look at a reader without its card.
constexpr int READER = 1;

// Each test starts with one simulated card holding an RSA 2048, a P-256 and a P-384 credential.
// sign() then drives the facade, and the tests read the result back from the returned hex or from
// the simulator's PIN counter and command log.
class CadesOnAkisCard : public AkisRigTest {
protected:
    CadesOnAkisCard() : AkisRigTest(READER) {}

    // A fatal failure inside the base SetUp returns only from that function, so it has to be asked
    // for here before a card is inserted into a rig that did not come up.
    void SetUp() override
    {
        AkisRigTest::SetUp();
        if (!HasFatalFailure())
            CardSimulator::insert(READER, akisCard({c().rsa, c().p256, c().p384}));
    }

    // GoogleTest runs this even after a failed SetUp or test body, so no card is left over for the
    // next test.
    void TearDown() override { CardSimulator::resetAll(); }

    // The credential's serial selects the key on the card; its file paths are not used here. The
    // fixed time keeps the request the same on each run.
    std::string sign(const Credential &credential, const QByteArray &data, bool attached,
                     const std::string &pin = "1234")
    {
        return velk::kxsigner::signCaDES_BES("akisp11", QString(), pin, credential.serial, slot, true,
                                             QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC), false, {}, data,
                                             attached);
    }
};

} // namespace

TEST_F(CadesOnAkisCard, RsaAndEcdsaSignaturesVerify)
{
    const QByteArray data = "AKIS card signs this content.";
    // Expected values are whole AlgorithmIdentifiers in lower-case hex: 300d is a 9-byte OID with
    // its 2-byte header plus the NULL 0500, 13 bytes in all. The P-384 key moves both the digest
    // and the signature algorithm to SHA-384.
    const struct {
        const char *name;
        const Credential *credential;
        const char *digestAlgorithm;
        const char *signatureAlgorithm;
        QByteArray messageDigest;
    } cases[] = {
        {"RSA 2048", &c().rsa, "300d06096086480165030402010500", "300d06092a864886f70d01010b0500",
         QCryptographicHash::hash(data, QCryptographicHash::Sha256)},
        {"ECDSA P-256", &c().p256, "300d06096086480165030402010500", "300c06082a8648ce3d0403020500",
         QCryptographicHash::hash(data, QCryptographicHash::Sha256)},
        {"ECDSA P-384", &c().p384, "300d06096086480165030402020500", "300c06082a8648ce3d0403030500",
         QCryptographicHash::hash(data, QCryptographicHash::Sha384)},
    };
    for (const auto &k : cases) {
        for (bool attached : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (attached ? " attached" : " detached"));
            const QByteArray der = derOfHex(sign(*k.credential, data, attached));
            std::string output;
            EXPECT_TRUE(cmsVerifies(c().dir, der, attached ? nullptr : &data, rigCaCertificate(), &output)) << output;
            // One extra byte must break verification, in the attached form too, where this content
            // is passed alongside the embedded one.
            const QByteArray other = data + ".";
            EXPECT_FALSE(cmsVerifies(c().dir, der, &other, rigCaCertificate(), &output)) << "other content verifies";

            std::string error;
            const QJsonObject shape = cmsShape(c().dir, der, &error);
            ASSERT_FALSE(shape.isEmpty()) << error;
            EXPECT_EQ(shape["signerCount"].toInt(), 1);
            EXPECT_EQ(shape["certificateCount"].toInt(), 1);
            EXPECT_EQ(shape["sidSerial"].toString().toStdString(), k.credential->serial);
            EXPECT_EQ(shape["digestAlgorithm"].toObject()["der"].toString(), k.digestAlgorithm);
            EXPECT_EQ(shape["signatureAlgorithm"].toObject()["der"].toString(), k.signatureAlgorithm);
            // The SET holds exactly one identifier: 310f announces 15 bytes, the 13 of the
            // identifier plus its 2-byte header.
            EXPECT_EQ(shape["digestAlgorithmsDer"].toString(), QString("310f") + k.digestAlgorithm);
            EXPECT_TRUE(shape["attributesInDerOrder"].toBool());
            EXPECT_EQ(shape["attributes"].toObject()["1.2.840.113549.1.9.4"].toObject()["value"].toString(),
                      QString::fromLatin1(k.messageDigest.toHex()));
            // The certificate hash stays SHA-256 for P-384 as well, unlike the message digest
            // above.
            EXPECT_EQ(shape["attributes"].toObject()["1.2.840.113549.1.9.16.2.47"].toObject()["certHash"].toString(),
                      QString::fromLatin1(QCryptographicHash::hash(readFile(k.credential->certificate),
                                                                   QCryptographicHash::Sha256)
                                              .toHex()));
        }
    }
}

TEST_F(CadesOnAkisCard, CardCodesPassThroughTheFacade)
{
    PcscLogCapture log;
    // A wrong PIN costs one of the three tries, hence the 2 on the next line.
    EXPECT_EQ(thrownCode([&] { sign(c().p256, "data", true, "975318"); }), 27);
    EXPECT_EQ(CardSimulator::state(READER).value("pinTries").toInt(), 2);
    EXPECT_EQ(thrownCode([&] { sign(Credential{"", "", "", "424242", {}}, "data", true); }), 516)
        << "a serial the card does not hold";
    // The missing first letter lets the text match both "Completed" and "completed", the two
    // spellings the facade logs. Both attempts above failed, so neither may appear.
    EXPECT_EQ(log.countContaining("ompleted signing in"), 0);
    // A PIN no time stamp or serial of the log is likely to hold.
    EXPECT_EQ(log.countContaining("975318"), 0) << "a PIN never reaches the log";

    // An ECC key of a size the table does not cover never reaches the PIN verification.
    TempDir dir;
    const Credential p521 = [&] {
        Credential credential;
        credential.certificate = dir.file("p521.der");
        credential.privateKey = dir.file("p521.key.pem");
        credential.serial = "521521";
        std::string output;
        EXPECT_EQ(runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-521 -nodes -days 30 "
                             "-set_serial 521521 -subj /CN=P521 -keyout " +
                                 shellQuote(credential.privateKey) + " -outform DER -out " +
                                 shellQuote(credential.certificate),
                             &output),
                  0)
            << output;
        return credential;
    }();
    // Order matters: the old card goes first, then the cached certificates, so nothing read from
    // it can answer for the new card. Clearing the log after the insertion limits the count below
    // to what sign() sends.
    CardSimulator::resetAll();
    velk::tolvane::apdu::akis::clearCachedCertificates();
    CardSimulator::insert(READER, akisCard({p521}));
    CardSimulator::clearLog(READER);
    EXPECT_EQ(thrownCode([&] { sign(p521, "data", true, "9999"); }), 12);
    // These four bytes are the header of the ISO 7816 VERIFY command: class 00, instruction 20, P1
    // 00, P2 81.
    EXPECT_EQ(countCommands(loggedCommands(READER), "00200081"), 0) << "no PIN verification";
    // The PIN given differs from the one the tests above sign with, so an untouched counter
    // confirms that it was not tried.
    EXPECT_EQ(CardSimulator::state(READER).value("pinTries").toInt(), 3);
}
