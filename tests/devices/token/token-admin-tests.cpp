// Token administration on SoftHSM2, with pkcs11-tool as the independent view of the token.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "token-test-support.h"
#include "velk-pkcs11-admin.h"

using namespace tolvane::test;
namespace p11 = velk::kxsigner::pkcs11;

namespace {

// Runs PIN checks, token information, object listing and deletion against SoftHSM2 tokens and
// compares the outcome with what pkcs11-tool reports. SetUp creates the tokens and finds the slot
// by label; context() then hands out prepared signer contexts that the fixture owns until the test
// ends. A second fixture goes through the fault module to make C_DestroyObject fail, and the
// text-field test needs no token. Failure codes arrive either as return values or as a thrown int,
// and the tests pin down which.
class TokenAdministration : public ::testing::Test {
protected:
    void SetUp() override
    {
        hsm.createStandardTokens();
        slot = slotOfTokenLabel(softHsmPath(), "Tolvane Test");
        // A fatal failure in SetUp keeps the test body from running, so no test works on a slot
        // that was not found.
        ASSERT_GE(slot, 0);
    }

    p11::SignerContext *context(const std::string &pin = "1234")
    {
        // Each context has its own allocation, so pointers handed out earlier stay valid when the
        // vector grows.
        contexts.emplace_back(new p11::SignerContext);
        prepareContext(contexts.back().get(), softHsmPath(), slot, pin);
        return contexts.back().get();
    }

    // Kind and label of every object of the token, in pkcs11-tool's order.
    std::vector<std::string> objectNames(const std::string &tokenLabel = "Tolvane Test")
    {
        std::vector<std::string> names;
        for (const auto &object : toolObjects(hsm, tokenLabel))
            names.push_back(object.kind + "/" + object.label + "/" + object.id);
        // Sorted, so that lists compare equal whatever order the tool printed; the expected lists
        // in the tests must be written in sorted order too.
        std::sort(names.begin(), names.end());
        return names;
    }

    SoftHsmFixture hsm;
    TempDir files;
    int32_t slot = -1;
    // Declared last and therefore destroyed first, before files and hsm.
    std::vector<std::unique_ptr<p11::SignerContext>> contexts;
};

TEST_F(TokenAdministration, VerifyPinReturnsTheLoginCode)
{
    EXPECT_EQ(p11::verifyPIN(context("1234")), 0);
    // 0xA0 is CKR_PIN_INCORRECT, returned as the module gave it, where the object listing throws
    // 27. The right PIN afterwards shows that one refused login does not stop the next.
    EXPECT_EQ(p11::verifyPIN(context("9999")), 0xA0);
    EXPECT_EQ(p11::verifyPIN(context("1234")), 0);

    p11::SignerContext *unloadable = context();
    unloadable->driverPath = QStringLiteral("/nonexistent/module.so");
    EXPECT_EQ(p11::verifyPIN(unloadable), 37);

    p11::SignerContext *noSuchSlot = context();
    noSuchSlot->slotId = 0x7ffffff0;
    // EXPECT_THROW checks only the type, so the inner handler checks the value and rethrows. An
    // unknown slot is thrown as 33, while the unloadable module above is a returned 37.
    EXPECT_THROW(
        {
            try {
                p11::verifyPIN(noSuchSlot);
            } catch (int code) {
                EXPECT_EQ(code, 33);
                throw;
            }
        },
        int);
}

TEST_F(TokenAdministration, TokenInfoMatchesPkcs11Tool)
{
    std::string slotList;
    ASSERT_EQ(hsm.pkcs11Tool("--list-token-slots", &slotList), 0) << slotList;
    // The lazy group skips as few lines as it can, so the capture is the first serial after this
    // label and not that of a later slot.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(slotList, match, std::regex("token label +: Tolvane Test\\n(?:.*\\n)*?"
                                                           "  serial num +: ([0-9a-f]+)")))
        << slotList;

    p11::TokenInfo info;
    // The PIN is empty because reading token information needs no login.
    EXPECT_EQ(p11::getTokenInfo(context(""), &info), 0);
    EXPECT_EQ(info.label, "Tolvane Test");
    EXPECT_EQ(info.manufacturerID, "SoftHSM project");
    EXPECT_EQ(info.model, "SoftHSM v2");
    EXPECT_EQ(info.serialNumber, match[1].str());

    p11::SignerContext *noSuchSlot = context("");
    noSuchSlot->slotId = 0x7ffffff0;
    EXPECT_EQ(p11::getTokenInfo(noSuchSlot, &info), static_cast<int>(CKR_SLOT_ID_INVALID));
    // info still held the texts of the successful call, so empty fields show that the failed call
    // cleared them.
    EXPECT_EQ(info.label + info.manufacturerID + info.serialNumber + info.model, "");

    p11::TokenInfo untouched{"a", "b", "c", "d"};
    p11::SignerContext *unloadable = context("");
    unloadable->driverPath = QStringLiteral("/nonexistent/module.so");
    EXPECT_EQ(p11::getTokenInfo(unloadable, &untouched), 37);
    // With no module loaded, the structure is left as it was, unlike after the invalid slot above.
    EXPECT_EQ(untouched.label, "a");
}

