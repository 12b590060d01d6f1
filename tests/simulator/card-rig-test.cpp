// The rig around the cards: insertion and removal as pcscd sees them, ATRs, the APDU log,
// the control protocol, and the PKCS#15 directories of the AKIS card.

#include "rig-card.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace tolvane::test {
namespace {

class RigControlTest : public RigTest {};

TEST_F(RigControlTest, InsertAndRemoveAreSeenByPcscdWithEachPersonalitysAtr)
{
    struct Case {
        QJsonObject card;
        const char *atr;
    } cases[] = {
        {akisCard({&Credentials::rsa()}), "3B65587E645BDA17E25B3A7DF18DA9FE9396C0FC37B584"},
        {tckkCard(Credentials::rsa()), "3B8B574E7D09656FEAF6A090EF6E2C295B109A29036EBD"},
        {QJsonObject{{"personality", "blank"}}, "3B8180018080"},
        {QJsonObject{{"personality", "blank"}, {"atr", "3BBA11008131FE4D55454B41452056312E30AE"}},
         "3BBA11008131FE4D55454B41452056312E30AE"},
    };
    // each insertion replaces the card before it in the same reader
    for (const Case &c : cases) {
        SCOPED_TRACE(c.atr);
        // There is no removal between the rounds. The RigCard of a round lives inside the loop
        // body, so it is gone before the next card goes in.
        CardSimulator::insert(2, c.card);
        EXPECT_TRUE(CardSimulator::state(2).value("present").toBool());
        RigCard card(2);
        EXPECT_EQ(card.atr().toHex().toUpper(), QByteArray(c.atr));
    }
    CardSimulator::remove(2);
    EXPECT_FALSE(CardSimulator::state(2).value("present").toBool());
    // Connecting to a reader without a card throws in the constructor, so no RigCard exists for an
    // empty reader.
    EXPECT_THROW(RigCard card(2), std::runtime_error);
}

TEST_F(RigControlTest, ReadersAreIndependent)
{
    CardSimulator::insert(0, akisCard({&Credentials::rsa()}));
    CardSimulator::insert(5, tckkCard(Credentials::rsa()));
    RigCard akis(0);
    RigCard identity(5);
    // File 3D10 exists on the identity card but not on the AKIS card, so the two answers to one
    // command show which card replied.
    EXPECT_EQ(akis.sw("00 A4 00 0C 02 3D10"), 0x6A82);
    EXPECT_EQ(identity.sw("00 A4 00 0C 02 3D10"), 0x9000);
    // Each log holds the one command sent to its own reader. Inserting a card and connecting to it
    // add no entries.
    EXPECT_EQ(CardSimulator::apduLog(0).size(), 1);
    EXPECT_EQ(CardSimulator::apduLog(5).size(), 1);
    EXPECT_FALSE(CardSimulator::state(3).value("present").toBool());
}

TEST_F(RigControlTest, ApduLogKeepsCommandsAndAnswersInOrder)
{
    CardSimulator::insert(1, akisCard({&Credentials::rsa()}));
    RigCard card(1);
    card.transmit("00 A4 00 0C 02 3F00");
    // The MF is selected here, not the application that holds the PIN, so the answer is 6A88. That
    // gives the log a second answer that differs from the first.
    card.transmit("00 20 00 81 04 31323334");
    const QJsonArray log = CardSimulator::apduLog(1);
    ASSERT_EQ(log.size(), 2);
    // The log writes commands as upper-case hex without spaces, and the answer with its status
    // word at the end.
    EXPECT_EQ(log[0].toObject().value("c").toString(), "00A4000C023F00");
    EXPECT_EQ(log[0].toObject().value("r").toString(), "9000");
    EXPECT_EQ(log[1].toObject().value("c").toString(), "002000810431323334");
    EXPECT_EQ(log[1].toObject().value("r").toString(), "6A88");
    // Clearing empties the log but leaves the card and its connection in use, so the next command
    // becomes entry one.
    CardSimulator::clearLog(1);
    EXPECT_TRUE(CardSimulator::apduLog(1).isEmpty());
    card.transmit("00 A4 00 0C 02 3F00");
    EXPECT_EQ(CardSimulator::apduLog(1).size(), 1);
}

TEST_F(RigControlTest, ControlErrorsAreReported)
{
    // The description is otherwise that of a good card, so the paths to files that do not exist
    // are what makes the insertion fail.
    QJsonObject missing = akisCard({&Credentials::rsa()});
    missing["credentials"] = QJsonArray{QJsonObject{{"certificate", "/nonexistent.der"}, {"privateKey", "/nonexistent.pem"}}};
    // Each request breaks one rule of the control protocol: an unknown command, a reader outside 0
    // to 5 or given as text, an unknown personality, missing credential files, an ATR cut short, a
    // status word of one byte, a hold path that is relative or not text, and a read from an empty
    // reader. A new rule for requests deserves a line here.
    const QJsonObject wrong[] = {
        QJsonObject{{"command", "fly"}},
        QJsonObject{{"command", "state"}, {"reader", 6}},
        QJsonObject{{"command", "state"}, {"reader", "0"}},
        QJsonObject{{"command", "insert"}, {"reader", 0}, {"card", QJsonObject{{"personality", "unknown"}}}},
        QJsonObject{{"command", "insert"}, {"reader", 0}, {"card", missing}},
        QJsonObject{{"command", "insert"}, {"reader", 0}, {"card", QJsonObject{{"personality", "blank"}, {"atr", "3B"}}}},
        QJsonObject{{"command", "insert"},
                    {"reader", 0},
                    {"card", QJsonObject{{"personality", "akis"}, {"signatureFailure", "69"}}}},
        QJsonObject{{"command", "insert"},
                    {"reader", 0},
                    {"card", QJsonObject{{"personality", "akis"}, {"signatureHold", "relative/hold"}}}},
        QJsonObject{{"command", "insert"}, {"reader", 0}, {"card", QJsonObject{{"personality", "akis"}, {"signatureHold", 5}}}},
        QJsonObject{{"command", "readFile"}, {"reader", 0}, {"path", "3F00/3D00"}},
    };
    for (const QJsonObject &request : wrong)
        EXPECT_THROW(CardSimulator::request(request), std::runtime_error) << QJsonDocument(request).toJson().constData();
    // The refused insertions must leave no card behind in reader 0, and the simulator must still
    // be serving requests after all of them.
    EXPECT_FALSE(CardSimulator::state(0).value("present").toBool());
    EXPECT_THROW(CardSimulator::state(7), std::runtime_error);
    EXPECT_TRUE(CardSimulator::isRunning());
}

class Pkcs15Test : public RigTest {};

// Selects a file with a command that asks for its FCP, takes the size from there and reads until
// that many bytes are in. The result is shorter than the size if the card stops giving data, so
// callers compare the content.
QByteArray readWholeFile(RigCard &card, const char *select)
{
    const QByteArray fcp = card.transmit(select);
    EXPECT_EQ(statusWord(fcp), 0x9000);
    // The FCP starts with its own tag and length, then 80 02 and the size, high byte first. Bytes
    // 4 and 5 of 03 20, for example, mean 800 bytes.
    const int size = (static_cast<unsigned char>(fcp.at(4)) << 8) | static_cast<unsigned char>(fcp.at(5));
    QByteArray data;
    while (data.size() < size) {
        // P1 and P2 carry the offset, which is the number of bytes read so far: after 256 bytes
        // they are 01 00. The closing Le of 00 asks for up to 256 bytes.
        const QByteArray command = hex("00 B0") + QByteArray(1, static_cast<char>(data.size() >> 8))
            + QByteArray(1, static_cast<char>(data.size() & 0xFF)) + QByteArray(1, 0);
        const QByteArray response = card.transmit(command);
        // An answer with nothing but a status word would not move the offset, and without this
        // exit the loop would repeat the same read forever.
        if (response.size() <= 2)
            break;
        data += responseData(response);
    }
    return data;
}

// Serial, issuer and subject are whole DER elements with tag and length, ready to compare with
// elements in the card's directories. Only keyId is a bare value.
struct CertificateParts {
    QByteArray serial;   // INTEGER as encoded
    QByteArray issuer;
    QByteArray subject;
    QByteArray keyId;    // SHA-1 of the subjectPublicKey bits
};

// Picks the fields by their place in the TBSCertificate. Without the version they are serial
// number 0, signature algorithm 1, issuer 2, validity 3, subject 4 and subjectPublicKeyInfo 5.
CertificateParts partsOf(const QByteArray &certificate)
{
    QList<QByteArray> tbs = derChildren(derChildren(certificate).at(0));
    // The version is optional and tagged A0. Dropping it makes the positions below the same for
    // certificates with and without it.
    if (static_cast<unsigned char>(tbs.at(0).at(0)) == 0xA0)
        tbs.removeFirst();
    // The first content byte of a BIT STRING counts its unused bits and is no part of the key, so
    // mid(1) leaves it out of the hash.
    const QByteArray bits = derContent(derChildren(tbs.at(5)).at(1));
    return {tbs.at(0), tbs.at(2), tbs.at(4), QCryptographicHash::hash(bits.mid(1), QCryptographicHash::Sha1)};
}

TEST_F(Pkcs15Test, DirectoriesTieCertificatesToKeys)
{
    const Credential *credentials[] = {&Credentials::rsa(), &Credentials::ec256()};
    CardSimulator::insert(0, akisCard({credentials[0], credentials[1]}));
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 04 0C 07 504B43532D3135"), 0x9000);
    // A directory file is a row of DER entries with no element around them, so derElements splits
    // it where derChildren would look inside one element.
    const QList<QByteArray> certificates = derElements(readWholeFile(card, "00 A4 02 00 02 2F04 00"));
    const QList<QByteArray> privateKeys = derElements(readWholeFile(card, "00 A4 02 00 02 2F01 00"));
    const QList<QByteArray> publicKeys = derElements(readWholeFile(card, "00 A4 02 00 02 2F02 00"));
    ASSERT_EQ(certificates.size(), 2);
    ASSERT_EQ(privateKeys.size(), 2);
    ASSERT_EQ(publicKeys.size(), 2);

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const CertificateParts expected = partsOf(credentials[i]->der);
        // The ID as an OCTET STRING: tag 04, length 20 for a SHA-1 hash, then the hash. The same
        // element must turn up in the certificate, private-key and public-key entries, which is
        // what ties them together.
        const QByteArray keyIdElement = QByteArray(1, 0x04) + QByteArray(1, 20) + expected.keyId;

        const QList<QByteArray> entry = derChildren(certificates[i]);
        ASSERT_EQ(entry.size(), 4);
        EXPECT_EQ(derChildren(entry[1]).at(0), keyIdElement);
        EXPECT_EQ(static_cast<unsigned char>(entry[3].at(0)), 0xA1);
        // Two layers come off here, the A1 tag and the SEQUENCE inside it. What remains is path,
        // subject, issuer and serial number.
        const QList<QByteArray> x509 = derChildren(derChildren(entry[3]).at(0));
        ASSERT_EQ(x509.size(), 4);
        // the path of the certificate file, 2F10 onward
        EXPECT_EQ(derContent(derChildren(x509[0]).at(0)), hex("2F") + QByteArray(1, static_cast<char>(0x10 + i)));
        EXPECT_EQ(x509[1], expected.subject);
        // The directory wraps the issuer in one more tag, so the content of that element equals
        // the whole issuer element of the certificate. Subject and serial number are stored
        // without a wrapper.
        EXPECT_EQ(derContent(x509[2]), expected.issuer);
        EXPECT_EQ(x509[3], expected.serial);

        const QList<QByteArray> privateAttributes = derChildren(derChildren(privateKeys[i]).at(1));
        EXPECT_EQ(privateAttributes.first(), keyIdElement);
        // The last attribute is the key reference as an INTEGER, 02 01 and then i + 1, so the
        // first key has 1 and the second 2.
        EXPECT_EQ(privateAttributes.last(), QByteArray(hex("0201")) + QByteArray(1, static_cast<char>(i + 1)));
        EXPECT_EQ(derChildren(derChildren(publicKeys[i]).at(1)).first(), keyIdElement);

        const QString file = QString("3F00/3D00/2F1%1").arg(i);
        EXPECT_EQ(CardSimulator::readFile(0, file), credentials[i]->der);
    }
    // the public-key entry points to an EF holding the key (RSA: RSAPublicKey, the subjectPublicKey bits)
    const QList<QByteArray> rsaPublic = derChildren(derChildren(publicKeys[0]).at(2));
    // Three wrappers lie between the type attributes and the path, whose content is the two-byte
    // file identifier.
    const QByteArray path = derContent(derChildren(derChildren(rsaPublic.at(0)).at(0)).at(0));
    EXPECT_EQ(path, hex("4B10"));
    QList<QByteArray> tbs = derChildren(derChildren(credentials[0]->der).at(0));
    // The version has not been removed from this list, so subjectPublicKeyInfo is at 6 and not at
    // 5 as in partsOf.
    const QByteArray rsaBits = derContent(derChildren(tbs.at(6)).at(1)).mid(1);
    EXPECT_EQ(CardSimulator::readFile(0, "3F00/3D00/4B10"), rsaBits);

