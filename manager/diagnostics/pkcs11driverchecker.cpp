/*
 * Checks whether the PKCS#11 drivers configured for this platform are installed and usable. Each
 * definition is turned into a driver record by testing the file, then loading it, then looking for
 * its entry point. The records are then counted to choose the overall status, and the same counts
 * and flags produce the summary and the line-per-driver details. A single valid driver is enough
 * for an Ok result.
 */
#include "pkcs11driverchecker.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>

namespace {

int countExisting(const QList<Pkcs11DriverInfo> &drivers)
{
    return int(std::count_if(drivers.begin(), drivers.end(), [](const Pkcs11DriverInfo &d) { return d.libraryExists; }));
}

// Valid means the entry point was found. inspectDriver sets that flag only after the file test, so
// this count cannot exceed countExisting for its records.
int countValid(const QList<Pkcs11DriverInfo> &drivers)
{
    return int(
        std::count_if(drivers.begin(), drivers.end(), [](const Pkcs11DriverInfo &d) { return d.entryPointFound; }));
}

// The order of the tests matters: a valid driver is normally loaded too, so asking for
// libraryLoaded first would label it invalid.
QString driverState(const Pkcs11DriverInfo &driver)
{
    if (!driver.libraryExists)
        return QStringLiteral("Missing");
    if (driver.entryPointFound)
        return QStringLiteral("Valid");
    if (driver.libraryLoaded)
        return QStringLiteral("Loaded but invalid");
    return QStringLiteral("Exists but not loadable");
}

} // namespace

EnvironmentCheckResult Pkcs11DriverChecker::check()
{
    EnvironmentCheckResult result = environmentFreshResult(*this);
    // Must precede the first use of reader below; when it returns true, the check ends with the
    // result as it stands.
    if (environmentConfigurationFailed(reader,
                                       QStringLiteral("PKCS#11 driver definitions could not be read because the "
                                                      "configuration reader was not provided."),
                                       &result))
        return result;

    const QList<EnvironmentDriverDefinition> definitions = reader->driverDefinitionsForCurrentPlatform();
    // Nothing configured is reported as information, not as a missing driver.
    if (definitions.isEmpty()) {
        result.status = EnvironmentStatusInfo;
        result.severity = EnvironmentSeverityInfo;
        result.summary = QStringLiteral("No PKCS#11 drivers are defined for the current platform");
        result.details = QStringLiteral("The smart card XML configuration does not contain any PKCS#11 driver "
                                        "definitions for the current operating system.");
        return result;
    }

    for (const EnvironmentDriverDefinition &definition : definitions)
        result.pkcs11Drivers.append(inspectDriver(definition));
    result.summary = buildOverallSummary(result.pkcs11Drivers);
    result.details = buildOverallDetails(result.pkcs11Drivers);
    // With three drivers defined, two present and one valid, the status is Ok and the summary
    // reads "2 PKCS#11 driver(s) detected, 1 valid". Files present but none valid give a warning.
    if (countValid(result.pkcs11Drivers) > 0) {
        result.status = EnvironmentStatusOk;
        result.severity = EnvironmentSeverityInfo;
    } else if (countExisting(result.pkcs11Drivers) > 0) {
        result.status = EnvironmentStatusWarning;
        result.severity = EnvironmentSeverityWarning;
    } else {
        result.status = EnvironmentStatusMissing;
        // The status is Missing but the severity stays Info, so
        // EnvironmentManager::hasWarningOrHigher does not count this result.
        result.severity = EnvironmentSeverityInfo;
    }
    return result;
}

// Fills one record step by step. The name, paths, file name and architecture are set before the
// file test, so a missing driver carries them too.
Pkcs11DriverInfo Pkcs11DriverChecker::inspectDriver(const EnvironmentDriverDefinition &definition) const
{
    Pkcs11DriverInfo driver;
    driver.id = definition.libraryName.toLower();
    driver.libraryName = definition.libraryName;
    driver.displayName = definition.libraryName;
    driver.path = definition.path;
    driver.resolvedPath = definition.resolvedPath;
    driver.systemPath = definition.systemPath;
    driver.resolvedSystemPath = definition.resolvedSystemPath;

    QString configured;
    // This path serves every test below, while configured is kept only for the message about a
    // missing file.
    const QString path = environmentInspectedPath(definition, &configured);
    driver.fileName = QFileInfo(path).fileName();
    driver.architecture = environmentDetectLibraryArchitecture(path);
    if (!environmentIsRegularFile(path)) {
        driver.summary = QStringLiteral("Library file was not found");
        driver.details = QStringLiteral("Configured path: %1\nResolved path: %2").arg(configured, path);
        // Returns before the version read and the probe, leaving the load and entry point flags at
        // their defaults.
        return driver;
    }

    driver.libraryExists = true;
    driver.version = environmentReadLibraryVersion(path);
    const EnvironmentModuleProbe probe = environmentProbeModule(path);
    driver.libraryLoaded = probe.loaded;
    driver.entryPointFound = probe.entryPointFound;
    // Load failure is tested first because only then is probe.error shown; the other two branches
    // concern a library that did load.
    if (!probe.loaded) {
        driver.summary = QStringLiteral("Library exists but could not be loaded");
        driver.details = QStringLiteral("Resolved path: %1\nError: %2").arg(path, probe.error);
    } else if (probe.entryPointFound) {
        driver.summary = QStringLiteral("PKCS#11 library is installed and valid");
        driver.details = QStringLiteral("Resolved path: %1\nC_GetFunctionList was resolved successfully.").arg(path);
    } else {
        driver.summary = QStringLiteral("Library loaded but PKCS#11 entry point was not found");
        driver.details = QStringLiteral("Resolved path: %1\nThe library does not expose C_GetFunctionList.").arg(path);
    }
    return driver;
}

// Valid drivers decide the wording first, then the absence of files. Two files present with none
// valid give "2 PKCS#11 driver(s) found, but none validated".
QString Pkcs11DriverChecker::buildOverallSummary(const QList<Pkcs11DriverInfo> &drivers) const
{
    if (drivers.isEmpty())
        return QStringLiteral("No PKCS#11 drivers were evaluated");
    const int existing = countExisting(drivers);
    const int valid = countValid(drivers);
    if (valid > 0)
        return QStringLiteral("%1 PKCS#11 driver(s) detected, %2 valid").arg(existing).arg(valid);
    if (existing == 0)
        return QStringLiteral("No installed PKCS#11 drivers were found");
    return QStringLiteral("%1 PKCS#11 driver(s) found, but none validated").arg(existing);
}

QString Pkcs11DriverChecker::buildOverallDetails(const QList<Pkcs11DriverInfo> &drivers) const
{
    QStringList lines;
    for (const Pkcs11DriverInfo &driver : drivers) {
        // Prefers the resolved system path and falls back to the resolved path when that is blank.
        const QString shownPath =
            driver.resolvedSystemPath.trimmed().isEmpty() ? driver.resolvedPath : driver.resolvedSystemPath;
        // Passing all four strings to one arg call substitutes them in a single pass, so a %1
        // inside a path stays as it is. A blank version is shown as "-", for example "abc |
        // Missing | version=- | path=/usr/lib/abc.so".
        lines << QStringLiteral("%1 | %2 | version=%3 | path=%4")
                     .arg(driver.libraryName, driverState(driver),
                          driver.version.trimmed().isEmpty() ? QStringLiteral("-") : driver.version, shownPath);
    }
    return lines.join(QLatin1Char('\n'));
}
