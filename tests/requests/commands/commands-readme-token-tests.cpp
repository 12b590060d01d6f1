// The README's SoftHSM2 token for trying signatures, made by its sh block as written (with a
// private HOME): the test build's "softhsm2" row reaches it through the SOFTHSM2_CONF the block
// exports, at the slot its `pkcs11-tool -L` shows; the certificate is listed and a CAdES-BES
// signature made with the block's PIN is checked with openssl against the block's certificate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>

#include "commands-test-support.h"
#include "test-support.h"
#include "velk-smartcard.h"
#include "verifiers.h"

using namespace tolvane::test;

namespace {

// The sh block of the page author's reference that makes the token.
std::string readmeTokenBlock()
{
    const std::string readme = readFile(sourcePath("docs/page-author-reference.md")).toStdString();
    const std::regex block("```sh\n([^`]*)```");
    for (auto at = std::sregex_iterator(readme.begin(), readme.end(), block); at != std::sregex_iterator(); ++at) {
        if ((*at)[1].str().find("softhsm2-util --init-token") != std::string::npos)
            return (*at)[1].str();
    }
    return std::string();
}

// A heading's anchor as the repository's pages make it: lower case, punctuation dropped, blanks
// as hyphens.
std::string anchorOf(const std::string &heading)
{
    std::string anchor;
    for (unsigned char c : heading) {
        if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80)
            anchor += char(std::tolower(c));
        else if (c == ' ')
            anchor += '-';
    }
    return anchor;
}

} // namespace

// The README stays a front page: at most 700 lines, every page of docs/ it links to there, with
// the section the link names.
TEST(ReadmePage, StaysShortAndItsLinksReachTheirSections)
{
    const std::string readme = readFile(sourcePath("README.md")).toStdString();
    EXPECT_LE(std::count(readme.begin(), readme.end(), '\n'), 700);
    const std::regex link("\\]\\((docs/[^)#]+)(#([^)]+))?\\)");
    const std::regex heading("(^|\n)#+ ([^\n]+)");
    int links = 0;
    for (auto at = std::sregex_iterator(readme.begin(), readme.end(), link); at != std::sregex_iterator(); ++at) {
        ++links;
        const std::string page = readFile(sourcePath((*at)[1].str())).toStdString();
        ASSERT_FALSE(page.empty()) << (*at)[1].str();
        if (!(*at)[3].matched)
            continue;
        bool found = false;
        for (auto h = std::sregex_iterator(page.begin(), page.end(), heading); h != std::sregex_iterator(); ++h)
            found = found || anchorOf((*h)[2].str()) == (*at)[3].str();
        EXPECT_TRUE(found) << (*at)[0].str();
    }
    EXPECT_GT(links, 0);
}

TEST(ReadmeToken, TheReadmesCommandsMakeATokenTheSoftHsmRowListsAndSignsWith)
{
    for (const char *tool : {"softhsm2-util", "pkcs11-tool", "openssl"}) {
        if (runCommand(std::string("command -v ") + tool + " >/dev/null") != 0)
            TOOL_MISSING(tool);
    }
    const std::string commands = readmeTokenBlock();
    ASSERT_FALSE(commands.empty()) << "docs/page-author-reference.md has no sh block with `softhsm2-util --init-token`";

    // As written, in a shell of its own; what it set comes back through a file.
    TempDir home;
    const std::string values = home.file("values");
    std::string output;
    ASSERT_EQ(runCommand("cd " + shellQuote(home.path()) + " && export HOME=" + shellQuote(home.path()) +
                             " && set -e\n" + commands + "\nprintf '%s\\n%s\\n%s\\n' \"$SOFTHSM2_CONF\" \"$PIN\" \"$T\" > " +
                             shellQuote(values),
                         &output),
              0)
        << commands << output;
    const QList<QByteArray> set = readFile(values).split('\n');
    ASSERT_GE(set.size(), 3) << output;
    const std::string config = set[0].toStdString(), pin = set[1].toStdString(), folder = set[2].toStdString();
    ASSERT_EQ(config.rfind(home.path() + "/", 0), 0u) << config;

    // The slot of the token its last command listed, in decimal as the README has it sent.
    const std::regex listed("Slot [0-9]+ \\(0x([0-9a-fA-F]+)\\)[^\n]*\n\\s*token label\\s*: ([^\n]*\\S)");
    std::smatch slot;
    ASSERT_TRUE(std::regex_search(output, slot, listed)) << output;
    const std::string slotId = std::to_string(std::stoull(slot[1].str(), nullptr, 16));

    // The environment of the main job's shell, and the test build's configuration.
    ASSERT_EQ(::setenv("SOFTHSM2_CONF", config.c_str(), 1), 0);
    ASSERT_EQ(velk::smartcard::configureFromResource(), 0);

    const std::string listing = dispatch(
        commandRequest("listSignerCertificatesAsJSON", {{"library", "softhsm2"}, {"slotId", QString::fromStdString(slotId)}}));
    std::string error;
    const auto certificates = parseReply(listing, &error);
    ASSERT_EQ(certificates.size(), 1u) << error << listing;
    ASSERT_EQ(certificates[0].value("responseCode"), "0") << listing;
    EXPECT_EQ(certificates[0].decoded("isExpired"), "false");
    const QByteArray der = QByteArray::fromHex(certificates[0].value("certificateHex").toLatin1());
    EXPECT_EQ(der, readFile(folder + "/signer.der")) << "the certificate the block wrote";

    const QByteArray text = "Merhaba d\xc3\xbcnya\n";
    const std::string signing = dispatch(commandRequest(
        "signCAdES_BES", {{"library", "softhsm2"},
                          {"slotId", QString::fromStdString(slotId)},
                          {"pincode", QString::fromStdString(pin)},
                          {"certSerialNumber", QString::fromLatin1(certificates[0].decoded("serialNumber"))},
                          {"dataBase64", QString::fromLatin1(text.toBase64())},
                          {"isAttached", true}}));
    const auto signed_ = parseReply(signing, &error);
    ASSERT_EQ(signed_.size(), 1u) << error << signing;
    ASSERT_EQ(signed_[0].value("responseCode"), "0") << signing;
    TempDir check;
    QByteArray content;
    std::string verdict;
    EXPECT_TRUE(cmsVerifies(check, signed_[0].decoded("signature"), nullptr, folder + "/signer.pem", &verdict, &content))
        << verdict;
    EXPECT_EQ(content, text);
}
