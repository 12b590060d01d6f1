// Headless Chromium with the private home whose NSS database the service itself made trust its
// root: a page loads the JSONP script from https://127.0.0.1:16357 for "initialize" and a
// certificate listing on a SoftHSM2 token; the README's multipart example signs a document too
// large for a query and reports the 413 of one too large for the service; a page whose script policy allows only the service runs no code brought in
// through a callback; the status page renders and switches TR/EN; a damaged local TLS file is
// made anew at the next start and the browser trusts the service again. The README's helpers send
// a page's requests one at a time, go on past a request without a reply, and ask again on a 72
// while the test-build hook holds the slot. From a page Chromium counts as public, the helpers
// report each request refused without the local network access permission, sign with it, and
// swallow an answer that comes after its deadline.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "service-process.h"
#include "softhsm-fixture.h"
#include "softhsm-requests.h"
#include "verifiers.h"
#include "xades-test-support.h"

using namespace tolvane::test;

namespace {

const char *const CHROMIUM = "/usr/bin/chromium";

QJsonObject drive(const ServiceProcess &service, const std::string &arguments, const std::string &out)
{
    std::string output;
    runCommand("timeout --kill-after=5 150 /usr/bin/python3 " + shellQuote(sourcePath("tests/service/browser-driver.py")) + " " +
                   arguments + " --home " + shellQuote(service.home()) + " --out " + shellQuote(out),
               &output);
    const QJsonObject result = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
    EXPECT_TRUE(result.value("error").toString().isEmpty()) << output;
    EXPECT_FALSE(result.isEmpty()) << output;
    return result;
}

// Screenshots stay in the build tree for a look.
std::string screenshotFolder()
{
    const std::string folder = binaryPath("tests/service/screenshots");
    runCommand("mkdir -p " + shellQuote(folder));
    return folder;
}

class ServiceInBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(CHROMIUM, X_OK) != 0)
            TOOL_MISSING(CHROMIUM);
        ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
        ASSERT_NE(service.log().find("login keychain trust installation succeeded"), std::string::npos);
    }

    SoftHsmFixture hsm; // before the service, which inherits its SOFTHSM2_CONF
    ServiceProcess service;
};

// The status page's DOM as headless Chromium loads it with the home's NSS database.
std::string statusPageDom(const ServiceProcess &service, const TempDir &dir, const std::string &name)
{
    std::string dom;
    runCommand("HOME=" + shellQuote(service.home()) + " timeout --kill-after=5 90 " + CHROMIUM +
                   " --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update"
                   " --disable-sync --no-first-run --disable-quic --user-data-dir=" +
                   shellQuote(dir.file("profile-" + name)) + " --dump-dom https://127.0.0.1:16357/ 2>" +
                   shellQuote(dir.file("chromium-" + name + ".log")),
               &dom);
    return dom;
}

// certutil's verdict on the served leaf for a TLS server, against a copy of the home's database.
std::string certutilVerdictOnServedLeaf(const ServiceProcess &service, const TempDir &dir, const std::string &name)
{
    const std::string copy = dir.file("nssdb-" + name);
    const std::string leaf = dir.file("leaf-" + name + ".pem");
    runCommand("cp -r " + shellQuote(service.nssFolder()) + " " + shellQuote(copy));
    runCommand("openssl s_client -connect 127.0.0.1:16357 </dev/null 2>/dev/null | openssl x509 -out " +
               shellQuote(leaf));
    std::string verdict;
    runCommand("certutil -A -n served-leaf -t ,, -i " + shellQuote(leaf) + " -d sql:" + shellQuote(copy) +
                   " && certutil -V -n served-leaf -u V -d sql:" + shellQuote(copy) + " 2>&1",
               &verdict);
    return verdict;
}

} // namespace

