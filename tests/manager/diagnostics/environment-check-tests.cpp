// The environment checks on real module files: SoftHSM2's and OpenSC's PKCS#11 modules, a shared
// library without the PKCS#11 entry point, a file that is no module, a folder and a missing path.
// Architectures are read back with readelf.

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "akischecker.h"
#include "environmentconfigreader.h"
#include "environmentmanager.h"
#include "pkcs11driverchecker.h"
#include "test-support.h"

using tolvane::test::TempDir;

namespace {

// The expected architectures and states below hold for these exact files, so both are absolute
// paths of installed packages. SetUp stops a fixture test when one of them is absent.
const QString SoftHsm = QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");
const QString OpenSc = QStringLiteral("/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so");
// A shared library of the system that is no PKCS#11 module.
const QString PlainLibrary = QStringLiteral("/usr/lib/x86_64-linux-gnu/libz.so.1");

// The fragments go in as raw XML without escaping, so names and paths passed through here must not
// hold characters such as & or <.
QString configuration(const QString &drivers)
{
    return QStringLiteral("<?xml version=\"1.0\"?><smartcard-config><libraries>%1</libraries></smartcard-config>")
        .arg(drivers);
}

// The extra text lands directly after the closing quote of path, so it has to begin with a space
// to form another attribute. With the defaults, library("two", "/x.so") gives one driver element
// with operatingSystem="Linux_x64" and path="/x.so", and nothing before its closing slash. Leave
// the system as it is for a driver the current platform should see, or pass another key to make it
// foreign.
QString library(const QString &name, const QString &path, const QString &os = QStringLiteral("Linux_x64"),
                const QString &extra = QString())
{
    return QStringLiteral("<library name=\"%1\"><driver operatingSystem=\"%2\" path=\"%3\"%4/></library>")
        .arg(name, os, path, extra);
}

// The machine readelf names, as our architecture values.
EnvironmentArchitecture readelfArchitecture(const QString &path)
{
    std::string output;
    // The check is an EXPECT because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. After a failed command the output holds no known
    // machine, and the result is Unknown.
    EXPECT_EQ(tolvane::test::runCommand("readelf -h " + tolvane::test::shellQuote(path.toStdString()), &output), 0)
        << output;
    // The search is case-sensitive and uses a hyphen, so it matches readelf's machine name and not
    // a folder such as x86_64-linux-gnu.
    if (output.find("X86-64") != std::string::npos)
        return EnvironmentArchitectureX64;
    if (output.find("Intel 80386") != std::string::npos)
        return EnvironmentArchitectureX86;
    return EnvironmentArchitectureUnknown;
}

// Gives each test three real libraries and three paths that fail in different ways: a text file
// named like a module, a folder named like a module, and a path whose parent folder was never
// made. Together they reach the stages a checker tells apart: no file, file not loadable, loaded
// without entry point, valid.
class RealFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT here ends SetUp, and gtest then skips the test body, so a missing
        // package shows as this message and not as a series of confusing mismatches.
        for (const QString &file : {SoftHsm, OpenSc, PlainLibrary})
            ASSERT_TRUE(QFile::exists(file)) << file.toStdString() << " is installed by scripts/install-deps.sh --tests";
        notModule = QString::fromStdString(dir.file("notes.so"));
        tolvane::test::writeFile(notModule.toStdString(), "not a module\n");
        // The folder carries a .so name, so a check that only asks whether the path exists would
        // take it for a library. The tests expect it to count as missing.
        folder = QString::fromStdString(dir.file("module-folder.so"));
        QDir().mkpath(folder);
        missing = QString::fromStdString(dir.file("absent/libmissing.so"));
    }
    TempDir dir;
    QString notModule, folder, missing;
};

