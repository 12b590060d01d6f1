// A token whose signature is not its certificate's key's: the test module (forwarding to
// SoftHSM2) signs with another key, flips the bytes, or reports a longer or shorter length. In
// this process (as the native-messaging host signs) and through the module's host process (as
// the service signs), every signing command answers 192 with nothing of the signature, one
// record names the library and the certificate's serial, and the sound module's signatures
// still verify with openssl and xmlsec1.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include "commands-test-support.h"
#include "log-record-capture.h"
#include "softhsm-requests.h"
#include "test-support.h"
#include "velk-module-host-client.h"
#include "velk-smartcard.h"
#include "verifiers.h"
#include "xades-test-support.h"

using namespace tolvane::test;

namespace {

// Signs through a test PKCS#11 module that can be ordered to spoil its signatures, and checks what
// the signing commands reply and log. SetUp puts the module in place, points it to a control file
// and creates the tokens; a test then writes an order with tell(), builds a request for the
// token's slot and sends it through dispatch(). Each test runs once per Path, with the module
// loaded in this process or in a separate host process, and expects the same replies from both.
const QByteArray DATA = "Denetlenen imza verisi\n";
const QByteArray INVOICE = "<inv:Invoice xmlns:inv=\"urn:example:invoice\"><inv:Total>9</inv:Total></inv:Invoice>";
// Lies in the directory that SetUp demands as XDG_RUNTIME_DIR, so the two literals have to change
// together.
const char *const ModuleCopy = "/tmp/.tolvane-test-runtime/libtolvane-test-pkcs11-module.so";

enum class Path { InProcess, ModuleHost };

class SignatureCheck : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override
    {
        // Asserted before anything is touched: outside the isolated runtime directory the test
        // stops here, without removing or copying a file.
        ASSERT_EQ(qEnvironmentVariable("XDG_RUNTIME_DIR"), QStringLiteral("/tmp/.tolvane-test-runtime"))
            << "run through ctest (tests/tools/isolated-test)";
        // QFile::copy does not overwrite, so a copy left by an earlier test would make the next
        // line fail. The result is ignored because there may be nothing to remove.
        QFile::remove(ModuleCopy);
        ASSERT_TRUE(QFile::copy(QStringLiteral(TOLVANE_TEST_PKCS11_MODULE), ModuleCopy));
        ASSERT_EQ(velk::smartcard::configureFromResource(), 0);
        // The variable holds the path of the control file and not the order itself, so a test can
        // change the order later by rewriting the file.
        qputenv("TOLVANE_TEST_PKCS11_CONTROL", QByteArray::fromStdString(files.file("control")));
        if (GetParam() == Path::ModuleHost)
            velk::kxsigner::modulehost::runModulesApart(QStringLiteral(TOLVANE_PKCS11_HOST));
        hsm.createStandardTokens();
        // The slot is looked up by the token's label once the tokens exist; a negative number
        // means it was not found.
        slot = softHsmSlotOfToken(hsm.firstToken().label);
        ASSERT_GE(slot, 0);
    }
    // The InProcess setup never calls runModulesApart, so it relies on this reset after a
    // ModuleHost test. GoogleTest also runs TearDown when SetUp failed fatally.
    void TearDown() override { velk::kxsigner::modulehost::runModulesApart(QString()); }

    void tell(const std::string &order) { writeFile(files.file("control"), QByteArray::fromStdString(order)); }

    QJsonObject request(const char *action, const QByteArray &data, const QJsonObject &extra = {}) const
    {
        QJsonObject more{{"library", "tolvanetestmodule"}};
        // insert() replaces a key that is already there, so an entry in extra wins over the
        // library named above.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            more.insert(it.key(), it.value());
        return softHsmSigningRequest(hsm, slot, action, data, "job-C", more);
    }

    // Expects a reply of exactly one item. ASSERT cannot be used in a function that returns a
    // value, so a wrong count is recorded as a failure and the caller goes on with the first item,
    // or with an empty one.
    ReplyItem single(const std::string &reply)
    {
        std::string error;
        const auto items = parseReply(reply, &error);
        EXPECT_EQ(items.size(), 1u) << error << reply;
        return items.empty() ? ReplyItem{} : items[0];
    }

    SoftHsmFixture hsm;
    TempDir files;
    int slot = -1;
};

struct Command {
    const char *action;
    QByteArray data;
    QJsonObject extra;
};