TEST_F(ServiceInBrowser, PageGetsInitializeAndACertificateListingThroughItsCallbacks)
{
    hsm.createStandardTokens();
    const int slot = softHsmSlotOfToken(hsm.firstToken().label);
    ASSERT_GE(slot, 0);
    TempDir out;
    const QJsonObject result = drive(service, "jsonp --slot " + std::to_string(slot), out.path());
    ASSERT_TRUE(result.value("finished").toBool()) << QJsonDocument(result).toJson().toStdString();
    const QJsonObject page = result.value("page").toObject();
    const QJsonArray initialize = page.value("initialize").toArray();
    ASSERT_EQ(initialize.size(), 1) << QJsonDocument(page).toJson().toStdString();
    EXPECT_EQ(initialize[0].toObject().value("responseCode").toString().toStdString(), "0");
    EXPECT_EQ(initialize[0].toObject().value("transactionUUID").toString().toStdString(), "tx-page-init");
    const QJsonArray listing = page.value("listing").toArray();
    QStringList certificates;
    for (const QJsonValue &item : listing) {
        EXPECT_EQ(item.toObject().value("transactionUUID").toString().toStdString(), "tx-page-list");
        certificates << item.toObject().value("certificateHex").toString();
    }
    EXPECT_TRUE(certificates.contains(QString::fromLatin1(hsm.signerCertificate().der.toHex())))
        << QJsonDocument(page).toJson().toStdString();
}

TEST_F(ServiceInBrowser, ReadmeMultipartExampleSignsADocumentTooLargeForAQuery)
{
    hsm.createStandardTokens();
    const int slot = softHsmSlotOfToken(hsm.firstToken().label);
    ASSERT_GE(slot, 0);
    // 200 kB: far over the 16,000 bytes a query or a form-encoded body may carry.
    QByteArray document;
    for (int i = 0; document.size() < 200 * 1000; ++i)
        document += "Satır " + QByteArray::number(i) + " of the page's document \xc3\xa7\xc4\x9f\n";
    TempDir out;
    const std::string requestFile = out.file("request.json");
    writeFile(requestFile, QJsonDocument(softHsmSigningRequest(hsm, slot, "signCAdES_BES", document, "job-readme",
                                                               {{"isAttached", false}}))
                               .toJson(QJsonDocument::Compact));
    const QJsonObject result = drive(service, "multipart --request " + shellQuote(requestFile), out.path());
    ASSERT_TRUE(result.value("finished").toBool()) << QJsonDocument(result).toJson().toStdString();
    const QJsonArray reply = result.value("page").toObject().value("reply").toArray();
    ASSERT_EQ(reply.size(), 1) << QJsonDocument(result).toJson().toStdString();
    const QJsonObject answer = reply[0].toObject();
    EXPECT_EQ(answer.value("responseCode").toString().toStdString(), "0");
    EXPECT_EQ(answer.value("jobUUID").toString().toStdString(), "job-readme");
    std::string output;
    EXPECT_TRUE(cmsVerifies(out, QByteArray::fromBase64(answer.value("signature").toString().toLatin1()), &document,
                            hsm.caCertificatePath(), &output))
        << output;
}