TEST(EnvironmentConfig, LoadsQueriesAndResolvesTokens)
{
    EnvironmentConfigReader reader;
    // Empty contents are a parse error and leave the reader unloaded. Queries on such a reader
    // give empty lists, so callers need no check before asking.
    EXPECT_FALSE(reader.loadFromContents(QString()));
    EXPECT_EQ(reader.lastError(), QStringLiteral("XML parse error: No document element found"));
    EXPECT_FALSE(reader.isLoaded());
    EXPECT_TRUE(reader.libraryNamesForCurrentPlatform().isEmpty());
    EXPECT_FALSE(reader.loadFromFile(QStringLiteral("/nonexistent/config.xml")));
    EXPECT_EQ(reader.lastError(), QStringLiteral("XML parse error: File was not found"));

    // Four libraries for four rules: "one" has path tokens and a relative system path, "two" is
    // plain, "twice" has two drivers for the same system, and "mac" belongs to another platform.
    const QString xml = configuration(
        library(QStringLiteral("one"), QStringLiteral("{app}/a/{app}.so"), QStringLiteral("Linux_x64"),
                QStringLiteral(" systemPath=\"relative/sys.so\"")) +
        library(QStringLiteral("two"), QStringLiteral("/x.so")) +
        QStringLiteral("<library name=\"twice\"><driver operatingSystem=\"Linux_x64\" path=\"/1.so\"/>"
                       "<driver operatingSystem=\"Linux_x64\" path=\"/2.so\"/></library>") +
        library(QStringLiteral("mac"), QStringLiteral("/m.dylib"), QStringLiteral("MacOSX_64")));
    ASSERT_TRUE(reader.loadFromContents(xml));
    EXPECT_TRUE(reader.lastError().isEmpty());
    EXPECT_EQ(reader.currentOperatingSystemKey(), QStringLiteral("Linux_x64"));
    // The list has an entry for each matching driver, not for each library, so "twice" appears two
    // times and "mac" not at all.
    EXPECT_EQ(reader.libraryNamesForCurrentPlatform(),
              (QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("twice"), QStringLiteral("twice")}));

    EnvironmentDriverDefinition definition;
    ASSERT_TRUE(reader.findDriverDefinitionForCurrentPlatform(QStringLiteral("one"), &definition));
    const QString app = QCoreApplication::applicationDirPath();
    // Both tokens replaced; the doubled slash between them is cleaned.
    EXPECT_EQ(definition.resolvedPath, app + QStringLiteral("/a") + app + QStringLiteral(".so"));
    // systemPath keeps the text of the file, while resolvedSystemPath is made absolute against the
    // current working directory, not the application's folder. With /tmp as working directory it
    // would be /tmp/relative/sys.so.
    EXPECT_EQ(definition.systemPath, QStringLiteral("relative/sys.so"));
    EXPECT_EQ(definition.resolvedSystemPath, QDir::currentPath() + QStringLiteral("/relative/sys.so"));

    // A marker value: the failing lookups that follow must leave the caller's definition
    // untouched, which the check for "kept" proves.
    definition.path = QStringLiteral("kept");
    // Two drivers for one system are ambiguous and count as not found, though the name is in the
    // list above. The next two lookups fail because the driver is for another platform and because
    // names are compared with their case.
    EXPECT_FALSE(reader.findDriverDefinitionForCurrentPlatform(QStringLiteral("twice"), &definition));
    EXPECT_FALSE(reader.findDriverDefinitionForCurrentPlatform(QStringLiteral("mac"), &definition));
    EXPECT_FALSE(reader.findDriverDefinitionForCurrentPlatform(QStringLiteral("ONE"), &definition));
    EXPECT_EQ(definition.path, QStringLiteral("kept"));
    EXPECT_FALSE(reader.hasLibraryForCurrentPlatform(QStringLiteral("twice")));
    EXPECT_TRUE(reader.hasLibraryForCurrentPlatform(QStringLiteral("two")));
    // Asking by an explicit system key reaches definitions of other platforms. The output pointer
    // may be null when only the existence matters.
    EXPECT_TRUE(reader.findDriverDefinition(QStringLiteral("MacOSX_64"), QStringLiteral("mac"), nullptr));
    EXPECT_TRUE(reader.resolvePathTokens(QStringLiteral("   ")).isEmpty());

    // A failed load also drops the definitions of the earlier good one, so a reader never answers
    // from the old configuration while reporting an error for the new one.
    EXPECT_FALSE(reader.loadFromContents(QStringLiteral("<broken")));
    EXPECT_TRUE(reader.driverDefinitionsForCurrentPlatform().isEmpty());
    EXPECT_TRUE(reader.loadFromContents(xml));
    EXPECT_TRUE(reader.lastError().isEmpty()) << "a good load clears the error of the failed one";
}

