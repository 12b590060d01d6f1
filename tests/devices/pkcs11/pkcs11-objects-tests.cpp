// Certificate objects, private-key lookup, CKA_ID by serial number, object search.

#include <gtest/gtest.h>

#include <map>

#include "pkcs11-test-support.h"
#include "softhsm-fixture.h"
#include "velk-pkcs11-objects.h"
#include "velk-pkcs11-slots.h"

using namespace tolvane::test;
using velk::kxsigner::pkcs11::SignerContext;

namespace {

// Loads, initialises and opens a session on the token with this label; logs in when a PIN is given.
SignerContext sessionOnToken(const std::string &tokenLabel, const std::string &pin = "")
{
    // The label must be in the hint before resolveSlotUsingListSlots runs, because it picks the
    // slot there. The checks are EXPECT, so a failed step is recorded and the later ones still
    // run. The caller gets an open session and ends it with close().
    SignerContext context = contextFor(SoftHsmFixture::modulePath(), "softhsm");
    context.tokenLabelHint = QString::fromStdString(tokenLabel);
    context.pin = pin;
    EXPECT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
    initializePKCS11AfterLoadingLibrary(&context);
    EXPECT_TRUE(context.initialized);
    EXPECT_EQ(resolveSlotUsingListSlots(&context), 0u);
    EXPECT_EQ(openSessionOnProvidedSlotOfSmartCard(&context), 0u);
    if (!pin.empty()) {
        EXPECT_EQ(loginToSmartCardAfterStartingSessionOnSlot(&context), 0u);
    }
    return context;
}

// Undoes sessionOnToken or sessionOnFake in reverse order: the session ends while the module is
// still initialised, then the module is finalised.
void close(SignerContext &context)
{
    endSession(&context);
    finalize(&context);
}

QByteArray ckaId(const velk::x509::Certificate &certificate)
{
    return QByteArray(reinterpret_cast<const char *>(certificate.ckaId), static_cast<int>(certificate.ckaIdLength));
}

// Loaded fake module with a session on slot 1.
SignerContext sessionOnFake(FakeModule &fake)
{
    // A slot is added only if the test has arranged none. The session goes to slot id 1, so a test
    // with its own slots has to include that id.
    if (fake->slotCount == 0)
        fake.addSlot(1, "Fake Token");
    SignerContext context = contextFor(fake.path());
    context.slotId = 1;
    EXPECT_TRUE(openSessionOn(&context));
    return context;
}

} // namespace

TEST(Pkcs11Objects, SigningCertificatesOfASlot)
{
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    SignerContext context = sessionOnToken("Tolvane Test");

    std::vector<velk::x509::Certificate> certificates(1); // appended to, not replaced
    EXPECT_EQ(getSigningCertificatesOnSlot(&context, &certificates), 0u);
    close(context);
    // Three entries are the placeholder put in above plus the two certificates on this token. The
    // session is closed before this ASSERT, so an early return leaves nothing open.
    ASSERT_EQ(certificates.size(), 3u);
    // Indexing by label frees the checks from the order in which the token returns its objects.
    // The pointers refer into certificates, so that vector must not change size from here on.
    std::map<std::string, const velk::x509::Certificate *> byLabel;
    for (size_t i = 1; i < certificates.size(); ++i)
        byLabel[certificates[i].label] = &certificates[i];
    for (const HsmCertificate *expected : {&hsm.signerCertificate(), &hsm.expiredCertificate()}) {
        SCOPED_TRACE(expected->label);
        // Without this stop, operator[] below would insert a null pointer for a missing label, and
        // it would then be dereferenced.
        ASSERT_EQ(byLabel.count(expected->label), 1u);
        const velk::x509::Certificate &record = *byLabel[expected->label];
        EXPECT_EQ(record.der, expected->der);
        EXPECT_EQ(ckaId(record), expected->id);
        EXPECT_EQ(record.serialNumber, expected->serialDecimal);
        EXPECT_EQ(record.subjectNameSurname, expected->subjectCommonName);
        EXPECT_EQ(record.isExpired, expected->expired);
    }
    EXPECT_EQ(byLabel["signer"]->subjectIdentityNumber, "12345678901");
}

