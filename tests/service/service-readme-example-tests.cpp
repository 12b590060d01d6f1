// The README's worked example as a page author would use it: its html block, with the SoftHSM2
// token of this test named in the example's TOKEN line, runs in headless Chromium against the
// service and signs a text; the signature is then checked with the README's own openssl commands.

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include <QJsonDocument>
#include <QJsonObject>

#include "service-process.h"
#include "softhsm-fixture.h"
#include "xades-test-support.h"

using namespace tolvane::test;

namespace {

const char *const CHROMIUM = "/usr/bin/chromium";

// The sh block of the page author's reference that checks a signature with `openssl cms -verify`.
std::string readmeVerification()
{
    const std::string readme = readFile(sourcePath("docs/page-author-reference.md")).toStdString();
    const std::regex block("```sh\n([^`]*)```");
    for (auto at = std::sregex_iterator(readme.begin(), readme.end(), block); at != std::sregex_iterator(); ++at) {
        const std::string commands = (*at)[1].str();
        if (commands.find("openssl cms -verify") != std::string::npos)
            return commands;
    }
    return std::string();
}

// The slot `pkcs11-tool -L` shows for the token, "Slot 0 (0x55f8a347): ...", in decimal as the
// README has it sent; empty when the token is not listed.
std::string listedSlotInDecimal(const SoftHsmFixture &hsm, const std::string &tokenLabel)
{
    std::string listing;
    if (hsm.pkcs11Tool("-L", &listing) != 0)
        return std::string();
    const std::regex slot("Slot [0-9]+ \\(0x([0-9a-fA-F]+)\\)[^\n]*\n\\s*token label\\s*: ([^\n]*)");
    for (auto at = std::sregex_iterator(listing.begin(), listing.end(), slot); at != std::sregex_iterator(); ++at) {
        if (QString::fromStdString((*at)[2].str()).trimmed().toStdString() == tokenLabel)
            return std::to_string(std::stoull((*at)[1].str(), nullptr, 16));
    }
    return std::string();
}

} // namespace

TEST(ReadmeExample, SignsWithTheTokenItNamesAndTheSignatureChecksAsTheReadmeSays)
{
    // Every page example builds "parameters" as UTF-8; btoa of the JSON would send other bytes.
    const std::string readme = readFile(sourcePath("docs/page-author-reference.md")).toStdString();
    const std::regex html("```html\n([^`]*)```");
    for (auto at = std::sregex_iterator(readme.begin(), readme.end(), html); at != std::sregex_iterator(); ++at)
        EXPECT_EQ((*at)[1].str().find("btoa(JSON.stringify"), std::string::npos) << (*at)[1].str();

    if (::access(CHROMIUM, X_OK) != 0)
        TOOL_MISSING(CHROMIUM);
    SoftHsmFixture hsm; // before the service, which inherits its SOFTHSM2_CONF
    hsm.createStandardTokens();
    // The token has no reader: its slot as pkcs11-tool shows it, checked against the module's own.
    const std::string slot = listedSlotInDecimal(hsm, hsm.firstToken().label);
    ASSERT_EQ(slot, std::to_string(softHsmSlotOfToken(hsm.firstToken().label)));
    ServiceProcess service;
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();

    // Non-ASCII, so the example's UTF-8 encoding of the text counts; and of a request's own value.
    // The text is written into the page's source, and the page served with no charset: only the
    // page's own declaration makes its letters UTF-8.
    const QString text = QStringLiteral("Merhaba dünya: imzalanan kısa metin, ğüşıöç\n");
    const QString transaction = QStringLiteral("M\u00fcd\u00fcr Yard\u0131mc\u0131s\u0131");
    TempDir out;
    const std::string requestFile = out.file("request.json");
    writeFile(requestFile, QJsonDocument(QJsonObject{{"text", text},
                                                     {"pin", QString::fromStdString(hsm.firstToken().userPin)},
                                                     {"transaction", transaction}})
                               .toJson(QJsonDocument::Compact));
    std::string output;
    runCommand("timeout --kill-after=5 150 /usr/bin/python3 " +
                   shellQuote(sourcePath("tests/service/readme-example-driver.py")) + " --home " +
                   shellQuote(service.home()) + " --out " + shellQuote(out.path()) +
                   " --library softhsm2 --slot " + slot + " --request " + shellQuote(requestFile),
               &output);
    const QJsonObject page = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
    ASSERT_TRUE(page.value("finished").toBool()) << output;
    ASSERT_FALSE(page.contains("error")) << output << "\n" << service.log();
    const QJsonObject result = page.value("result").toObject();
    // The first token holds an expired certificate too: the example picks the valid one.
    EXPECT_EQ(result.value("signer").toString().toStdString(), hsm.signerCertificate().subjectCommonName);
    // The request went as the example builds "parameters", and its value arrived exactly.
    EXPECT_EQ(page.value("echoed").toString(), transaction) << output;
    const QString signature = result.value("signature").toString();
    ASSERT_FALSE(signature.isEmpty()) << output;

    const std::string verification = readmeVerification();
    ASSERT_FALSE(verification.empty()) << "docs/page-author-reference.md has no sh block with `openssl cms -verify`";
    writeFile(out.file("signature.b64"), signature.toLatin1());
    writeFile(out.file("ca.pem"), readFile(hsm.caCertificatePath()));
    std::string verdict;
    EXPECT_EQ(runCommand("cd " + shellQuote(out.path()) + " && set -e && " + verification + " 2>&1", &verdict), 0)
        << verification << verdict;
    EXPECT_NE(verdict.find("Verification successful"), std::string::npos) << verdict;
    // Attached: the signed text comes out of the signature itself.
    EXPECT_EQ(readFile(out.file("signed.txt")), text.toUtf8());
}