TEST(EnvironmentConfig, TheProgramsConfigurationGivesAkisItsSystemPath)
{
    EnvironmentConfigReader reader;
    // Reads the configuration from the source tree, so an edit of that file which takes the system
    // path from akisp11, or gives one to another library, fails here.
    ASSERT_TRUE(reader.loadFromFile(QString::fromStdString(tolvane::test::sourcePath("resources/smartcard-config.xml"))));
    EnvironmentDriverDefinition akis;
    ASSERT_TRUE(reader.findDriverDefinitionForCurrentPlatform(QStringLiteral("akisp11"), &akis));
    EXPECT_EQ(akis.systemPath, akis.path);
    EXPECT_FALSE(akis.resolvedSystemPath.isEmpty());
    for (const EnvironmentDriverDefinition &other : reader.driverDefinitionsForCurrentPlatform()) {
        if (other.libraryName != QLatin1String("akisp11")) {
            // Both the raw and the resolved value must be empty. Resolving an absent system path
            // must not produce the working directory, which would look like a real location.
            EXPECT_TRUE(other.systemPath.isEmpty() && other.resolvedSystemPath.isEmpty());
        }
    }
}

TEST_F(RealFiles, ArchitectureFromTheElfHeaderNotThePathsText)
{
    // Debian's 64-bit module paths hold "x86" (x86_64-linux-gnu) but not "x64".
    EXPECT_EQ(environmentDetectLibraryArchitecture(OpenSc), readelfArchitecture(OpenSc));
    // Comparing with readelf alone would also pass if both sides said Unknown, so the value itself
    // is pinned too.
    EXPECT_EQ(environmentDetectLibraryArchitecture(OpenSc), EnvironmentArchitectureX64);
    EXPECT_EQ(environmentDetectLibraryArchitecture(SoftHsm), readelfArchitecture(SoftHsm));
    EXPECT_EQ(environmentDetectLibraryArchitecture(folder), EnvironmentArchitectureUnknown);
    // The added "x64" is bait: the marks in a path count only for a file that exists, so a missing
    // one stays Unknown.
    EXPECT_EQ(environmentDetectLibraryArchitecture(missing + QStringLiteral("x64")), EnvironmentArchitectureUnknown);

    // Files that are no ELF files fall back to the path's marks, in any case.
    const struct {
        // lib_x86_64.dll holds the 32-bit looking "x86" as well as the 64-bit mark and must come
        // out as X64, so the 64-bit marks have to win. The mixed case in "X64" and "Win32" covers
        // the comparison without case.
        const char *name;
        EnvironmentArchitecture expected;
    } marks[] = {{"LIB-X64.dll", EnvironmentArchitectureX64}, {"lib_x86_64.dll", EnvironmentArchitectureX64},
                 {"amd64.dll", EnvironmentArchitectureX64},   {"Win32.dll", EnvironmentArchitectureX86},
                 {"lib-32bit.dll", EnvironmentArchitectureX86}, {"plain.dll", EnvironmentArchitectureUnknown}};
    for (const auto &mark : marks) {
        const std::string file = dir.file(mark.name);
        // The file has to exist for the fallback to be reached, and its content must not begin
        // with the ELF magic, or the header would decide instead of the name.
        tolvane::test::writeFile(file, "MZ");
        EXPECT_EQ(environmentDetectLibraryArchitecture(QString::fromStdString(file)), mark.expected) << mark.name;
    }
}