// A document whose request passes the multipart bound: the README's example reports the 413, which
// the page can tell apart from a service that is not running.
TEST_F(ServiceInBrowser, ReadmeMultipartExampleReportsHttp413ForAnOversizedDocument)
{
    TempDir out;
    const std::string requestFile = out.file("request.json");
    // 8,000,000 bytes of document Base64, once more in Base64: over the 10,000,000 bytes.
    writeFile(requestFile, QJsonDocument(QJsonObject{{"action", "signCAdES_BES"},
                                                     {"transactionUUID", "tx-large"},
                                                     {"dataBase64", QString(8 * 1000 * 1000, QLatin1Char('A'))}})
                               .toJson(QJsonDocument::Compact));
    const QJsonObject result = drive(service, "multipart --request " + shellQuote(requestFile), out.path());
    ASSERT_TRUE(result.value("finished").toBool()) << QJsonDocument(result).toJson().toStdString();
    const QJsonObject page = result.value("page").toObject();
    EXPECT_EQ(page.value("error").toString().toStdString(), "Error: HTTP 413")
        << QJsonDocument(result).toJson().toStdString();
    EXPECT_FALSE(page.contains("reply"));
    const QJsonArray reply = askService(service, QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-after"}});
    ASSERT_EQ(reply.size(), 1);
    EXPECT_EQ(reply[0].toObject().value("responseCode").toString(), "0");
}

TEST_F(ServiceInBrowser, StatusPageRendersAndSwitchesLanguage)
{
    const std::string out = screenshotFolder();
    const QJsonObject turkish = drive(service, "status --lang tr", out);
    const QJsonObject before = turkish.value("before").toObject();
    EXPECT_EQ(before.value("badge").toString().toStdString(), "Servis Çalışıyor");
    EXPECT_EQ(before.value("title").toString().toStdString(), "Güvenli imzalama için hazırsınız.");
    EXPECT_EQ(before.value("trClass").toString().toStdString(), "lang-btn active");
    EXPECT_EQ(before.value("enClass").toString().toStdString(), "lang-btn");
    EXPECT_EQ(before.value("htmlLang").toString().toStdString(), "tr");
    // The trust badges carry drawn icons and plain text: nothing that needs an emoji font.
    const QStringList badges = {"BTK", "ISO 27001", "ISO 9001:2015", "SSL", "RSA / ECC", "eIDAS"};
    const QJsonArray trust = before.value("trust").toArray();
    ASSERT_EQ(trust.size(), badges.size());
    for (int i = 0; i < trust.size(); ++i) {
        EXPECT_EQ(trust[i].toObject().value("text").toString(), badges[i]);
        EXPECT_GT(trust[i].toObject().value("iconWidth").toDouble(), 0.0) << i;
    }
    const QJsonObject afterEn = turkish.value("afterEn").toObject();
    EXPECT_EQ(afterEn.value("badge").toString().toStdString(), "Service Running");
    EXPECT_EQ(afterEn.value("title").toString().toStdString(), "Ready for secure digital signing.");
    EXPECT_EQ(afterEn.value("statusValue").toString().toStdString(), "Healthy");
    EXPECT_EQ(afterEn.value("mode").toString().toStdString(), "Extension / VavezaR13");
    EXPECT_EQ(afterEn.value("enClass").toString().toStdString(), "lang-btn active");
    EXPECT_EQ(afterEn.value("trClass").toString().toStdString(), "lang-btn");
    EXPECT_EQ(afterEn.value("stored").toString().toStdString(), "en");
    EXPECT_EQ(afterEn.value("htmlLang").toString().toStdString(), "en");
    // The stored choice holds over the browser's language.
    EXPECT_EQ(turkish.value("reloaded").toObject().value("badge").toString().toStdString(), "Service Running");
    EXPECT_EQ(turkish.value("afterTr").toObject().value("badge").toString().toStdString(), "Servis Çalışıyor");
    EXPECT_EQ(turkish.value("afterTr").toObject().value("stored").toString().toStdString(), "tr");
    EXPECT_EQ(turkish.value("afterTr").toObject().value("htmlLang").toString().toStdString(), "tr");

    // A German browser with nothing stored gets English.
    const QJsonObject german = drive(service, "status --lang de-DE", out);
    EXPECT_EQ(german.value("before").toObject().value("badge").toString().toStdString(), "Service Running");
    EXPECT_EQ(german.value("before").toObject().value("enClass").toString().toStdString(), "lang-btn active");
    EXPECT_EQ(german.value("before").toObject().value("stored").toString().toStdString(), "en");
    EXPECT_EQ(german.value("before").toObject().value("htmlLang").toString().toStdString(), "en");
}

// A page that allows scripts only from the service: a callback that carries code runs nothing
// (neither its code nor the command), while the page's own callback gets its reply.
TEST_F(ServiceInBrowser, UnderAScriptPolicyForTheServiceOnlyTheNamedCallbackRuns)
{
    TempDir out;
    const QJsonObject result = drive(service, "csp", out.path());
    const QJsonObject page = result.value("page").toObject();
    QJsonObject briefPage = page; // the replies' nonces would fill the screen
    briefPage.insert("replies", page.value("replies").toArray().size());
    QJsonObject brief = result;
    brief.insert("page", briefPage);
    const std::string shown = QJsonDocument(brief).toJson().toStdString();
    EXPECT_FALSE(page.value("inlineRan").toBool()) << "the policy is not in force\n" << shown;
    EXPECT_TRUE(page.value("injected").isNull()) << shown;
    EXPECT_TRUE(result.value("dialogs").toArray().isEmpty()) << shown;
    EXPECT_TRUE(page.value("loadErrors").toArray().isEmpty()) << shown;
    const QJsonArray replies = page.value("replies").toArray();
    ASSERT_EQ(replies.size(), 1) << shown;
    const QJsonObject reply = replies[0].toArray()[0].toObject();
    EXPECT_EQ(reply.value("responseCode").toString().toStdString(), "0");
    EXPECT_EQ(reply.value("transactionUUID").toString().toStdString(), "tx-csp");
    // One of the five scripts ran a command.
    std::size_t actions = 0;
    const std::string log = service.log();
    for (std::size_t at = log.find("KX Service: Action : initialize"); at != std::string::npos;
         at = log.find("KX Service: Action : initialize", at + 1))
        ++actions;
    EXPECT_EQ(actions, 1u) << log;
}

// A page's fetch with headers of its own is preflighted with the same URL, fields included: the
// preflight clears the headers and runs nothing, the request runs the command once.
TEST_F(ServiceInBrowser, APreflightedFetchGetsItsReplyAndRunsTheCommandOnce)
{
    TempDir out;
    const QJsonObject result = drive(service, "preflight", out.path());
    ASSERT_TRUE(result.value("finished").toBool()) << QJsonDocument(result).toJson().toStdString();
    const std::string text = result.value("page").toObject().value("text").toString().toStdString();
    ASSERT_GT(text.size(), 13u) << QJsonDocument(result).toJson().toStdString();
    ASSERT_EQ(text.substr(0, 12), "preflighted(");
    const QJsonArray reply =
        QJsonDocument::fromJson(QByteArray::fromStdString(text.substr(12, text.size() - 13))).array();
    ASSERT_EQ(reply.size(), 1) << text;
    EXPECT_EQ(reply[0].toObject().value("responseCode").toString().toStdString(), "0");
    EXPECT_EQ(reply[0].toObject().value("transactionUUID").toString().toStdString(), "tx-preflight");
    // Two requests reached the service with the callback, the preflight and the fetch itself.
    const auto count = [](const std::string &log, const std::string &part) {
        std::size_t found = 0;
        for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1))
            ++found;
        return found;
    };
    const std::string log = service.log();
    EXPECT_EQ(count(log, "KX Service: Callback: preflighted\n"), 2u) << log;
    EXPECT_EQ(count(log, "KX Service: Action : initialize\n"), 1u) << log;
}