// Each case is a token with one certificate and its own keys. The lookup narrows down in steps:
// label and ID together, label alone, ID alone, then the sole key on the token. If nothing matches
// and there are two keys or none, the result is CKR_TOKEN_NOT_PRESENT.
TEST(Pkcs11Objects, PrivateKeyLookupStrategies)
{
    SoftHsmFixture hsm;
    const std::string key = hsm.newKey();
    struct Key {
        const char *label;
        const char *idHex;
    };
    // In "Same ID" the labels key-beta and beta differ, so the shared ID 0b finds the key, and the
    // record names the certificate's label. In "Only key" neither label nor ID agrees, but a
    // single key is on the token, so it is taken. Twin keys with equal label and ID do not make
    // the lookup fail.
    struct Case {
        const char *token;
        std::vector<Key> keys;
        const char *certificateLabel;
        const char *certificateIdHex;
        CK_RV result;
        std::vector<std::string> logged;
    } cases[] = {
        {"Label and ID", {{"alpha", "0a"}}, "alpha", "0a", 0,
         {"Found private key successfully with label alpha and ID"}},
        {"Same ID", {{"key-beta", "0b"}}, "beta", "0b", 0,
         {"No private key is found with label and ID", "No private key is found with label",
          "Found private key successfully with label beta"}},
        {"Only key", {{"lonely", "0c"}}, "gamma", "0d", 0,
         {"No private key is found with ID", "Looking up private key in queue"}},
        {"Two other keys", {{"k1", "01"}, {"k2", "02"}}, "delta", "0e", CKR_TOKEN_NOT_PRESENT,
         {"Multiple private keys are found 2", "No private key is found in queue",
          "Cannot find any private key for the provided certificate"}},
        {"No key", {}, "epsilon", "0f", CKR_TOKEN_NOT_PRESENT,
         {"No private key is found with label and ID", "No private key is found with label",
          "No private key is found with ID", "No private key is found in queue",
          "Cannot find any private key for the provided certificate"}},
        {"Twin keys", {{"twin", "10"}, {"twin", "10"}}, "twin", "10", 0,
         {"Multiple private keys are found 2", "Found private key successfully with label twin and ID"}},
    };
    for (const Case &c : cases) {
        hsm.addToken(c.token);
        for (const Key &k : c.keys)
            hsm.addPrivateKey(c.token, key, k.label, QByteArray::fromHex(k.idHex));
        hsm.addCertificate(c.token, key, c.certificateLabel, QByteArray::fromHex(c.certificateIdHex));
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.token);
        SignerContext context = sessionOnToken(c.token, "1234");
        std::vector<velk::x509::Certificate> certificates;
        ASSERT_EQ(getSigningCertificatesOnSlot(&context, &certificates), 0u);
        ASSERT_EQ(certificates.size(), 1u);

        LogCapture log;
        // A value set beforehand shows that a failed lookup leaves the caller's handle untouched;
        // the else branch checks for it.
        CK_OBJECT_HANDLE handle = 0xDEAD;
        EXPECT_EQ(getPrivateKey(&context, certificates[0], &handle), c.result);
        for (const std::string &text : c.logged)
            EXPECT_TRUE(log.contains(text)) << text << "\n" << log.text();
        if (c.result == 0) {
            // The handle is a private key of the token (read independently of the lookup).
            QByteArray keyClass;
            ASSERT_EQ(velk::kxsigner::pkcs11::readAttributeValue(context.functions, context.session, handle, CKA_CLASS,
                                                                  &keyClass),
                      0u);
            CK_OBJECT_CLASS value = 0;
            memcpy(&value, keyClass.constData(), sizeof value);
            EXPECT_EQ(value, static_cast<CK_OBJECT_CLASS>(CKO_PRIVATE_KEY));
            QByteArray label;
            velk::kxsigner::pkcs11::readAttributeValue(context.functions, context.session, handle, CKA_LABEL, &label);
            // In the cases that succeed, the wanted key is the first in the list. Either twin
            // passes, as both carry the same label.
            EXPECT_EQ(label.toStdString(), c.keys.front().label);
        } else {
            EXPECT_EQ(handle, 0xDEADu);
        }
        close(context);
    }
}