TEST_F(RealFiles, Pkcs11DriverCheckerInspectsEachDriver)
{
    EnvironmentConfigReader reader;
    // One driver for each outcome, in an order the indexes below rely on. The last one,
    // "bysystem", has a missing path but a system path that leads to SoftHSM2, so it is valid only
    // if the checker uses the system path.
    ASSERT_TRUE(reader.loadFromContents(configuration(
        library(QStringLiteral("SoftHSM2"), SoftHsm) + library(QStringLiteral("opensc"), OpenSc) +
        library(QStringLiteral("zlib"), PlainLibrary) + library(QStringLiteral("notes"), notModule) +
        library(QStringLiteral("folder"), folder) + library(QStringLiteral("missing"), missing) +
        library(QStringLiteral("bysystem"), missing, QStringLiteral("Linux_x64"),
                QStringLiteral(" systemPath=\"%1\"").arg(SoftHsm)))));
    Pkcs11DriverChecker checker(&reader);
    const EnvironmentCheckResult result = checker.check();

    ASSERT_EQ(result.pkcs11Drivers.size(), 7);
    EXPECT_EQ(result.status, EnvironmentStatusOk);
    EXPECT_EQ(result.severity, EnvironmentSeverityInfo);
    EXPECT_FALSE(result.notifyAtStartup);
    // Detected means that a file is there: seven drivers less "folder" and "missing" makes 5.
    // Valid means that the entry point was found as well: SoftHSM2, opensc and bysystem make 3.
    EXPECT_EQ(result.summary, QStringLiteral("5 PKCS#11 driver(s) detected, 3 valid"));
    // The details hold one line for each driver in configuration order, missing ones included. The
    // path shown is the one the checker settled on, so "bysystem" names the SoftHSM2 file and not
    // its configured path. The version is "-" because none is known for these modules.
    EXPECT_EQ(result.details.split(QLatin1Char('\n')),
              (QStringList{QStringLiteral("SoftHSM2 | Valid | version=- | path=") + SoftHsm,
                           QStringLiteral("opensc | Valid | version=- | path=") + OpenSc,
                           QStringLiteral("zlib | Loaded but invalid | version=- | path=") + PlainLibrary,
                           QStringLiteral("notes | Exists but not loadable | version=- | path=") + notModule,
                           QStringLiteral("folder | Missing | version=- | path=") + folder,
                           QStringLiteral("missing | Missing | version=- | path=") + missing,
                           QStringLiteral("bysystem | Valid | version=- | path=") + SoftHsm}));

    const Pkcs11DriverInfo &softhsm = result.pkcs11Drivers[0];
    // The id is the library name in lower case, here "SoftHSM2" turned into "softhsm2".
    EXPECT_EQ(softhsm.id, QStringLiteral("softhsm2"));
    EXPECT_EQ(softhsm.fileName, QStringLiteral("libsofthsm2.so"));
    EXPECT_EQ(softhsm.architecture, readelfArchitecture(SoftHsm));
    EXPECT_EQ(softhsm.summary, QStringLiteral("PKCS#11 library is installed and valid"));
    EXPECT_EQ(result.pkcs11Drivers[2].summary, QStringLiteral("Library loaded but PKCS#11 entry point was not found"));
    EXPECT_EQ(result.pkcs11Drivers[3].summary, QStringLiteral("Library exists but could not be loaded"));
    EXPECT_TRUE(result.pkcs11Drivers[3].details.startsWith(QStringLiteral("Resolved path: ") + notModule +
                                                           QStringLiteral("\nError: ")));
    // The loader's own wording varies, so only its presence is checked. The fixed text has 23
    // characters, and anything beyond that plus the path's length must be the error itself.
    EXPECT_GT(result.pkcs11Drivers[3].details.size(), (QStringLiteral("Resolved path: \nError: ") + notModule).size());
    EXPECT_EQ(result.pkcs11Drivers[4].summary, QStringLiteral("Library file was not found"));
    // Without tokens or a system path the configured and the resolved path are the same text, so
    // one argument fills both places.
    EXPECT_EQ(result.pkcs11Drivers[4].details,
              QStringLiteral("Configured path: %1\nResolved path: %1").arg(folder));
}

TEST_F(RealFiles, Pkcs11DriverCheckerOverallStates)
{
    // The overall state depends on how many files exist and how many are valid. With none present
    // it is Missing, yet only Info in severity. With 2 present and 0 valid it is a Warning. A
    // configuration whose sole driver is for another platform has nothing to check and gives Info.
    const struct {
        QString drivers;
        EnvironmentStatus status;
        EnvironmentSeverity severity;
        QString summary;
    } cases[] = {
        {library(QStringLiteral("a"), missing) + library(QStringLiteral("b"), folder), EnvironmentStatusMissing,
         EnvironmentSeverityInfo, QStringLiteral("No installed PKCS#11 drivers were found")},
        {library(QStringLiteral("a"), notModule) + library(QStringLiteral("b"), PlainLibrary),
         EnvironmentStatusWarning, EnvironmentSeverityWarning,
         QStringLiteral("2 PKCS#11 driver(s) found, but none validated")},
        {library(QStringLiteral("a"), SoftHsm, QStringLiteral("MacOSX_64")), EnvironmentStatusInfo,
         EnvironmentSeverityInfo, QStringLiteral("No PKCS#11 drivers are defined for the current platform")},
    };
    for (const auto &c : cases) {
        EnvironmentConfigReader reader;
        ASSERT_TRUE(reader.loadFromContents(configuration(c.drivers)));
        const EnvironmentCheckResult result = Pkcs11DriverChecker(&reader).check();
        EXPECT_EQ(result.status, c.status) << c.summary.toStdString();
        EXPECT_EQ(result.severity, c.severity) << c.summary.toStdString();
        EXPECT_EQ(result.summary, c.summary);
    }
    EnvironmentConfigReader unloaded;
    // The failed load is deliberate: the checker must report an Error and pass the reader's own
    // message on in the details.
    unloaded.loadFromContents(QString());
    const EnvironmentCheckResult notLoaded = Pkcs11DriverChecker(&unloaded).check();
    EXPECT_EQ(notLoaded.status, EnvironmentStatusError);
    EXPECT_EQ(notLoaded.details, QStringLiteral("XML parse error: No document element found"));
    // A null reader is accepted and becomes a result with its own summary.
    EXPECT_EQ(Pkcs11DriverChecker(nullptr).check().summary, QStringLiteral("Configuration reader is not available"));
}

