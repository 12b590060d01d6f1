/*
 * Keeps still what could vary in a reply, so that a program's answer can be compared byte for byte
 * with a file in the tree. ReferenceToken and ReferenceCards put one and the same credential on a
 * SoftHSM2 token and on two simulated cards, and learn the slots these were given. The slots go
 * into the request tables, and the masks take them out of the replies again, since their numbers
 * are not fixed. matchesReference then compares the masked reply or writes it as the new
 * reference. A change of the documents, the credential or the clock changes signed bytes, and so
 * the kept files.
 */
#include "reference-replies.h"

#include <cstdlib>
#include <stdexcept>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>

#include "akis-rig.h"
#include "softhsm-requests.h"
#include "xades-test-support.h"

namespace tolvane::test {

namespace {

const char *const TOKEN_LABEL = "Reference Token";
const char *const USER_PIN = "1234";
// Both cards are in the rig at the same time, so the two readers must differ.
constexpr int AKIS_READER = 0;
constexpr int IDENTITY_READER = 1;
const char *const AKIS_PIN = "1234";
const char *const IDENTITY_PIN = "583920";

std::string referencePath(const std::string &name)
{
    return sourcePath("tests/requests/chrome/reference-replies/" + name);
}

// Members of extra win, because insert replaces the value of a key that is already there. The
// error cases rest on this: a signing request with USER_PIN gets "0000" in its place.
QJsonObject with(QJsonObject object, const QJsonObject &extra)
{
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, as it would be found at each position.
void replaceAll(std::string *text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

} // namespace

std::vector<std::pair<std::string, std::string>> referenceEnvironment()
{
    // The fixed zone keeps times that are converted to local time the same on machines set to
    // different zones.
    return {{"TOLVANE_TEST_FIXED_CLOCK", "2024-03-05T10:00:00Z"}, {"TZ", "UTC"}};
}

std::string referenceCaCertificate()
{
    return referencePath("credentials/ca.pem");
}

std::string referenceSignerCertificate()
{
    return referencePath("credentials/signer.pem");
}

std::string referenceSignerKey()
{
    return referencePath("credentials/signer-key.pem");
}

std::string referenceSignerSerial()
{
    // Kept as decimal text because the number needs 71 bits and fits no 64-bit integer.
    return "1660279590493650028296"; // 0x5A0102030405060708
}

// Converts the PEM certificate with the openssl program and throws when that fails, so a missing
// file or tool does not end as an empty certificate on the token.
QByteArray referenceSignerDer()
{
    TempDir dir;
    if (runCommand("openssl x509 -in " + shellQuote(referenceSignerCertificate()) + " -outform DER -out " +
                   shellQuote(dir.file("signer.der"))) != 0)
        throw std::runtime_error("cannot read the reference certificate");
    return readFile(dir.file("signer.der"));
}

ReferenceToken::ReferenceToken()
{
    hsm_.addToken(TOKEN_LABEL, "12345678", USER_PIN);
    // Copies: the fixture writes its DER form next to the key.
    TempDir dir;
    writeFile(dir.file("signer-key.pem"), readFile(referenceSignerKey()));
    hsm_.addPrivateKey(TOKEN_LABEL, dir.file("signer-key.pem"), "signer", QByteArray::fromHex("01"));
    writeFile(dir.file("signer.der"), referenceSignerDer());
    std::string output;
    // The certificate gets the id and label of the private key written above. PKCS#11 programs
    // pair a certificate with its key by the id, so the two must stay equal.
    if (hsm_.pkcs11Tool(hsm_.loginArguments(TOKEN_LABEL) + " --write-object " + shellQuote(dir.file("signer.der")) +
                            " --type cert --id 01 --label signer",
                        &output) != 0)
        throw std::runtime_error("cannot write the reference certificate: " + output);
    // SoftHSM2 gives a token its slot number when it is initialised, so the slot is looked up by
    // the label instead of being assumed.
    slot_ = softHsmSlotOfToken(TOKEN_LABEL);
}

QByteArray referenceDocument()
{
    // The escapes are two Turkish letters in UTF-8, two bytes each, so a reply made from text in
    // another encoding would not match its reference.
    return "Referans belge \xc3\xa7\xc4\x9f\n";
}

QByteArray referenceInvoice()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<inv:Invoice xmlns:inv=\"urn:example:invoice\">\n"
           "    <inv:Number>2024/0042</inv:Number>\n"
           "</inv:Invoice>\n";
}

QByteArray referenceCardDocument()
{
    return "Kartla imzalanan referans belge";
}

// Builds the requests in layers: plain gives action and ids, signing adds token, PIN, certificate
// and data, and a case's own members come last and win. The case name is also the file name, so
// renaming a case means renaming its reference.
std::vector<ReferenceCase> tokenReferenceCases(int slot)
{
    const QByteArray data = referenceDocument();
    const QByteArray invoice = referenceInvoice();
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    const QString slotText = QString::number(slot);
    // The transaction id is made from the action, "tx-initialize" for initialize. Cases with the
    // same action therefore share it and are told apart by their names.
    const auto plain = [](const char *action, const QJsonObject &extra = {}) {
        return with({{"action", action}, {"transactionUUID", QString("tx-") + action}, {"jobUUID", "job-R"}}, extra);
    };
    // Takes the bytes to sign as they are: the document for CAdES, the invoice for XAdES and the
    // 32-byte SHA-256 digest for the two digest commands. The Base64 form is made here, so callers
    // must not encode them first.
    const auto signing = [&](const char *action, const QByteArray &bytes, const QJsonObject &extra = {}) {
        return plain(action, with({{"library", "softhsm2"},
                                   {"slotId", slotText},
                                   {"pincode", USER_PIN},
                                   {"certSerialNumber", QString::fromStdString(referenceSignerSerial())},
                                   {"dataBase64", QString::fromLatin1(bytes.toBase64())}},
                                  extra));
    };
    const QJsonObject now{{"addSigningTime", true}};
    return {
        {"initialize", plain("initialize"), true},
        {"listSignerCertificatesAsJSON",
         plain("listSignerCertificatesAsJSON", {{"library", "softhsm2"}, {"slotId", slotText}}), true},
        {"listSignerCertificatesAsJSON-slot-without-digits",
         plain("listSignerCertificatesAsJSON", {{"library", "softhsm2"}, {"slotId", "x12"}}), true},
        {"listSignerCertificatesAsJSON-no-such-slot",
         plain("listSignerCertificatesAsJSON", {{"library", "softhsm2"}, {"slotId", "999999"}}), true},
        {"signCAdES_BES-attached", signing("signCAdES_BES", data, with(now, {{"isAttached", true}})), true},
        // A requested signing time, as the page's clock gives it.
        {"signCAdES_BES-detached",
         signing("signCAdES_BES", data,
                 with(now, {{"isAttached", false}, {"signingTime", "05/03/2024 12:30:00"}})),
         true},
        {"signCAdES_BES_Digest", signing("signCAdES_BES_Digest", digest, now), true},
        {"signPKCS1Padding1.5", signing("signPKCS1Padding1.5", digest), true},
        {"signXaDES_BES_Enveloping", signing("signXaDES_BES_Enveloping", invoice, now), true},
        {"signXaDES_BES_Enveloped",
         signing("signXaDES_BES_Enveloped", invoice, with(now, {{"signatureNodeXPath", "/*"}})), true},
        {"monitorSmartCardActivity", plain("monitorSmartCardActivity", {{"duration", "5"}}), true},
        {"monitorSmartCardActivity-invalid-duration", plain("monitorSmartCardActivity", {{"duration", "x"}}),
         true},
        {"error-wrong-pin", signing("signCAdES_BES", data, {{"pincode", "0000"}}), true},
        {"error-unknown-certificate", signing("signCAdES_BES", data, {{"certSerialNumber", "1"}}), true},
        {"error-undefined-action", plain("signCAdES_EPES"), false},
    };
}

ReferenceCards::ReferenceCards()
{
    // One list serves both cards, so a difference between their replies does not come from the key
    // or the certificate.
    const QJsonArray credentials{QJsonObject{{"certificate", QString::fromStdString(referenceSignerCertificate())},
                                             {"privateKey", QString::fromStdString(referenceSignerKey())}}};
    akisSlot = insertCard(AKIS_READER, QJsonObject{{"personality", "akis"},
                                                   {"pin", AKIS_PIN},
                                                   {"pinTries", 3},
                                                   {"soPin", "12345678"},
                                                   {"soPinTries", 3},
                                                   {"credentials", credentials}});
    identitySlot = insertCard(IDENTITY_READER, QJsonObject{{"personality", "tckk"},
                                                           {"pin", IDENTITY_PIN},
                                                           {"pinTries", 3},
                                                           {"credentials", credentials}});
}

std::vector<ReferenceCase> cardReferenceCases(const ReferenceCards &cards)
{
    const QByteArray data = referenceCardDocument();
    // PKCS#1 v1.5 signs a DigestInfo, which names the hash algorithm, and not the bare digest. The
    // prefix therefore goes before the 32 bytes of the hash.
    const QByteArray digestInfo =
        SHA256_DIGEST_INFO_PREFIX + QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    const QString akis = QString::number(cards.akisSlot);
    const QString identity = QString::number(cards.identitySlot);
    const auto plain = [](const char *action, const QJsonObject &extra = {}) {
        return with({{"action", action}, {"transactionUUID", QString("tx-") + action}, {"jobUUID", "job-C"}}, extra);
    };
    // PKCS#1 v1.5 (1) and the card's own environment (3): RSA-PSS signatures differ each time.
    const auto identitySigning = [&](const char *action, int algorithm, const char *pin = IDENTITY_PIN) {
        // The identity card is addressed by its slot alone: these requests name neither a library
        // nor a certificate serial number. The PIN is a parameter so that the last case can send a
        // wrong one.
        return plain(action, {{"slotId", identity},
                              {"pincode", pin},
                              {"algorithmID", algorithm},
                              {"dataBase64", QString::fromLatin1(digestInfo.toBase64())}});
    };
    return {
        {"card-listCardTypeAndSlots", plain("listCardTypeAndSlots"), true},
        {"card-listSignerCertificatesAsJSON",
         plain("listSignerCertificatesAsJSON", {{"library", "akisp11"}, {"slotId", akis}}), true},
        {"card-signCAdES_BES",
         plain("signCAdES_BES", {{"library", "akisp11"},
                                 {"slotId", akis},
                                 {"pincode", AKIS_PIN},
                                 {"certSerialNumber", QString::fromStdString(referenceSignerSerial())},
                                 {"dataBase64", QString::fromLatin1(data.toBase64())},
                                 {"isAttached", true},
                                 {"addSigningTime", true}}),
         true},
        {"card-listTCKKReaders", plain("listTCKKReaders"), true},
        {"card-retrieveTCKKCertificate", plain("retrieveTCKKCertificate", {{"slotId", identity}}), true},
        {"card-sign_with_TCKK_Certificate", identitySigning("sign_with_TCKK_Certificate", 1), true},
        {"card-sign_RSA_with_TCKK_Certificate", identitySigning("sign_RSA_with_TCKK_Certificate", 3), true},
        {"card-signRSA_PSS", identitySigning("signRSA_PSS", 1), true},
        {"card-signRSA_PSS_WithTCKKCertificate-wrong-pin",
         identitySigning("signRSA_PSS_WithTCKKCertificate", 1, "000000"), true},
    };
}

std::string maskedSlot(std::string reply, int slot, const std::string &mask)
{
    // Slot 12 is the text "12", in Base64 "MTI=". The pattern includes the key and both quotes, so
    // the same characters in another value, or as part of a longer one, are left alone.
    const std::string base64 = QByteArray::number(slot).toBase64().toStdString();
    // Both spellings are tried, with and without a space after the colon, and the one found is
    // kept: the mask must not hide a change in the reply's spacing.
    for (const char *separator : {": ", ":"})
        replaceAll(&reply, std::string("\"slotId\"") + separator + "\"" + base64 + "\"",
                   std::string("\"slotId\"") + separator + "\"" + mask + "\"");
    return reply;
}

std::string maskedSlots(std::string reply, const ReferenceCards &cards)
{
    // The slots must differ. With equal ones the first pass would mask both values as the AKIS
    // slot and leave nothing for the second.
    return maskedSlot(maskedSlot(std::move(reply), cards.akisSlot, "(AKIS slot)"), cards.identitySlot,
                      "(identity card slot)");
}

::testing::AssertionResult matchesReference(const ReferenceCase &c, const char *program, const std::string &reply)
{
    // A case that is not the same in both programs has the program's name before the extension, as
    // in error-undefined-action.P.json for a program P.
    const std::string path = referencePath(c.name + (c.sameInBoth ? std::string() : "." + std::string(program)) +
                                           ".json");
    const QByteArray bytes = QByteArray::fromStdString(reply);
    // Any value that is not empty switches to writing, "0" too. Nothing is compared then and the
    // test succeeds.
    if (const char *write = std::getenv("TOLVANE_WRITE_REFERENCE_REPLIES"); write && *write) {
        writeFile(path, bytes);
        return ::testing::AssertionSuccess() << "written: " << path;
    }
    if (!QFile::exists(QString::fromStdString(path)))
        return ::testing::AssertionFailure() << "no reference " << path;
    const QByteArray expected = readFile(path);
    if (expected == bytes)
        return ::testing::AssertionSuccess();
    // Finds the first byte that differs. When one text is the beginning of the other, this stops
    // at the shorter one's length, which is then the reported position.
    int at = 0;
    while (at < expected.size() && at < bytes.size() && expected[at] == bytes[at])
        ++at;
    // Shows up to 120 bytes of each text, starting 40 before the difference: for a difference at
    // byte 100 from byte 60 on, for one at byte 10 from the start.
    return ::testing::AssertionFailure() << program << "'s reply differs from " << path << " at byte " << at
                                         << "\n  reference: " << expected.mid(at - 40 < 0 ? 0 : at - 40, 120).toStdString()
                                         << "\n  reply:     " << bytes.mid(at - 40 < 0 ? 0 : at - 40, 120).toStdString();
}

} // namespace tolvane::test