// The lookup takes a serial as decimal text and answers with the CKA_ID of the matching
// certificate, or with an empty array. Surrounding blanks are dropped, digits are read up to the
// first other character, and text without a digit matches nothing.
TEST(Pkcs11Objects, CkaIdByCertificateSerial)
{
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    SignerContext context = sessionOnToken("Tolvane Test");
    const auto lookup = [&](const std::string &serial) {
        return getCkaIdByCertificateSerialDecimal(context.functions, context.session, QString::fromStdString(serial));
    };
    EXPECT_EQ(lookup(hsm.signerCertificate().serialDecimal), QByteArray::fromHex("01"));
    EXPECT_EQ(lookup("  " + hsm.expiredCertificate().serialDecimal + "\t"), QByteArray::fromHex("02"));
    EXPECT_EQ(lookup(hsm.signerCertificate().serialDecimal + "xyz"), QByteArray::fromHex("01"));
    EXPECT_TRUE(lookup(hsm.otherCertificate().serialDecimal).isEmpty()); // on the other token
    EXPECT_TRUE(lookup("0x" + hsm.signerCertificate().serialDecimal).isEmpty());
    // A serial has at most 49 digits: 64 are read, more name no certificate, leading zeros too.
    const std::string serial = hsm.signerCertificate().serialDecimal;
    // The zero counts below are unsigned, so a serial of more than 64 digits would make the
    // subtraction wrap to a huge number. With a 20-digit serial, 44 zeros give 64 characters and
    // still match, while 45 give 65 and match nothing.
    ASSERT_LT(serial.size(), 64u);
    EXPECT_EQ(lookup(std::string(64 - serial.size(), '0') + serial), QByteArray::fromHex("01"));
    EXPECT_TRUE(lookup(std::string(65 - serial.size(), '0') + serial).isEmpty());
    EXPECT_TRUE(lookup(std::string(100000, '9')).isEmpty());
    EXPECT_TRUE(lookup("   ").isEmpty());
    EXPECT_TRUE(lookup("-").isEmpty());
    EXPECT_TRUE(getCkaIdByCertificateSerialDecimal(nullptr, context.session, "1").isEmpty());
    EXPECT_TRUE(getCkaIdByCertificateSerialDecimal(context.functions, 0, "1").isEmpty());
    close(context);
}

// Without CKA_SERIAL_NUMBER (or with an unreadable one) the serial comes from CKA_VALUE.
TEST(Pkcs11Objects, CkaIdBySerialFromTheCertificateValue)
{
    TempDir dir;
    FakeModule fake;
    // Serials are written in hexadecimal here and looked up in decimal: 00 is 0, 7c is 124, 7d is
    // 125 and 7b is 123. The first two certificates get no serial attribute, so theirs has to be
    // read from the DER value.
    fake.addCertificate(makeCertificate(dir, "Zero", "00"), "zero", "Z");
    fake.addCertificate(makeCertificate(dir, "Plain", "7c"), "plain", "P");
    FakeObject &hostile = fake.addCertificate(makeCertificate(dir, "Hostile", "7d"), "hostile", "H",
                                              QByteArray::fromHex("02017d"));
    // The attribute bytes 02 01 7d are a DER INTEGER holding 125, but their length is reported as
    // unavailable. The lookup has to fall back to the certificate value, which carries the same
    // serial.
    hostile.serialNumber.reportedLength = CK_UNAVAILABLE_INFORMATION;
    fake.addCertificate(QByteArray("not a certificate"), "junk", "J");
    // The value is empty, so 123 can only come from the serial attribute. Being added after the
    // junk object, it also shows that an unparsable certificate does not end the search.
    fake.addCertificate(QByteArray(), "stored", "S", QByteArray::fromHex("02017b"));
    SignerContext context = sessionOnFake(fake);
    const auto lookup = [&](const char *serial) {
        return getCkaIdByCertificateSerialDecimal(context.functions, context.session, QString::fromLatin1(serial));
    };
    EXPECT_EQ(lookup(" 123 "), "S");
    EXPECT_EQ(lookup("124"), "P");
    EXPECT_EQ(lookup("125"), "H");
    EXPECT_EQ(lookup("0x7c"), "Z"); // read as 0
    EXPECT_TRUE(lookup("126").isEmpty());
    close(context);
}