TEST_F(RealFiles, AkisCheckerOutcomes)
{
    // The flags form a ladder: entryPoint needs loaded, and loaded needs exists. Each failing case
    // stops one rung further up, from the missing file through notModule to PlainLibrary. Unlike
    // the general PKCS#11 check, a missing library is Critical here and asks for a notice at
    // startup. The duplicate definition is different again: nothing could be looked up, so it is a
    // Warning without a notice.
    const struct {
        QString drivers;
        EnvironmentStatus status;
        EnvironmentSeverity severity;
        QString summary;
        bool exists, loaded, entryPoint, notify;
    } cases[] = {
        {library(QStringLiteral("akisp11"), SoftHsm), EnvironmentStatusOk, EnvironmentSeverityInfo,
         QStringLiteral("AKIS middleware is installed and valid"), true, true, true, false},
        {library(QStringLiteral("akisp11"), missing), EnvironmentStatusMissing, EnvironmentSeverityCritical,
         QStringLiteral("AKIS middleware is not installed"), false, false, false, true},
        {library(QStringLiteral("akisp11"), folder), EnvironmentStatusMissing, EnvironmentSeverityCritical,
         QStringLiteral("AKIS middleware is not installed"), false, false, false, true},
        {library(QStringLiteral("akisp11"), notModule), EnvironmentStatusError, EnvironmentSeverityCritical,
         QStringLiteral("AKIS middleware exists but could not be loaded"), true, false, false, true},
        {library(QStringLiteral("akisp11"), PlainLibrary), EnvironmentStatusError, EnvironmentSeverityCritical,
         QStringLiteral("AKIS library loaded but is not a valid PKCS#11 module"), true, true, false, true},
        {QStringLiteral("<library name=\"akisp11\"><driver operatingSystem=\"Linux_x64\" path=\"/a.so\"/>"
                        "<driver operatingSystem=\"Linux_x64\" path=\"/b.so\"/></library>"),
         EnvironmentStatusMissing, EnvironmentSeverityWarning, QStringLiteral("AKIS driver definition was not found"),
         false, false, false, false},
    };
    for (const auto &c : cases) {
        EnvironmentConfigReader reader;
        ASSERT_TRUE(reader.loadFromContents(configuration(c.drivers)));
        AkisChecker checker(&reader);
        const EnvironmentCheckResult result = checker.check();
        // The EXPECT lines below carry no text of their own, so the trace tells which row of the
        // table failed.
        SCOPED_TRACE(c.summary.toStdString());
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.severity, c.severity);
        EXPECT_EQ(result.summary, c.summary);
        EXPECT_EQ(result.libraryExists, c.exists);
        EXPECT_EQ(result.libraryLoaded, c.loaded);
        EXPECT_EQ(result.entryPointFound, c.entryPoint);
        EXPECT_EQ(result.notifyAtStartup, c.notify);
        // Id and kind are set on each path through the checker, the failing ones included, so a
        // result can be matched to its check whatever the outcome.
        EXPECT_EQ(result.id, QStringLiteral("akis"));
        EXPECT_EQ(result.kind, EnvironmentCheckKindAkis);
    }

    EnvironmentConfigReader reader;
    // The same reader is loaded anew for each of the next checks. That works because a load
    // replaces the earlier definitions; if it added to them, akisp11 would become ambiguous and
    // not be found.
    ASSERT_TRUE(reader.loadFromContents(configuration(library(QStringLiteral("akisp11"), missing))));
    const EnvironmentCheckResult absent = AkisChecker(&reader).check();
    EXPECT_EQ(absent.details, QStringLiteral("AKIS library was not found at the expected system path.\n"
                                             "Configured path: %1\nResolved path: %1")
                                  .arg(missing));
    ASSERT_TRUE(reader.loadFromContents(configuration(library(QStringLiteral("akisp11"), notModule))));
    const QStringList loadError = AkisChecker(&reader).check().details.split(QLatin1Char('\n'));
    // Exactly two lines are expected, the path and the error, so the loader's message must stay on
    // one line. "Error: " is 7 characters long, and a longer line proves that a message follows
    // it.
    ASSERT_EQ(loadError.size(), 2);
    EXPECT_TRUE(loadError[1].startsWith(QStringLiteral("Error: ")) && loadError[1].size() > 7);
    ASSERT_TRUE(reader.loadFromContents(configuration(library(QStringLiteral("akisp11"), SoftHsm))));
    const EnvironmentCheckResult ok = AkisChecker(&reader).check();
    EXPECT_EQ(ok.recommendedVersion, QStringLiteral("2.6.2"));
    EXPECT_EQ(ok.architecture, readelfArchitecture(SoftHsm));
    EXPECT_EQ(ok.details, QStringLiteral("Resolved path: ") + SoftHsm);
}