TEST_F(TokenAdministration, ObjectListingLogsInFirst)
{
    EXPECT_EQ(p11::listAllObjectsWithLogin(context()), 0);
    EXPECT_THROW(
        {
            try {
                p11::listAllObjectsWithLogin(context("9999"));
            } catch (int code) {
                EXPECT_EQ(code, 27);
                throw;
            }
        },
        int);
}

TEST_F(TokenAdministration, DeletionBySerialRemovesExactlyThatCertificateAndItsKeys)
{
    const std::vector<std::string> otherTokenBefore = objectNames("Second Token");
    EXPECT_EQ(objectNames(), (std::vector<std::string>{
                                 "Certificate Object/expired/02", "Certificate Object/signer/01",
                                 "Private Key Object/expired/02", "Private Key Object/signer/01",
                                 "Public Key Object/expired/02", "Public Key Object/signer/01"}));

    // The serial names the certificate alone; the two keys under the same ID 01 are expected to go
    // with it, and the three objects under 02 to stay.
    EXPECT_EQ(p11::destroyCertificateObjectsWithCertificateSerialNumber(context(),
                                                                         hsm.signerCertificate().serialDecimal),
              0);

    EXPECT_EQ(objectNames(), (std::vector<std::string>{"Certificate Object/expired/02",
                                                       "Private Key Object/expired/02",
                                                       "Public Key Object/expired/02"}));
    // The other token holds objects with the same CKA_ID; they are not touched.
    EXPECT_EQ(objectNames("Second Token"), otherTokenBefore);
    EXPECT_EQ(p11::listAllObjectsWithLogin(context()), 0);
}

TEST_F(TokenAdministration, NothingIsDestroyedByAnEmptyCkaId)
{
    // A certificate and a data object without CKA_ID: an empty CKA_ID template matches them.
    ASSERT_TRUE(makeSelfSignedDer(files, "n", "rsa:2048", "/CN=No-Id", "-set_serial 4242"));
    writeFile(files.file("blob.bin"), "data without id");
    ASSERT_TRUE(writeObject(hsm, "Tolvane Test", files.file("n.der"), "--type cert --label no-id"));
    ASSERT_TRUE(writeObject(hsm, "Tolvane Test", files.file("blob.bin"), "--type data --label blob"));
    const std::vector<std::string> before = objectNames();
    // The six standard objects plus the certificate and the data object just written.
    ASSERT_EQ(before.size(), 8u);
    for (const std::string &name : before) {
        if (name.find("no-id") != std::string::npos) {
            // Names read kind/label/id, so a trailing slash means an empty ID. Had the tool
            // assigned one, the checks below would not reach the case they are for.
            ASSERT_EQ(name.back(), '/') << "pkcs11-tool gave the certificate an ID: " << name;
        }
    }

    // Serial 4242 does exist on the token, but without a CKA_ID its deletion ends in 516 just like
    // the absent serial on the next line.
    EXPECT_EQ(p11::destroyCertificateObjectsWithCertificateSerialNumber(context(), "4242"), 516);
    EXPECT_EQ(p11::destroyCertificateObjectsWithCertificateSerialNumber(context(), "777777777"), 516);
    EXPECT_EQ(p11::destroyAllObjectsWitkCkaId(context(), QByteArray()), 7);
    EXPECT_EQ(objectNames(), before);

    // A non-empty CKA_ID destroys what carries it, and only that.
    EXPECT_EQ(p11::destroyAllObjectsWitkCkaId(context(), QByteArray("\x02", 1)), 0);
    // ID 02 is carried by the expired certificate and its two keys, so 8 objects become 5.
    EXPECT_EQ(objectNames().size(), before.size() - 3);
}