// Lengths a module reports are never trusted to size a buffer.
TEST(Pkcs11Objects, HostileAttributeLengths)
{
    TempDir dir;
    const QByteArray der = makeCertificate(dir, "Target", "11");
    // Each case falsifies one attribute of an otherwise good certificate, chosen through a pointer
    // to member. CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG, and the ID case uses the
    // value one below it, which a check for that marker alone would let through. The value limit
    // is 1048576 bytes, so 1048577 is refused.
    struct Case {
        const char *name;
        FakeAttribute FakeObject::*attribute;
        CK_ULONG reported;
        // Attributes are read in two calls, first for the length and then for the data. This is
        // the length the second call reports, which can differ from the one the buffer was sized
        // for.
        CK_ULONG secondCall;
        const char *logged;
    } cases[] = {
        {"value unavailable", &FakeObject::value, CK_UNAVAILABLE_INFORMATION, 0,
         "Cannot retrieve DER value of the certificate due to 19"},
        {"value of a terabyte", &FakeObject::value, 1ul << 40, 0,
         "Cannot retrieve DER value of the certificate due to 19"},
        {"value one past the limit", &FakeObject::value, 1024 * 1024 + 1, 0,
         "Cannot retrieve DER value of the certificate due to 19"},
        {"value growing on the second call", &FakeObject::value, 0, 1ul << 30,
         "Cannot retrieve DER value of the certificate due to 19"},
        {"label unavailable", &FakeObject::label, CK_UNAVAILABLE_INFORMATION, 0,
         "Cannot retrieve label of the certificate due to 19"},
        {"id huge", &FakeObject::id, ~0ul - 1, 0, "Cannot retrieve ID of the certificate due to 19"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule fake;
        fake.reset();
        FakeObject &object = fake.addCertificate(der, "target", "T");
        (object.*c.attribute).reportedLength = c.reported;
        (object.*c.attribute).secondCallLength = c.secondCall;
        SignerContext context = sessionOnFake(fake);
        LogCapture log;
        velk::x509::Certificate certificate;
        EXPECT_EQ(buildCertificateObject(&context, object.handle, &certificate), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        QtMessageCapture messages;
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE search[1] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}};
        std::vector<CK_OBJECT_HANDLE> handles(1024);
        CK_ULONG found = 0;
        // The bad length must not make the search fail: the object is still found and counted,
        // although no certificate can be built from it.
        EXPECT_EQ(findPKCS11Object(&context, search, 1, &found, handles.data()), 0u);
        EXPECT_EQ(found, 1u);
        close(context);
    }
}