// Garbage in the root, the leaf or the key file: the next start makes the set anew, says why,
// trusts the new root, and certutil and Chromium accept the leaf it serves.
TEST(ServiceTrustRepair, ADamagedLocalTlsFileIsMadeAnewAndTrustedAgain)
{
    if (::access(CHROMIUM, X_OK) != 0)
        TOOL_MISSING(CHROMIUM);
    TempDir home;
    TempDir out;
    std::string folder;
    {
        ServiceProcess service(home.path());
        ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
        folder = service.localTlsFolder();
    }
    for (const char *file : {"tolvane-localhost-root-ca.pem", "tolvane-localhost-leaf.pem",
                             "tolvane-localhost-leaf.key.enc"}) {
        SCOPED_TRACE(file);
        writeFile(folder + "/" + file, "garbage, no PEM and no key file\n");
        ServiceProcess service(home.path());
        ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
        const std::string log = service.log();
        const std::string start = log.substr(log.rfind("Preparing Tolvane macOS local TLS certificate context."));
        EXPECT_NE(start.find("WARNING [default] JSONP Service: Local TLS material made anew: "), std::string::npos)
            << start;
        EXPECT_NE(start.find("macOS trust repair decision. shouldRepairTrust=1 rootCreatedOrRenewed=1"),
                  std::string::npos)
            << start;
        EXPECT_NE(start.find("macOS login keychain trust installation succeeded."), std::string::npos) << start;

        const std::string verdict = certutilVerdictOnServedLeaf(service, out, file);
        EXPECT_NE(verdict.find("certificate is valid"), std::string::npos) << verdict;
        const std::string dom = statusPageDom(service, out, file);
        EXPECT_NE(dom.find("<title>Tolvane Local Service</title>"), std::string::npos)
            << dom << "\n" << readFile(out.file(std::string("chromium-") + file + ".log")).right(2000).toStdString();
    }
}

// The README's first block, pasted alone into a page, calls the service and logs the reply's code.
TEST_F(ServiceInBrowser, ReadmesFirstSnippetWorksOnAPageOfItsOwn)
{
    TempDir out;
    const QJsonObject result = drive(service, "snippet", out.path());
    const std::string shown = QJsonDocument(result).toJson().toStdString();
    ASSERT_TRUE(result.value("finished").toBool()) << shown;
    const QJsonObject page = result.value("page").toObject();
    EXPECT_FALSE(page.contains("error")) << shown;
    const QJsonArray logged = page.value("logged").toArray();
    ASSERT_EQ(logged.size(), 2) << shown;
    EXPECT_EQ(logged.at(0).toString(), "0") << shown;
    EXPECT_EQ(logged.at(1).toArray().at(0).toObject().value("transactionUUID").toString(), "tx-1") << shown;
}