class TokenAdministrationFaults : public FaultModuleTokens {};

TEST_F(TokenAdministrationFaults, DestroyFailuresAreReported)
{
    // Only private keys refuse to go. Certificates and public keys can still be destroyed, which
    // shows whether a deletion carries on past a refusal and still reports it.
    faults->destroyFailClass = CKO_PRIVATE_KEY;
    faults->destroyRv = CKR_ACTION_PROHIBITED;

    p11::SignerContext bySerial;
    prepareContext(&bySerial, faultModulePath(), slot, "1234");
    EXPECT_EQ(p11::destroyCertificateObjectsWithCertificateSerialNumber(&bySerial,
                                                                         hsm.signerCertificate().serialDecimal),
              static_cast<int>(CKR_ACTION_PROHIBITED));
    std::vector<ToolObject> objects = toolObjects(hsm, "Tolvane Test");
    EXPECT_EQ(countObjects(objects, "Private Key", "signer"), 1);
    EXPECT_EQ(countObjects(objects, "Public Key", "signer"), 0);
    EXPECT_EQ(countObjects(objects, "Certificate", "signer"), 0);

    p11::SignerContext all;
    prepareContext(&all, faultModulePath(), slot, "1234");
    // The signer's private key is left over from the first deletion, so this run meets two
    // refusals and must remove the expired certificate and its public key.
    EXPECT_EQ(p11::destroyAllObjects(&all), static_cast<int>(CKR_ACTION_PROHIBITED));
    objects = toolObjects(hsm, "Tolvane Test");
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(countObjects(objects, "Private Key", "signer") + countObjects(objects, "Private Key", "expired"), 2);
    // The failing paths too must close each session they opened.
    EXPECT_EQ(faults->openSessions, 0);
}

TEST(TokenFields, FixedWidthTextsLoseTrailingBlanksAndNuls)
{
    // Padding is dropped from the end only, so " lead" keeps its blank, while a NUL inside ends
    // the text: "a\0b" gives "a". The row of 32 letters fills its field and has no terminator at
    // all.
    const struct {
        std::string content;
        char padding;
        int width;
        const char *text; // null: a null string
    } cases[] = {
        {"SoftHSM project", ' ', 32, "SoftHSM project"},
        {"", ' ', 32, nullptr},
        {"name", '\0', 16, "name"},
        {"name  ", '\0', 16, "name"},
        {std::string("a\0b", 3), ' ', 16, "a"},
        {" lead", ' ', 16, " lead"},
        {"T\xc3\xbc" "rk", ' ', 16, "T\xc3\xbc" "rk"},
        {std::string(32, 'x'), ' ', 32, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        std::string field = c.content;
        // Pads to the fixed width: "name" in a field of 16 gets 12 NULs.
        field.resize(static_cast<size_t>(c.width), c.padding);
        // Bytes beyond the width must not be read.
        field += "overflow";
        const QString text =
            p11::pkcs11FieldToQString(reinterpret_cast<const unsigned char *>(field.data()), c.width);
        if (c.text) {
            EXPECT_EQ(text, QString::fromUtf8(c.text));
        } else {
            // Qt compares a null QString equal to an empty one, so only isNull() tells them apart.
            EXPECT_TRUE(text.isNull());
        }
    }
}

} // namespace

namespace {

TEST_F(TokenAdministration, CertificateOnlyDeletionKeepsTheKeysSharingItsCkaId)
{
    EXPECT_EQ(p11::destroyCertificateWithSerialNumber(context(), "777777777"), 516);
    EXPECT_EQ(objectNames().size(), 6u);

    EXPECT_EQ(p11::destroyCertificateWithSerialNumber(context(), hsm.signerCertificate().serialDecimal), 0);
    EXPECT_EQ(objectNames(), (std::vector<std::string>{
                                 "Certificate Object/expired/02", "Private Key Object/expired/02",
                                 "Private Key Object/signer/01", "Public Key Object/expired/02",
                                 "Public Key Object/signer/01"}));
    // The keys left under the same ID do not count as a match: a second deletion finds no
    // certificate.
    EXPECT_EQ(p11::destroyCertificateWithSerialNumber(context(), hsm.signerCertificate().serialDecimal), 516);
}

} // namespace