TEST(AkisCheckerVersions, ComparesByNumericParts)
{
    AkisChecker checker(nullptr);
    // Parts are compared one by one from the left, and the result is -1, 0 or 1 for older, equal
    // or newer.
    EXPECT_EQ(checker.compareVersionStrings(QStringLiteral("2.6.1"), QStringLiteral("2.6.2")), -1);
    EXPECT_EQ(checker.compareVersionStrings(QStringLiteral("3"), QStringLiteral("2.6.2")), 1);
    EXPECT_EQ(checker.compareVersionStrings(QString(), QString()), 0);
    // Parts that one side lacks count as zero, so "2.6" equals "2.6.0", and two empty strings are
    // equal.
    EXPECT_EQ(checker.compareVersionStrings(QStringLiteral("2.6"), QStringLiteral("2.6.0")), 0);
    // At the second part 10 is greater than 6. Comparing as text would put "10" before "6" and
    // give the opposite answer.
    EXPECT_EQ(checker.compareVersionStrings(QStringLiteral("2.10"), QStringLiteral("2.6.2")), 1);
    // A part with a letter in it is not read by its leading digits: "2b" ranks below 2, which
    // makes "2.6.2b" older than "2.6.2".
    EXPECT_EQ(checker.compareVersionStrings(QStringLiteral("2.6.2b"), QStringLiteral("2.6.2")), -1);
    EXPECT_TRUE(checker.isVersionOutdated(QStringLiteral("2.6.1"), checker.recommendedVersion()));
    EXPECT_FALSE(checker.downloadInstaller(QString(), nullptr));
    QString error;
    EXPECT_FALSE(checker.launchInstaller(QString(), &error));
    EXPECT_EQ(error, QStringLiteral("AKIS installer launch is not implemented yet."));
    // The definition is empty, so the details end right after "Resolved path: ". The result is
    // built directly because the checks on real modules above yield no version to compare.
    const EnvironmentCheckResult outdated =
        checker.buildOutdatedResult(EnvironmentDriverDefinition{}, QStringLiteral("2.5"), EnvironmentArchitectureX64);
    EXPECT_EQ(outdated.status, EnvironmentStatusWarning);
    EXPECT_TRUE(outdated.notifyAtStartup);
    EXPECT_EQ(outdated.details,
              QStringLiteral("Installed version: 2.5\nRecommended minimum version: 2.6.2\nResolved path: "));
    EXPECT_EQ(checker.check().details,
              QStringLiteral("AKIS driver definition could not be read because the configuration reader was not provided."));
}