// A JSONP script of the README's tolvane() that loads without calling back ends its turn with an
// error that says so, and the page's next request, queued behind it, is sent and answered.
TEST_F(ServiceInBrowser, ReadmeHelpersReportARequestWithoutAReplyAndGoOnToTheNext)
{
    TempDir out;
    const std::string requestFile = out.file("calls.json");
    writeFile(requestFile, QJsonDocument(QJsonArray{
                                             QJsonObject{{"helper", "tolvaneWithoutReply"},
                                                         {"request", QJsonObject{{"action", "initialize"},
                                                                                 {"transactionUUID", "tx-lost"}}}},
                                             QJsonObject{{"helper", "tolvane"},
                                                         {"request", QJsonObject{{"action", "initialize"},
                                                                                 {"transactionUUID", "tx-next"}}}},
                                         })
                               .toJson(QJsonDocument::Compact));
    const QJsonObject result = drive(service, "together --request " + shellQuote(requestFile), out.path());
    const std::string shown = QJsonDocument(result).toJson().toStdString();
    ASSERT_TRUE(result.value("finished").toBool()) << "the queue stalled: " << shown;
    const QJsonArray replies = result.value("page").toObject().value("replies").toArray();
    ASSERT_EQ(replies.size(), 2) << shown;
    EXPECT_EQ(replies.at(0).toString(), "Error: initialize: no reply in the answer") << shown;
    const QJsonObject next = replies.at(1).toArray().at(0).toObject();
    EXPECT_EQ(next.value("responseCode").toString(), "0") << shown;
    EXPECT_EQ(next.value("transactionUUID").toString(), "tx-next") << shown;
}

namespace {

// The text the README's helpers give for a request the browser's local network access refused.
std::string refusedText(const char *action)
{
    return std::string("Error: ") + action + ": refused by the browser's local network access";
}

// A page of a site Chromium counts as public sends the calls through the README's helpers.
QJsonObject fromPublicPage(const ServiceProcess &service, const QJsonArray &calls, const TempDir &out,
                           const std::string &options = std::string())
{
    const std::string requestFile = out.file("public-calls.json");
    writeFile(requestFile, QJsonDocument(calls).toJson(QJsonDocument::Compact));
    return drive(service, "public --request " + shellQuote(requestFile) + " " + options, out.path());
}

} // namespace

// Without the permission the browser gives no request to the service: each is reported refused at
// once, not as a service that is not running, the page is told that the browser may be asking, and
// the queue goes on to the next.
TEST_F(ServiceInBrowser, APublicPageWithoutThePermissionHearsEachRequestRefusedAndGoesOn)
{
    TempDir out;
    const QJsonArray calls = {
        QJsonObject{{"helper", "tolvane"}, {"request", QJsonObject{{"action", "initialize"}}}},
        QJsonObject{{"helper", "tolvane"},
                    {"request", QJsonObject{{"action", "listSignerCertificatesAsJSON"}, {"slotId", "1"}}}},
        QJsonObject{{"helper", "askTolvane"}, {"request", QJsonObject{{"action", "signCAdES_BES"}}}},
        QJsonObject{{"helper", "askTolvane"}, {"request", QJsonObject{{"action", "initialize"}}}},
    };
    const QJsonObject result = fromPublicPage(service, calls, out);
    const std::string shown = QJsonDocument(result).toJson().toStdString();
    ASSERT_TRUE(result.value("finished").toBool()) << "the queue stalled: " << shown;
    EXPECT_TRUE(result.value("secure").toBool()) << shown;
    const QJsonObject page = result.value("page").toObject();
    const QJsonArray settled = page.value("calls").toArray();
    ASSERT_EQ(settled.size(), calls.size()) << shown;
    for (int i = 0; i < calls.size(); ++i) {
        const std::string action =
            calls[i].toObject().value("request").toObject().value("action").toString().toStdString();
        EXPECT_EQ(settled[i].toObject().value("error").toString().toStdString(), refusedText(action.c_str()))
            << shown;
        // Well within the deadline of the quick commands (15 s), which is the shorter one.
        EXPECT_LT(settled[i].toObject().value("ms").toDouble(), 15000.0) << shown;
    }
    // The page was told, and told again once the requests were over.
    const QJsonArray asking = page.value("asking").toArray();
    ASSERT_FALSE(asking.isEmpty()) << shown;
    EXPECT_TRUE(asking.first().toBool()) << shown;
    EXPECT_FALSE(asking.last().toBool()) << shown;
    EXPECT_TRUE(page.value("pageErrors").toArray().isEmpty()) << shown;
    EXPECT_EQ(countOf(service.log(), "KX Service: Callback:"), 0u) << service.log();
}