std::vector<Command> commands()
{
    // The enveloped form gets an XML document and the XPath of its root element as the place for
    // the signature. The raw PKCS#1 command gets a SHA-256 digest made here, not the data.
    return {{"signCAdES_BES", DATA, {{"isAttached", true}}},
            {"signXaDES_BES_Enveloping", DATA, {}},
            {"signXaDES_BES_Enveloped", INVOICE, {{"signatureNodeXPath", "/*"}}},
            {"signPKCS1Padding1.5", QCryptographicHash::hash(DATA, QCryptographicHash::Sha256), {}}};
}

} // namespace

// Four faults with four commands make sixteen requests on each path, and each one has to fail in
// the same way.
TEST_P(SignatureCheck, ASignatureNotOfTheCertificatesKeyIsAnswered192WithNothingOfIt)
{
    const std::string serial = hsm.signerCertificate().serialDecimal;
    for (const char *fault : {"C_Sign otherkey", "C_Sign flip", "C_Sign longer 64", "C_Sign shorter 1"}) {
        tell(fault);
        for (const Command &command : commands()) {
            SCOPED_TRACE(std::string(fault) + " / " + command.action);
            // A new capture for every request, so that the count of one below covers this request
            // alone.
            LogRecordCapture log;
            const std::string reply = dispatch(request(command.action, command.data, command.extra));
            const ReplyItem item = single(reply);
            EXPECT_EQ(item.value("responseCode"), "192") << reply;
            EXPECT_TRUE(item.value("signature").isEmpty()) << reply;
            // Searched over the whole reply and not just the signature field, so XML markup placed
            // in another field or a message is found too.
            EXPECT_EQ(reply.find("<"), std::string::npos) << reply;
            EXPECT_EQ(reply.find("MII"), std::string::npos) << reply; // no DER object in Base64
            EXPECT_EQ(log.countContaining("tolvanetestmodule with the certificate of serial number " + serial +
                                          " does not verify"),
                      1)
                << log.dump();
        }
    }
}

TEST_P(SignatureCheck, TheSoundModulesSignaturesStillVerify)
{
    // An empty order leaves the module sound.
    tell("");
    std::string output;
    const ReplyItem cades = single(dispatch(request("signCAdES_BES", DATA, {{"isAttached", true}})));
    ASSERT_EQ(cades.value("responseCode"), "0");
    QByteArray content;
    EXPECT_TRUE(cmsVerifies(files, cades.decoded("signature"), nullptr, hsm.caCertificatePath(), &output, &content))
        << output;
    // The signature is attached, so the content taken out of it must be the very bytes sent,
    // beyond the signature being valid.
    EXPECT_EQ(content, DATA);

    const ReplyItem xades = single(dispatch(request("signXaDES_BES_Enveloped", INVOICE, {{"signatureNodeXPath", "/*"}})));
    ASSERT_EQ(xades.value("responseCode"), "0");
    EXPECT_TRUE(xmlsecVerifies(files, xades.decoded("signature"), hsm.caCertificatePath(), "", &output)) << output;

    // Signed where it was meant to be.
    EXPECT_EQ(velk::kxsigner::modulehost::hostProcessIds().empty(), GetParam() == Path::InProcess);

    const QByteArray digest = QCryptographicHash::hash(DATA, QCryptographicHash::Sha256);
    const ReplyItem raw = single(dispatch(request("signPKCS1Padding1.5", digest)));
    ASSERT_EQ(raw.value("responseCode"), "0");
    writeFile(files.file("digest.bin"), digest);
    writeFile(files.file("sig.bin"), raw.decoded("signature"));
    // With digest:sha256 set, openssl takes the input as a finished digest and expects it wrapped
    // in a SHA-256 DigestInfo inside the padding; a signature over the bare 32 bytes would not
    // verify.
    EXPECT_EQ(runCommand("openssl pkeyutl -verify -certin -inkey " + shellQuote(hsm.signerCertificate().certificatePath) +
                             " -pkeyopt digest:sha256 -in " + shellQuote(files.file("digest.bin")) + " -sigfile " +
                             shellQuote(files.file("sig.bin")),
                         &output),
              0)
        << output;
}

// The lambda ends the test names in InProcess or ModuleHost in place of an index. GoogleTest
// requires such names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, SignatureCheck, ::testing::Values(Path::InProcess, Path::ModuleHost),
                         [](const ::testing::TestParamInfo<Path> &info) {
                             return info.param == Path::InProcess ? "InProcess" : "ModuleHost";
                         });