// A checker whose result and id are set by the test.
class FixedChecker : public IEnvironmentChecker {
public:
    // In the initialiser list the names in parentheses are the parameters, which hide the members
    // of the same name. The counter is optional and not owned, and it must outlive the checker
    // because the destructor writes to it.
    FixedChecker(QString id, EnvironmentCheckResult result, int *deleted = nullptr)
        : checkerId(std::move(id)), result(std::move(result)), deleted(deleted) {}
    ~FixedChecker() override
    {
        // Counting deletions is how the test sees that the manager owns its checkers and when it
        // lets go of them.
        if (deleted)
            ++*deleted;
    }
    QString id() const override { return checkerId; }
    QString title() const override { return checkerId + QStringLiteral(" title"); }
    QString description() const override { return QStringLiteral("fixed"); }
    // Kind and capability differ from those in the test's antivirus result, so it shows which of
    // the two values the manager kept.
    EnvironmentCheckKind kind() const override { return EnvironmentCheckKindPkcs11; }
    EnvironmentCapability capability() const override { return EnvironmentCapabilityDetectAndInstall; }
    EnvironmentCheckResult check() override
    {
        ++runs;
        return result;
    }
    QString checkerId;
    EnvironmentCheckResult result;
    int *deleted;
    int runs = 0;
};

TEST(EnvironmentManagerTest, RegistersRunsAndCachesByIdIgnoringCase)
{
    // Declared before the manager so that it is still alive when the manager goes and its checkers
    // count themselves.
    int deleted = 0;
    EnvironmentManager manager;
    EnvironmentCheckResult blank;
    EnvironmentCheckResult antivirus;
    antivirus.kind = EnvironmentCheckKindAntivirus;
    antivirus.capability = EnvironmentCapabilityDetectOnly;
    antivirus.severity = EnvironmentSeverityCritical;
    antivirus.notifyAtStartup = true;
    manager.registerChecker(new FixedChecker(QStringLiteral("akis"), blank, &deleted));
    // The id is taken already when case is ignored, so the newcomer is deleted and the first
    // checker stays. The result's id "akis" further down confirms which one was kept. A null
    // checker is passed over.
    manager.registerChecker(new FixedChecker(QStringLiteral("AKIS"), blank, &deleted));
    manager.registerChecker(nullptr);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(manager.checkers().size(), 1);
    manager.registerChecker(new FixedChecker(QStringLiteral("av"), antivirus, &deleted));

    // Asking for a result before any run does not start the check; it returns a placeholder that
    // says nothing is cached.
    EXPECT_EQ(manager.resultById(QStringLiteral("akis")).summary, QStringLiteral("No cached result for checker: akis"));
    const QList<EnvironmentCheckResult> results = manager.runAllChecks();
    ASSERT_EQ(results.size(), 2);
    // The checker returned a blank result, so its id, title and kind were filled in by the manager
    // from the checker.
    EXPECT_EQ(results[0].id, QStringLiteral("akis"));
    EXPECT_EQ(results[0].title, QStringLiteral("akis title"));
    EXPECT_EQ(results[0].kind, EnvironmentCheckKindPkcs11);
    EXPECT_EQ(results[1].kind, EnvironmentCheckKindAntivirus) << "a result's own kind stays";
    EXPECT_EQ(results[1].capability, EnvironmentCapabilityDetectAndInstall) << "the capability is always the checker's";
    EXPECT_TRUE(manager.hasCriticalIssue());
    EXPECT_TRUE(manager.hasStartupNotification());
    EXPECT_EQ(manager.startupNotificationResults().size(), 1);

    // A repeated run replaces the cached entry, found without regard to case, so there are still
    // two results. The run counter is 2: one from runAllChecks and one from here.
    manager.runCheck(QStringLiteral("AKIS"));
    EXPECT_EQ(manager.results().size(), 2);
    EXPECT_EQ(static_cast<FixedChecker *>(manager.findChecker(QStringLiteral("Akis")))->runs, 2);
    // An unknown id yields a harmless Unknown result that carries the asked name as its title. It
    // is not put in the cache, as the unchanged size shows.
    const EnvironmentCheckResult none = manager.runCheck(QStringLiteral("java"));
    EXPECT_EQ(environmentStatusToString(none.status), QStringLiteral("Unknown"));
    EXPECT_EQ(none.severity, EnvironmentSeverityInfo);
    EXPECT_EQ(none.title, QStringLiteral("java"));
    EXPECT_EQ(none.summary, QStringLiteral("Checker not found: java"));
    EXPECT_EQ(manager.results().size(), 2);

    manager.clear();
    // One rejected duplicate and two registered checkers make 3. The cached results go as well,
    // otherwise the critical antivirus result would still count in the next line.
    EXPECT_EQ(deleted, 3);
    EXPECT_FALSE(manager.hasWarningOrHigher());
}

} // namespace