// With the permission granted to this browser for the page's origin, both helpers sign, and
// openssl verifies each signature against the token's authority.
TEST_F(ServiceInBrowser, APublicPageWithThePermissionSignsThroughBothHelpers)
{
    hsm.createStandardTokens();
    const int slot = softHsmSlotOfToken(hsm.firstToken().label);
    ASSERT_GE(slot, 0);
    const QByteArray text = "Kamuya açık bir sayfadan imza: ğüşıöç\n";
    const QJsonArray calls = {
        QJsonObject{{"helper", "tolvane"},
                    {"request", softHsmSigningRequest(hsm, slot, "signCAdES_BES", text, "job-jsonp",
                                                      {{"isAttached", true}})}},
        QJsonObject{{"helper", "askTolvane"},
                    {"request", softHsmSigningRequest(hsm, slot, "signCAdES_BES", text, "job-multipart",
                                                      {{"isAttached", false}})}},
    };
    TempDir out;
    const QJsonObject result = fromPublicPage(service, calls, out, "--grant");
    const std::string shown = QJsonDocument(result).toJson().toStdString();
    ASSERT_TRUE(result.value("finished").toBool()) << shown;
    const QJsonArray settled = result.value("page").toObject().value("calls").toArray();
    ASSERT_EQ(settled.size(), 2) << shown;
    for (int i = 0; i < settled.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject reply = settled[i].toObject().value("reply").toArray().at(0).toObject();
        ASSERT_EQ(reply.value("responseCode").toString().toStdString(), "0") << shown;
        const QByteArray der = QByteArray::fromBase64(reply.value("signature").toString().toLatin1());
        std::string output;
        QByteArray content;
        EXPECT_TRUE(cmsVerifies(out, der, i == 0 ? nullptr : &text, hsm.caCertificatePath(), &output, &content))
            << output;
        if (i == 0) { // attached: the text comes out of the signature
            EXPECT_EQ(content, text);
        }
    }
    EXPECT_TRUE(result.value("page").toObject().value("asking").toArray().isEmpty()) << shown;
}

#ifdef TOLVANE_TEST_SEAMS
namespace {

// The record of each request askTolvane sends (its callback name is fixed).
const std::string ASK_TOLVANE_REQUEST = "KX Service: Callback: tolvaneReply\n";
// The record of each request either helper sends (tolvane numbers its callbacks).
const std::string HELPER_REQUEST = "KX Service: Callback: tolvaneReply";

QJsonObject call(const char *helper, const QJsonObject &request)
{
    return QJsonObject{{"helper", helper}, {"request", request}};
}

// A service whose admitted requests wait while the hold file exists, and a SoftHSM2 token.
class HeldSlotInBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(CHROMIUM, X_OK) != 0)
            TOOL_MISSING(CHROMIUM);
        ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
        hsm.createStandardTokens();
        slot = softHsmSlotOfToken(hsm.firstToken().label);
        ASSERT_GE(slot, 0);
        writeFile(hold, "");
    }
    void TearDown() override { QFile::remove(QString::fromStdString(hold)); }

    // The page of the README's helpers sends the calls together, in a thread of its own.
    // A command that takes the slot ("initialize" does not), answered 0 from the token.
    QJsonObject listing(const char *transaction) const
    {
        return QJsonObject{{"action", "listSignerCertificatesAsJSON"},
                           {"transactionUUID", transaction},
                           {"library", "softhsm2"},
                           {"slotId", QString::number(slot)}};
    }
    std::future<QJsonObject> sendTogether(const QJsonArray &calls)
    {
        const std::string requestFile = out.file("calls.json");
        writeFile(requestFile, QJsonDocument(calls).toJson(QJsonDocument::Compact));
        return std::async(std::launch::async, [this, requestFile] {
            return drive(service, "together --request " + shellQuote(requestFile), out.path());
        });
    }
    // The hold ends, a few seconds after the page's request met it.
    void releaseAfterAWhile()
    {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_TRUE(QFile::remove(QString::fromStdString(hold)));
    }

    TempDir out;
    const std::string hold = out.file("slot-hold");
    SoftHsmFixture hsm; // before the service, which inherits its SOFTHSM2_CONF
    ServiceProcess service{std::string(), {{"TOLVANE_TEST_SLOT_HOLD", hold}}};
    int slot = -1;
};