// One unreadable certificate object is skipped; only the last one's failure is the result.
TEST(Pkcs11Objects, UnreadableCertificateObjects)
{
    TempDir dir;
    const QByteArray der1 = makeCertificate(dir, "One", "21");
    const QByteArray der2 = makeCertificate(dir, "Two", "22");
    const QByteArray der3 = makeCertificate(dir, "Three", "23");
    for (int unreadable : {1, 2}) {
        SCOPED_TRACE(unreadable);
        FakeModule fake;
        fake.reset();
        FakeObject *objects[3] = {&fake.addCertificate(der1, "one", "1"), &fake.addCertificate(der2, "two", "2"),
                                  &fake.addCertificate(der3, "three", "3")};
        objects[unreadable]->id.reportedLength = CK_UNAVAILABLE_INFORMATION;
        fake.addCertificate("junk", "junk", "4").handle = 99; // not a certificate: skipped
        std::swap(fake->objectTable[3], fake->objectTable[2]);  // the junk object is not the last
        SignerContext context = sessionOnFake(fake);
        std::vector<velk::x509::Certificate> certificates;
        const CK_RV rv = getSigningCertificatesOnSlot(&context, &certificates);
        // With index 1 the certificate "three" is read after the failure, so the result is CKR_OK;
        // with index 2 no good one follows and the error stays. The two readable certificates are
        // delivered in both runs, even alongside an error.
        EXPECT_EQ(rv, unreadable == 2 ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK);
        ASSERT_EQ(certificates.size(), 2u);
        EXPECT_EQ(certificates[0].label, "one");
        EXPECT_EQ(certificates[1].label, unreadable == 2 ? "two" : "three");
        close(context);
    }
}

// The search also prints a line for each object it finds, as a Qt message. The three objects cover
// its substitutes for a missing ID, an empty label and a class without a known name.
TEST(Pkcs11Objects, ObjectSearchDescribesEachObject)
{
    FakeModule fake;
    // The explicit length 6 keeps the three trailing zero bytes in the label; they must not show
    // up in the printed abc.
    fake.addObject(CKO_CERTIFICATE, QByteArray("abc\0\0\0", 6), QByteArray()).id.present = false;
    fake.addObject(CKO_PRIVATE_KEY, QByteArray(), QByteArray::fromHex("0aff"));
    fake.addObject(0x80000001ul, "vendor", "v");
    SignerContext context = sessionOnFake(fake);
    QtMessageCapture messages;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[1] = {{CKA_TOKEN, &onToken, sizeof onToken}};
    std::vector<CK_OBJECT_HANDLE> handles(1024);
    CK_ULONG found = 0;
    ASSERT_EQ(findPKCS11Object(&context, search, 1, &found, handles.data()), 0u);
    EXPECT_EQ(found, 3u);
    const QStringList lines = messages.messages();
    EXPECT_TRUE(lines.contains("Found objects on the smartcard reader"));
    EXPECT_TRUE(lines.contains("Object=100  Class=CKO_CERTIFICATE  Label=abc  CKA_ID(hex)=(no id)"))
        << lines.join("\n").toStdString();
    EXPECT_TRUE(lines.contains("Object=101  Class=CKO_PRIVATE_KEY  Label=(no label)  CKA_ID(hex)=0aff"));
    EXPECT_TRUE(lines.contains("Object=102  Class=UNKNOWN(2147483649)  Label=vendor  CKA_ID(hex)=76"));

    LogCapture log;
    // The failure is set after the good search, so the same context and template serve both.
    // CKR_DEVICE_ERROR is 0x30, which the record gives as decimal 48.
    fake->findObjectsRv = CKR_DEVICE_ERROR;
    EXPECT_EQ(findPKCS11Object(&context, search, 1, &found, handles.data()), CKR_DEVICE_ERROR);
    EXPECT_TRUE(log.contains("Cannot initialize objects due to 48"));
    fake->findObjectsRv = CKR_OK;
    close(context);

    EXPECT_EQ(rvStr(0), "0x0");
    EXPECT_EQ(rvStr(0xA0), "0xa0");
    EXPECT_EQ(rvStr(0x191), "0x191");
}

// No module was loaded into this context. Listing returns 37 and records the reason, while the key
// lookup returns CKR_ARGUMENTS_BAD. No session was opened, so there is none to close.
TEST(Pkcs11Objects, WithoutAModule)
{
    LogCapture log;
    SignerContext context;
    std::vector<velk::x509::Certificate> certificates;
    EXPECT_EQ(getSigningCertificatesOnSlot(&context, &certificates), 37u);
    EXPECT_TRUE(log.contains("PKCS11 driver is not loaded"));
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(getPrivateKey(&context, velk::x509::Certificate(), &key), CKR_ARGUMENTS_BAD);
}
