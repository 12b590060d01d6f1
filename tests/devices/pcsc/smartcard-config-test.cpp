// The smart-card configuration: the shipped rows, the test copy, the lookup rules
// (exact matches, ties, operating-system codes) and the compiled-in resource.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include <QDir>
#include <QFile>
#include <QString>

#include "log-capture.h"
#include "test-support.h"
#include "velk-commons.h"
#include "velk-smartcard.h"

using tolvane::test::PcscLogCapture;

namespace {

// Points at the file in the source tree, not at the compiled-in resource, so the tests that use
// this path read the rows from disk.
std::string shippedConfigPath()
{
    return tolvane::test::sourcePath("resources/smartcard-config.xml");
}

QByteArray shippedConfig()
{
    return tolvane::test::readFile(shippedConfigPath());
}

// The build must define the macro with the path of the test copy; there is no fallback here.
QByteArray testCopyConfig()
{
    return tolvane::test::readFile(TOLVANE_TEST_SMARTCARD_CONFIG_FILE);
}

// Installs a document for the lookups that follow. The lookups take no configuration argument, so
// they use whatever document was configured last, and a test that depends on certain rows has to
// load them itself. The ASSERT macros return from this helper alone: after a failed load the
// calling test is marked failed but still runs on.
void load(const QByteArray &xml)
{
    ASSERT_FALSE(xml.isEmpty());
    // The `const char *` overload takes the XML text itself, while the `const wchar_t *` one takes
    // a file path. QByteArray keeps a NUL after its data, so constData() can be passed as a C
    // string.
    ASSERT_EQ(velk::smartcard::configure(xml.constData()), 0);
}

// The folder that "{app}" stands for: this test program's own.
QString applicationFolder()
{
    return QString::fromStdString(tolvane::test::binaryPath("tests/devices/pcsc"));
}

// Put into each output before a lookup. If it is still there afterwards, the lookup wrote nothing,
// which differs from a lookup that wrote an empty string.
constexpr const char *UNCHANGED = "<unchanged>";

// Runs one path lookup on a marked output. The name travels as a string_view, so its length is
// kept and a NUL inside it reaches the lookup.
QString driverPath(int operatingSystem, std::string_view library)
{
    QString path = UNCHANGED;
    velk::smartcard::findDriverPathOfLibrary(operatingSystem, library, &path);
    return path;
}

// Gives the library name listed with the ATR, or UNCHANGED if the lookup left the output alone. An
// empty result is possible too: a card type was found, but it names no library.
std::string libraryFor(const std::string &atr)
{
    std::string out = UNCHANGED;
    velk::smartcard::findDriverForATR(atr, &out);
    return out;
}

std::string cardTypeFor(const std::string &atr)
{
    std::string out = UNCHANGED;
    velk::smartcard::findCardTypeForATR(atr, &out);
    return out;
}

// One path lookup and its result. The name is a std::string because some cases carry a NUL inside,
// which a `const char *` would cut off.
struct PathCase {
    // In the rows below, 1 reaches the Windows rows, 2 stands for Windows_x64, 3 and 4 both reach
    // the macOS rows and 6 reaches Linux_x64. The codes 0, 5 and -1 have no key.
    int operatingSystem;
    std::string library;
    QString expected;  // UNCHANGED when nothing may match
};

// The name as a record writes it: the names here are printable ASCII without a backslash, but
// for their NUL.
std::string logged(const std::string &library)
{
    std::string text;
    // The range loop goes by the string's length and so passes over a NUL without stopping: the
    // nine characters of "akisp11\0x" come out as akisp11\x00x, twelve characters.
    for (const char c : library)
        text += c == '\0' ? std::string("\\x00") : std::string(1, c);
    return text;
}

// Built at run time, not as a constant table, because some expected paths depend on the
// application folder and the working folder.
std::vector<PathCase> shippedPathCases()
{
    const QString app = applicationFolder();
    const QString cwd = QDir::currentPath();
    // The names with a NUL give their length explicitly, since a plain literal would end at the
    // NUL: "akisp11\0x" is 7 letters, the NUL and the x, so 9. A new case of this kind needs its
    // length counted the same way.
    return {
        {4, "akisp11", "/usr/local/lib/libakisp11.dylib"},
        {4, "aetpkss1", "/Applications/tokenadmin.app/Contents/Frameworks/libaetpkss.dylib"},
        {3, "eTPKCS11", "/usr/local/lib/libeTPkcs11.dylib"},
        {4, "dkck201", "/usr/local/lib/dkck201.dylib"},
        {4, "gclib", "/usr/local/lib/gclib.dylib"},
        {4, "spmp1132", "/usr/local/lib/spmp1132.dylib"},
        {4, "siecap11", "/usr/local/lib/siecap11.dylib"},
        {1, "akisp11", app + "/drivers/akis/windows_x86/akisp11.dll"},
        {1, "aetpkss1", app + "/drivers/aetpkss1/windows_x86/aetpkss1.dll"},
        // "{windows}" is never replaced: the path stays relative and is taken from the working folder.
        {1, "gclib", cwd + "/{windows}/System32/gclib.dll"},
        {6, "akisp11", app + "/drivers/akis/x64/libakisp11.so"},
        {6, "aetpkss1", "/usr/lib/libeTPkcs11.so"},
        {6, "eTPKCS11", UNCHANGED},   // no Linux row
        {6, "gclib", UNCHANGED},
        {2, "akisp11", UNCHANGED},    // no Windows_x64 row
        {5, "akisp11", UNCHANGED},    // codes without a key
        {0, "akisp11", UNCHANGED},
        {-1, "akisp11", UNCHANGED},
        {4, "bp201w32HSM", UNCHANGED}, // a card type's library without a library element
        {4, "AKISP11", UNCHANGED},    // case-sensitive
        {4, "akisp11 ", UNCHANGED},
        {4, "", UNCHANGED},
        {4, "akisp11\" or \"1\"=\"1", UNCHANGED},  // compared as text, never spliced into the query
        {4, "'] | //driver | //x['", UNCHANGED},
        // A NUL ends no name: the whole name is looked up and written.
        {4, std::string("akisp11\0x", 9), UNCHANGED},
        {1, std::string("akisp11\0", 8), UNCHANGED},
        {6, std::string("\0akisp11", 8), UNCHANGED},
    };
}

// One ATR with the library and the card type it must resolve to. The two results are UNCHANGED
// together or not at all, because the test picks the expected log records for both lookups from
// `library` alone.
struct AtrCase {
    const char *atr;
    const char *library;   // UNCHANGED when no card type lists the ATR
    const char *cardType;
};

// Matching is on the exact text, so the rows that resolve are upper-case hex without spaces. The
// last row tries to break out of a quoted query value and must find nothing.
const AtrCase SHIPPED_ATR_CASES[] = {
    {"3BD518008131FE7D8073C82110F4", "eTPKCS11", "ALADDIN"},
    {"3B7F96000080318065B0846160FB120FFD829000", "eTPKCS11", "ALADDIN"},
    {"3BD5180081313A7D8073C8211030", "eTPKCS11", "ALADDIN"},
    {"3b d5 18 00 81 31 fe 7d 80 73 c8 21 10 f4", UNCHANGED, UNCHANGED},
    {"3bd518008131fe7d8073c82110f4", UNCHANGED, UNCHANGED},  // lower case does not match
    {"3B9F978131FE4580655443D2210831C073F6218081055B", "akisp11", "AKIS"},  // identity card
    {"3BBA11008131FE4D55454B41452056312E30AE", "akisp11", "AKIS"},
    {"3B9F968131FE4580655443D3230231C073F62180810553", "akisp11", "AKIS"},   // last AKIS ATR
    {"3BF81800FF8131FE454A434F507632343143", "aetpkss1", "STARCOS"},
    {"3BF2180002C10A31FE58C80874", "aetpkss1", "STARCOS"},
    {"3BFF1100008131FE4D8025A00000005657444B3333300600D0", "dkck201", "DATAKEY"},
    {"3B6D00008065B08301019083009000", "gclib", "GEMPLUS"},
    {"3BB79400C03E31FE6553504B32339000AE", "spmp1132", "KEYCORP"},
    {"3BFA1800FF8131FE454A434F5032315632333165", "aetpkss1", "SAFESIGN"},
    {"3B8180018080", UNCHANGED, UNCHANGED},
    {"3BD518008131FE7D8073C82110F", UNCHANGED, UNCHANGED},  // a prefix is no match
    {"", UNCHANGED, UNCHANGED},
    {"\"]|//card-type[\"", UNCHANGED, UNCHANGED},
};

// Runs its tests once per document, chosen by name through the test parameter. As the same tables
// serve both documents, a row added to the test copy must not change how a shipped row resolves.
class SmartCardConfigTest : public ::testing::TestWithParam<const char *> {
protected:
    QByteArray document() const
    {
        // Wrapping the parameter in std::string compares the text, not the pointers. A name other
        // than "shipped" selects the test copy.
        return std::string(GetParam()) == "shipped" ? shippedConfig() : testCopyConfig();
    }
};

// The shipped rows resolve the same in the shipped file and in the test copy.
TEST_P(SmartCardConfigTest, ModulePathsPerOperatingSystem)
{
    load(document());
    for (const PathCase &c : shippedPathCases()) {
        // A new capture for each case, so that a record from an earlier row can't satisfy the
        // check for this one. It starts after load(), which keeps the records of the configuration
        // out as well.
        PcscLogCapture log;
        EXPECT_EQ(driverPath(c.operatingSystem, c.library), c.expected)
            << "system " << c.operatingSystem << ", library " << logged(c.library);
        // A miss has to leave the output alone and also log an error; the name in that record is
        // escaped, so the expected text goes through logged().
        if (c.expected == UNCHANGED) {
            EXPECT_TRUE(log.has(el::Level::Error, "SmartCard : No driver path is defined for " + logged(c.library)))
                << log.dump();
        } else {
            // Expected for each path that is found, even one without "{app}", such as the macOS
            // row of akisp11.
            EXPECT_TRUE(log.has(el::Level::Info, "SmartCard : Application Path: " + applicationFolder().toStdString()))
                << log.dump();
            // The name is used unescaped here because the rows that resolve have no NUL in their
            // names.
            EXPECT_TRUE(log.has(el::Level::Info, std::string("SmartCard : Driver path of library ") + c.library +
                                                     " is: " + c.expected.toStdString()))
                << log.dump();
        }
    }
}

TEST_P(SmartCardConfigTest, CardTypeAndLibraryByAtr)
{
    load(document());
    for (const AtrCase &c : SHIPPED_ATR_CASES) {
        // Both lookups run before the log is checked, so this one capture holds the record of
        // each.
        PcscLogCapture log;
        EXPECT_EQ(libraryFor(c.atr), c.library) << c.atr;
        EXPECT_EQ(cardTypeFor(c.atr), c.cardType) << c.atr;
        if (std::string(c.library) == UNCHANGED) {
            // For the empty ATR the record simply ends after "ATR ", so that row is checked like
            // the others.
            EXPECT_TRUE(log.has(el::Level::Error, std::string("SmartCard : No library is defined for the ATR ") + c.atr));
            EXPECT_TRUE(log.has(el::Level::Error, std::string("SmartCard : No card type is defined for the ATR ") + c.atr));
        } else {
            EXPECT_TRUE(log.has(el::Level::Info, std::string("SmartCard : Library for ATR ") + c.atr + " is: " + c.library));
            EXPECT_TRUE(log.has(el::Level::Info, std::string("SmartCard : Cardtype for ATR ") + c.atr + " is: " + c.cardType));
        }
    }
}

TEST_P(SmartCardConfigTest, NoDigestOrDownloadLinkIsShipped)
{
    load(document());
    // Declared outside the loop so that the records of all three systems add up for the counts at
    // the end.
    PcscLogCapture log;
    // For each of these codes akisp11 has a driver path in the table above, so the lookup fails
    // for want of a digest or link, not for want of a driver row.
    for (int system : {1, 4, 6}) {
        std::string digest = UNCHANGED;
        std::string link = UNCHANGED;
        velk::smartcard::findDriverDigestSHA256OfLibrary(system, "akisp11", &digest);
        velk::smartcard::findDownloadLinkOfLibrary(system, "akisp11", &link);
        EXPECT_EQ(digest, UNCHANGED);
        EXPECT_EQ(link, UNCHANGED);
    }
    // One record per system, hence three; a lookup that stayed silent or logged twice would change
    // the count.
    EXPECT_EQ(log.count("SmartCard : No digest is defined for akisp11"), 3);
    EXPECT_EQ(log.count("SmartCard : No download link is defined for akisp11"), 3);
}

// The names are matched in document(): "shipped" must keep its spelling, or both runs would read
// the test copy.
INSTANTIATE_TEST_SUITE_P(Documents, SmartCardConfigTest, ::testing::Values("shipped", "testCopy"));

// Counted by an XML reader of its own, not by the library.
TEST(SmartCardConfigFile, ShippedContentHasSevenLibrariesEighteenCardTypesThirtyNineAtrs)
{
    // Prints one line: the root tag, the numbers of libraries, drivers, card types, ATRs and
    // distinct ATRs, then the library names in file order. Counting the distinct values matters
    // because an ATR listed by two card types would be a tie, and a tie resolves to nothing.
    const std::string script =
        "import sys, xml.etree.ElementTree as E\n"
        "r = E.parse(sys.argv[1]).getroot()\n"
        "atrs = [a.get('value') for a in r.findall('card-types/card-type/atr')]\n"
        "print(r.tag, len(r.findall('libraries/library')), len(r.findall('libraries/library/driver')),\n"
        "      len(r.findall('card-types/card-type')), len(atrs), len(set(atrs)),\n"
        "      [l.get('name') for l in r.findall('libraries/library')])\n";
    tolvane::test::TempDir dir;
    // The script goes into a file so that its quotes and line breaks need no shell quoting.
    tolvane::test::writeFile(dir.file("count.py"), QByteArray::fromStdString(script));
    std::string output;
    ASSERT_EQ(tolvane::test::runCommand("/usr/bin/python3 " + dir.file("count.py") + " " +
                                            tolvane::test::shellQuote(shippedConfigPath()),
                                        &output),
              0)
        << output;
    // 39 ATRs of which 39 are distinct means that none is listed twice. Adding a row to the
    // shipped file changes these numbers, and also the 39 expected by the file-loading test.
    EXPECT_EQ(output, "smartcard-config 7 16 18 39 39 ['aetpkss1', 'akisp11', 'eTPKCS11', 'dkck201', 'gclib', "
                      "'spmp1132', 'siecap11']\n");
}

// The test copy is the shipped file plus the SoftHSM2 rows and the test module's, nothing else.
TEST(SmartCardConfigFile, TestCopyAddsOnlyTheSoftHsmRows)
{
    load(testCopyConfig());
    EXPECT_EQ(driverPath(6, "softhsm2"), "/usr/lib/softhsm/libsofthsm2.so");
    // The length is 8 letters, the NUL and the x, so 10. A lookup that stopped at the NUL would
    // find softhsm2 and return its path.
    EXPECT_EQ(driverPath(6, std::string("softhsm2\0x", 10)), UNCHANGED);
    // The added library has a Linux_x64 row and no other, so the macOS code finds nothing.
    EXPECT_EQ(driverPath(4, "softhsm2"), UNCHANGED);
    EXPECT_EQ(libraryFor("3B888001544F4C5653484D326C"), "softhsm2");
    EXPECT_EQ(cardTypeFor("3B888001544F4C5653484D326C"), "SOFTHSM");

    // The rest works on the bytes: cut the added blocks out of the copy and what is left must
    // equal the shipped file, including indentation and line ends. The literals below therefore
    // have to follow the copy's layout exactly.
    QByteArray copy = testCopyConfig();
    const QByteArray libraryRow = "        <library name=\"softhsm2\">\n"
                                  "            <driver operatingSystem=\"Linux_x64\" path=\"/usr/lib/softhsm/libsofthsm2.so\"/>\n"
                                  "        </library>\n"
                                  "        <library name=\"tolvanetestmodule\">\n"
                                  "            <driver operatingSystem=\"Linux_x64\" "
                                  "path=\"/tmp/.tolvane-test-runtime/libtolvane-test-pkcs11-module.so\"/>\n"
                                  "        </library>\n";
    const QByteArray cardTypeRow = "        <card-type name=\"SOFTHSM\">\n"
                                   "            <lib name=\"softhsm2\"/>\n"
                                   "            <atr value=\"3B888001544F4C5653484D326C\"/>\n"
                                   "        </card-type>\n";
    // Checked before the replacing because replace() removes every occurrence: a duplicated block
    // would otherwise vanish unnoticed, and a reworded one would show up only as a large mismatch
    // at the end.
    ASSERT_EQ(copy.count(libraryRow), 1);
    ASSERT_EQ(copy.count(cardTypeRow), 1);
    copy.replace(libraryRow, "");
    copy.replace(cardTypeRow, "");
    EXPECT_EQ(copy, shippedConfig());
}

TEST(SmartCardConfigResource, CompiledInResourceIsTheConfiguredFile)
{
    // The text is compared as UTF-8 with the file on disk. Which file that is depends on how the
    // test was built, so the macro has to agree with the resource that was compiled in.
    const QString text = velk::smartcard::configResourceText();
#ifdef TOLVANE_RESOURCE_IS_TEST_COPY
    EXPECT_EQ(text.toUtf8(), testCopyConfig());
#else
    EXPECT_EQ(text.toUtf8(), shippedConfig());
#endif
    PcscLogCapture log;
    EXPECT_EQ(velk::smartcard::configureFromResource(), 0);
    EXPECT_TRUE(log.has(el::Level::Info, "SmartCard : ----- Configuring supported smart cards ----"));
    // This ATR belongs to the shipped rows and the test copy has them too, so the check holds
    // whichever of the two was compiled in.
    EXPECT_EQ(cardTypeFor("3B9F978131FE4580655443D2210831C073F6218081055B"), "AKIS");
}

TEST(SmartCardConfigLoading, FileOverloadLogsEveryAtr)
{
    PcscLogCapture log;
    // Kept in a named variable because configure() gets a pointer into it; the wide type is also
    // what selects the overload that reads a file.
    const std::wstring path = QString::fromStdString(shippedConfigPath()).toStdWString();
    ASSERT_EQ(velk::smartcard::configure(path.c_str()), 0);
    EXPECT_TRUE(log.has("SmartCard : ----- Configuring supported smart cards ----"));
    EXPECT_TRUE(log.has("SmartCard : Supported Smart Cards: 39"));
    // One record per ATR, matching the total announced in the line before.
    EXPECT_EQ(log.countContaining("SmartCard : ATR: "), 39);
    // With `first` at least 0 and `last` greater, both records exist and come in this order.
    // Comparing the positions alone would not show that the first one was there.
    const int first = log.indexOf("SmartCard : ATR: 3BF81800FF8131FE454A434F507632343143");
    const int last = log.indexOf("SmartCard : ATR: 3BFA1800FF8131FE454A434F5032315632333165");
    EXPECT_GE(first, 0);
    EXPECT_GT(last, first);
    EXPECT_EQ(cardTypeFor("3BF2180002C10A31FE58C80874"), "STARCOS");
}

TEST(SmartCardConfigLoading, BadInputReturnsOne)
{
    tolvane::test::TempDir dir;
    // The folder is new and nothing is written to it, so the path names no file.
    const std::wstring missing = QString::fromStdString(dir.file("missing.xml")).toStdWString();
    EXPECT_EQ(velk::smartcard::configure(missing.c_str()), 1);
    // The casts are needed to choose an overload, since a bare nullptr would fit both pointer
    // types.
    EXPECT_EQ(velk::smartcard::configure(static_cast<const wchar_t *>(nullptr)), 1);
    EXPECT_EQ(velk::smartcard::configure(static_cast<const char *>(nullptr)), 1);
    // Text that is not well-formed XML is refused, here for its unclosed elements and next for
    // being empty. A lone root element is well-formed and gives 0, although it configures no card.
    EXPECT_EQ(velk::smartcard::configure("<smartcard-config><libraries>"), 1);
    EXPECT_EQ(velk::smartcard::configure(""), 1);
    EXPECT_EQ(velk::smartcard::configure("<smartcard-config/>"), 0);
    // An ATR inside a comment is no ATR.
    EXPECT_EQ(velk::smartcard::configure("<smartcard-config><card-types><card-type name=\"X\"><lib name=\"l\"/>"
                                         "<!-- <atr value=\"3B00\"/> --></card-type></card-types></smartcard-config>"),
              0);
    EXPECT_EQ(cardTypeFor("3B00"), UNCHANGED);
}

// Each configure replaces the whole document.
TEST(SmartCardConfigLoading, ConfigureReplacesTheDocument)
{
    load(shippedConfig());
    // Shows that the row is present first; otherwise its absence after the second load would prove
    // nothing.
    ASSERT_EQ(cardTypeFor("3BF2180002C10A31FE58C80874"), "STARCOS");
    load("<smartcard-config><card-types><card-type name=\"ONLY\"><atr value=\"3B01\"/></card-type>"
         "</card-types></smartcard-config>");
    EXPECT_EQ(cardTypeFor("3BF2180002C10A31FE58C80874"), UNCHANGED);
    EXPECT_EQ(cardTypeFor("3B01"), "ONLY");
    EXPECT_EQ(libraryFor("3B01"), "");  // a card type without `lib` gives an empty library
}

TEST(SmartCardConfigLookups, TiesLeaveTheOutputAndOnlyTheCardTypeLookupSaysSo)
{
    // Sets up one tie of each kind: library "twice" has two Linux_x64 drivers, and ATR 3B02 is
    // listed by both ONE and TWO. 3B03 belongs to TWO alone, and "first" carries the digest and
    // link that the shipped rows lack.
    load("<smartcard-config>"
         "<libraries>"
         "<library name=\"twice\"><driver operatingSystem=\"Linux_x64\" path=\"/a\"/>"
         "<driver operatingSystem=\"Linux_x64\" path=\"/b\"/></library>"
         "<library name=\"first\"><driver operatingSystem=\"MacOSX_64\" path=\"/m\">"
         "<digestSHA256>abc</digestSHA256><downloadLink>https://example.invalid/m</downloadLink></driver></library>"
         "</libraries>"
         "<card-types>"
         "<card-type name=\"ONE\"><lib name=\"l1\" arch=\"32\"/><lib name=\"l2\" arch=\"64\"/><atr value=\"3B02\"/></card-type>"
         "<card-type name=\"TWO\"><lib name=\"l3\"/><atr value=\"3B02\"/><atr value=\"3B03\"/></card-type>"
         "</card-types></smartcard-config>");
    PcscLogCapture log;
    EXPECT_EQ(cardTypeFor("3B02"), UNCHANGED);
    EXPECT_EQ(libraryFor("3B02"), UNCHANGED);
    EXPECT_EQ(driverPath(6, "twice"), UNCHANGED);
    // The whole list is compared, so the card type lookup logged its one record and the library
    // and path lookups logged none. This must stay ahead of the lookups below, which add records
    // of their own.
    const std::vector<std::string> expected = {"SmartCard : Multiple card type definitions for the  ATR 3B02"};
    EXPECT_EQ(log.messages(), expected);

    // TWO took part in the tie, yet it still resolves through the ATR that it shares with no other
    // card type.
    EXPECT_EQ(cardTypeFor("3B03"), "TWO");
    EXPECT_EQ(libraryFor("3B03"), "l3");

    std::string digest = UNCHANGED;
    std::string link = UNCHANGED;
    // The codes 4 and 3 are used in turn to show that both find the MacOSX_64 driver.
    velk::smartcard::findDriverDigestSHA256OfLibrary(4, "first", &digest);
    velk::smartcard::findDownloadLinkOfLibrary(3, "first", &link);
    EXPECT_EQ(digest, "abc");
    EXPECT_EQ(link, "https://example.invalid/m");
    EXPECT_TRUE(log.has("SmartCard : digest of library first is: abc"));
    EXPECT_TRUE(log.has("SmartCard : download link of library first is: https://example.invalid/m"));
    // Reset because the output still holds "abc" from the earlier lookup, which would hide whether
    // the next one wrote to it.
    digest = UNCHANGED;
    velk::smartcard::findDriverDigestSHA256OfLibrary(6, "first", &digest);  // no Linux key for these two
    EXPECT_EQ(digest, UNCHANGED);
}

TEST(SmartCardConfigLookups, InstalledDriversAreTheExistingModulesOfThisSystem)
{
    tolvane::test::TempDir dir;
    // One byte that is no loadable library: the listing goes by the file's presence and does not
    // need to load it.
    tolvane::test::writeFile(dir.file("present.so"), "x");
    // A folder whose name looks like a module. The path exists but is not a file, so the driver
    // must count as not installed.
    QDir().mkpath(QString::fromStdString(dir.file("folder.so")));
    const std::string xml = "<smartcard-config><libraries>"
                            "<library name=\"present\"><driver operatingSystem=\"MacOSX_64\" path=\"/nowhere\"/>"
                            "<driver operatingSystem=\"Linux_x64\" path=\"" + dir.file("present.so") + "\"/></library>"
                            "<library name=\"missing\"><driver operatingSystem=\"Linux_x64\" path=\"" +
                            dir.file("missing.so") + "\"/></library>"
                            "<library name=\"folder\"><driver operatingSystem=\"Linux_x64\" path=\"" +
                            dir.file("folder.so") + "\"/></library>"
                            "<library name=\"app\"><driver operatingSystem=\"Linux_x64\" path=\"{app}/pcsc-config-tests\"/></library>"
                            "</libraries></smartcard-config>";
    load(QByteArray::fromStdString(xml));

    // Starts with one entry to show that the listing appends and leaves what the caller already
    // had.
    std::vector<velk::smartcard::SmartCard> drivers(1);
    drivers[0].libraryName = "old";
    PcscLogCapture log;
    velk::smartcard::listInstalledSmartCardDrivers(&drivers);
    // The old entry plus "present" and "app". For "present" the Linux path must be chosen,
    // although its macOS row stands first.
    ASSERT_EQ(drivers.size(), 3u);
    EXPECT_EQ(drivers[0].libraryName, "old");
    EXPECT_EQ(drivers[1].libraryName, "present");
    EXPECT_EQ(drivers[1].driverPath, dir.file("present.so"));
    EXPECT_EQ(drivers[1].driverPathWide, QString::fromStdString(dir.file("present.so")).toStdWString());
    EXPECT_EQ(drivers[2].libraryName, "app");
    EXPECT_EQ(drivers[2].driverPath, applicationFolder().toStdString() + "/pcsc-config-tests");
    // Four libraries have a Linux row, and each counts whether or not its module turns out to
    // exist.
    EXPECT_TRUE(log.has("SmartCard : ------> Number of drivers being checked: 4")) << log.dump();
    EXPECT_TRUE(log.has("SmartCard : Checking driver missing at path " + dir.file("missing.so")));
    EXPECT_TRUE(log.has("SmartCard : Driver missing is not installed"));
    EXPECT_TRUE(log.has("SmartCard : Driver folder is not installed"));
    EXPECT_TRUE(log.has("SmartCard : Driver present is installed"));
}

// On this machine none of the shipped Linux modules exists; the test copy adds SoftHSM2, which does.
TEST(SmartCardConfigLookups, InstalledDriversOfTheShippedContentAndTheTestCopy)
{
    // Preconditions on the machine: without SoftHSM2 the last part would fail, and with the other
    // module installed the first part would.
    ASSERT_TRUE(QFile::exists("/usr/lib/softhsm/libsofthsm2.so"));
    ASSERT_FALSE(QFile::exists("/usr/lib/libeTPkcs11.so"));
    load(shippedConfig());
    // Shared by both listings. Because entries are appended, the size of 1 at the end relies on
    // the first listing having added none.
    std::vector<velk::smartcard::SmartCard> drivers;
    {
        PcscLogCapture log;
        velk::smartcard::listInstalledSmartCardDrivers(&drivers);
        EXPECT_TRUE(drivers.empty());
        // Of the seven shipped libraries just akisp11 and aetpkss1 have a Linux row, so two are
        // checked and both are reported as not installed.
        EXPECT_TRUE(log.has("SmartCard : ------> Number of drivers being checked: 2"));
        EXPECT_EQ(log.countContaining(" is not installed"), 2);
    }
    load(testCopyConfig());
    velk::smartcard::listInstalledSmartCardDrivers(&drivers);
    // The test copy also lists tolvanetestmodule under /tmp. That file must not exist while this
    // runs, or the list would hold a second entry.
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0].libraryName, "softhsm2");
    EXPECT_EQ(drivers[0].driverPath, "/usr/lib/softhsm/libsofthsm2.so");
}

// Lookups only read the document; several threads may run them at once.
TEST(SmartCardConfigLookups, ConcurrentLookupsAgree)
{
    // Loaded before the threads start, and nothing configures again until they are joined; the
    // test covers lookups running together, not a lookup during a configure.
    load(shippedConfig());
    // Atomic because all eight threads may add to it. They tally mismatches here, and the single
    // check is made after the join.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 200; ++i) {
                // The expected path is the Linux one, so the test needs a system whose code
                // selects the Linux_x64 rows.
                if (cardTypeFor("3BD518008131FE7D8073C82110F4") != "ALADDIN" ||
                    driverPath(getOperatingSystem(), "aetpkss1") != "/usr/lib/libeTPkcs11.so")
                    ++wrong;
            }
        });
    // Joining first makes the total final and keeps `wrong` alive for as long as a thread refers
    // to it.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