    // the serial number with its top bit set keeps its leading zero
    EXPECT_EQ(partsOf(credentials[0]->der).serial, hex("020A008A1122334455667788"));
}

TEST_F(Pkcs15Test, KeyPairWithoutCertificateTakesAStoredOne)
{
    const Credential &rsa = Credentials::rsa();
    QJsonObject akis = akisCard({&rsa});
    akis["personalisation"] = "key-pair-no-certificate";
    akis["cardSerial"] = "0011223344556677";
    CardSimulator::insert(0, akis);
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 04 00 07 504B43532D3135 00"), 0x9000);
    EXPECT_EQ(card.transmit("80 1B 00 11 00"), hex("0011223344556677 9000"));
    // The answer has 62 and a length in front, so bytes 2 to 5 are the size field. It reads 0000:
    // the certificate directory exists but is empty.
    EXPECT_EQ(card.transmit("00 A4 02 00 02 2F04 00").mid(2, 4), hex("8002 0000"));
    const QList<QByteArray> publicKeys = derElements(readWholeFile(card, "00 A4 02 00 02 2F02 00"));
    ASSERT_EQ(publicKeys.size(), 1);
    // The key's ID is already the hash that the certificate's public key gives, so a certificate
    // stored later can be matched to this key.
    EXPECT_EQ(derContent(derChildren(derChildren(publicKeys[0]).at(1)).at(0)), partsOf(rsa.der).keyId);
    EXPECT_EQ(card.sw("00 A4 02 00 02 2F10 00"), 0x6A82);

    // store the certificate in chunks and an entry for it
    ASSERT_EQ(card.sw("00 20 00 81 04 31323334"), 0x9000);
    ASSERT_EQ(card.sw("00 A4 02 00 02 2F11 00"), 0x9000);
    // Chunks of 230 bytes keep Lc within its single byte. The offset goes into P1 and P2, so the
    // third chunk, at 460, is written with 01 CC. The last chunk may be shorter, and Lc follows
    // its real size.
    for (int offset = 0; offset < rsa.der.size(); offset += 230) {
        const QByteArray chunk = rsa.der.mid(offset, 230);
        const QByteArray command = hex("00 D6") + QByteArray(1, static_cast<char>(offset >> 8))
            + QByteArray(1, static_cast<char>(offset & 0xFF)) + QByteArray(1, static_cast<char>(chunk.size())) + chunk
            + QByteArray(1, 0);
        ASSERT_EQ(statusWord(card.transmit(command)), 0x9000) << offset;
    }
    ASSERT_EQ(card.sw("00 A4 02 00 02 2F04 00"), 0x9000);
    // A minimal entry of 5 bytes, a SEQUENCE holding the INTEGER 5. Writing it must raise the
    // file's size from 0 to 5, because readWholeFile reads no further than the size in the FCP.
    ASSERT_EQ(card.sw("00 D6 00 00 05 3003020105 00"), 0x9000);
    EXPECT_EQ(readWholeFile(card, "00 A4 02 00 02 2F04 00"), hex("3003020105"));
    EXPECT_EQ(readWholeFile(card, "00 A4 02 00 02 2F11 00"), rsa.der);
    EXPECT_EQ(CardSimulator::readFile(0, "3F00/3D00/2F11"), rsa.der);
}

} // namespace
} // namespace tolvane::test