// Each reply's code and transaction, or the error's text.
std::vector<std::pair<std::string, std::string>> answers(const QJsonObject &result)
{
    std::vector<std::pair<std::string, std::string>> found;
    for (const QJsonValue &reply : result.value("page").toObject().value("replies").toArray()) {
        const QJsonObject first = reply.toArray().at(0).toObject();
        found.emplace_back(reply.isString() ? reply.toString().toStdString()
                                            : first.value("responseCode").toString().toStdString(),
                           first.value("transactionUUID").toString().toStdString());
    }
    return found;
}

} // namespace

// Four requests sent at once through tolvane() and askTolvane(), the first that takes the slot
// held a few seconds in the service: each is answered (12 for the unknown action), none was sent
// while another was in flight, so none met a 72, and none was sent twice.
TEST_F(HeldSlotInBrowser, RequestsSentTogetherThroughTheReadmeHelpersAllGetTheirAnswer)
{
    const QJsonObject signing = softHsmSigningRequest(hsm, slot, "signCAdES_BES", "Birlikte", "job-together",
                                                      {{"transactionUUID", "tx-sign"}});
    std::future<QJsonObject> page = sendTogether(QJsonArray{
        call("tolvane", {{"action", "initialize"}, {"transactionUUID", "tx-init"}}),
        call("askTolvane", {{"action", "listSignerCertificatesAsJSON"},
                            {"transactionUUID", "tx-list"},
                            {"library", "softhsm2"},
                            {"slotId", QString::number(slot)}}),
        call("tolvane", signing),
        call("askTolvane", {{"action", "noSuchAction"}, {"transactionUUID", "tx-unknown"}}),
    });
    ASSERT_TRUE(service.waitForLog(SLOT_HOLD_RECORD, 120000)) << service.log();
    releaseAfterAWhile();
    const QJsonObject result = page.get();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"0", "tx-init"}, {"0", "tx-list"}, {"0", "tx-sign"}, {"12", ""}};
    EXPECT_EQ(answers(result), expected) << QJsonDocument(result).toJson().toStdString();
    const std::string log = service.log();
    EXPECT_EQ(log.find(BUSY_PERIOD_RECORD), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "KX Service: Callback: tolvaneReply"), 4u) << log;
}

// Another client's request holds the slot for a few seconds: the page's request meets 72, is asked
// again, and is answered 0 once the slot is free; the next one in the page's queue follows. The
// busy period's record counts every ask but the last.
TEST_F(HeldSlotInBrowser, APageRequestMeetingAHeldSlotIsAnsweredOnceItIsFree)
{
    std::future<std::string> other = std::async(std::launch::async, [this] {
        std::string body;
        // A command (its keys refused once it runs): an unknown action would not take the slot.
        curlService(service, shellQuote(jsonpUrl("other", QJsonObject{{"action", "signPKCS1Padding1.5"}})), &body);
        return body;
    });
    ASSERT_TRUE(service.waitForLog(SLOT_HOLD_RECORD)) << service.log();
    std::future<QJsonObject> page = sendTogether(QJsonArray{
        call("askTolvane", listing("tx-first")),
        call("tolvane", listing("tx-second")),
    });
    // A second ask shows the first met the held slot; on a loaded machine the first may be logged
    // long before it reaches the slot.
    ASSERT_TRUE(service.waitForLog(ASK_TOLVANE_REQUEST, 120000, 2)) << service.log();
    releaseAfterAWhile();
    const QJsonObject result = page.get();
    const std::vector<std::pair<std::string, std::string>> expected = {{"0", "tx-first"}, {"0", "tx-second"}};
    EXPECT_EQ(answers(result), expected) << QJsonDocument(result).toJson().toStdString();
    EXPECT_EQ(other.get().substr(0, 6), "other(");

    const std::string log = service.log();
    const std::size_t asks = countOf(log, ASK_TOLVANE_REQUEST);
    EXPECT_GE(asks, 2u) << log;
    EXPECT_EQ(countOf(log, BUSY_PERIOD_RECORD), 1u) << log;
    EXPECT_NE(log.find(BUSY_PERIOD_RECORD + std::to_string(asks - 1) + "\n"), std::string::npos) << log;
}
// A public page with the permission, its request held in the service past the helpers' deadline
// (shortened to 2 s): the page hears of it at the deadline, the answer that comes later is taken
// by the stub left for it (no page error), the request is not sent again, and the next request
// goes and is answered once the slot is free.
TEST_F(HeldSlotInBrowser, AnAnswerPastItsDeadlineIsSwallowedAndTheQueueGoesOn)
{
    for (const char *helper : {"tolvane", "askTolvane"}) {
        SCOPED_TRACE(helper);
        const std::size_t held = countOf(service.log(), SLOT_HOLD_RECORD);
        const std::size_t actions = countOf(service.log(), "KX Service: Action : monitorSmartCardActivity");
        const std::size_t requests = countOf(service.log(), HELPER_REQUEST);
        writeFile(hold, "");
        const auto launched = std::chrono::steady_clock::now();
        std::future<QJsonObject> page = std::async(std::launch::async, [this, helper] {
            const std::string requestFile = out.file("public-calls.json");
            writeFile(requestFile,
                      // A quick command that takes the slot ("initialize" does not).
                      QJsonDocument(QJsonArray{call(helper, {{"action", "monitorSmartCardActivity"},
                                                             {"transactionUUID", "tx-late"},
                                                             {"duration", "1"}}),
                                               call("tolvane", {{"action", "initialize"}, {"transactionUUID", "tx-next"}})})
                          .toJson(QJsonDocument::Compact));
            return drive(service, "public --grant --quick-deadline 2000 --request " + shellQuote(requestFile),
                         out.path());
        });
        ASSERT_TRUE(service.waitForLog(SLOT_HOLD_RECORD, 120000, held + 1)) << service.log();
        // The next request goes only once the page's deadline has ended the held one's turn.
        ASSERT_TRUE(service.waitForLog(HELPER_REQUEST, PatientMs, requests + 2))
            << "the page's deadline did not end the held request's turn\n"
            << service.log();
        const double releasedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - launched).count();
        ASSERT_TRUE(QFile::remove(QString::fromStdString(hold)));
        const QJsonObject result = page.get();
        const std::string shown = QJsonDocument(result).toJson().toStdString();
        ASSERT_TRUE(result.value("finished").toBool()) << shown;
        const QJsonObject pageResult = result.value("page").toObject();
        const QJsonArray settled = pageResult.value("calls").toArray();
        ASSERT_EQ(settled.size(), 2) << shown;
        EXPECT_EQ(settled[0].toObject().value("error").toString().toStdString(),
                  "Error: monitorSmartCardActivity: no answer within 2 s (it may still have run: do not send it "
                  "again unasked)")
            << shown;
        EXPECT_GE(settled[0].toObject().value("ms").toDouble(), 2000.0) << shown;
        // Heard of at the deadline: before the slot was freed, so before any answer could come.
        EXPECT_LT(settled[0].toObject().value("ms").toDouble(), releasedMs) << shown;
        const QJsonObject next = settled[1].toObject().value("reply").toArray().at(0).toObject();
        EXPECT_EQ(next.value("responseCode").toString().toStdString(), "0") << shown;
        EXPECT_EQ(next.value("transactionUUID").toString().toStdString(), "tx-next") << shown;
        EXPECT_TRUE(pageResult.value("pageErrors").toArray().isEmpty()) << shown;
        // The held request ran once, and was answered after its deadline.
        const std::string log = service.log();
        EXPECT_EQ(countOf(log, "KX Service: Action : monitorSmartCardActivity") - actions, 1u) << log;
        EXPECT_EQ(countOf(log, SLOT_HOLD_RECORD), held + 1) << log;
    }
}
#endif
