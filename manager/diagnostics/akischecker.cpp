/*
 * Judges the installed AKIS library in a fixed order: configuration, driver definition, file,
 * loading, entry point, version. The first step that fails decides the result, so each later step
 * can rely on the earlier ones. Once a definition is found, the results come from the build
 * methods, which share builtResult for the common fields and add their own summary and details.
 */
#include "akischecker.h"

#include <QStringList>

EnvironmentCheckResult AkisChecker::check()
{
    EnvironmentCheckResult result = environmentFreshResult(*this);
    // Has to come before the lookup below, which dereferences reader.
    if (environmentConfigurationFailed(
            reader,
            QStringLiteral("AKIS driver definition could not be read because the configuration reader was not provided."),
            &result))
        return result;

    EnvironmentDriverDefinition definition;
    if (!reader->findDriverDefinitionForCurrentPlatform(akisLibraryName(), &definition)) {
        // Filled in by hand, since builtResult needs a definition to work out the path. A library
        // absent from the configuration is a warning, while a configured file absent from the disk
        // is critical.
        result.status = EnvironmentStatusMissing;
        result.severity = EnvironmentSeverityWarning;
        result.summary = QStringLiteral("AKIS driver definition was not found");
        result.details =
            QStringLiteral("The library '%1' is not defined for the current platform in the smart card XML configuration.")
                .arg(akisLibraryName());
        return result;
    }

    const QString path = environmentInspectedPath(definition);
    if (!environmentIsRegularFile(path))
        return buildMissingResult(definition);
    // Version and architecture are read before the module is probed, so a library that fails to
    // load is still reported with both.
    const QString version = environmentReadLibraryVersion(path);
    const EnvironmentArchitecture architecture = environmentDetectLibraryArchitecture(path);
    const EnvironmentModuleProbe probe = environmentProbeModule(path);
    if (!probe.loaded)
        return buildLoadErrorResult(definition, version, architecture, probe.error);
    if (!probe.entryPointFound)
        return buildInvalidPkcs11Result(definition, version, architecture);
    // A blank version is not compared: its parts would all read as 0 and make it look outdated
    // against any recommended version above zero. It goes on to the OK result, which words the
    // case differently.
    if (!version.trimmed().isEmpty() && compareVersionStrings(version, recommendedVersion()) < 0)
        return buildOutdatedResult(definition, version, architecture);
    return buildOkResult(definition, version, architecture);
}

bool AkisChecker::downloadInstaller(const QString &, QString *errorMessage) const
{
    if (errorMessage)
        *errorMessage = QStringLiteral("AKIS installer download is not implemented yet.");
    return false;
}

bool AkisChecker::launchInstaller(const QString &, QString *errorMessage) const
{
    if (errorMessage)
        *errorMessage = QStringLiteral("AKIS installer launch is not implemented yet.");
    return false;
}

bool AkisChecker::isVersionOutdated(const QString &installed, const QString &recommended) const
{
    // Equal versions are not outdated, and missing parts count as 0: "6.1" against "6.1.0"
    // compares as 0, so this returns false.
    return compareVersionStrings(installed, recommended) < 0;
}

int AkisChecker::compareVersionStrings(const QString &left, const QString &right) const
{
    // Empty parts are dropped, so "2..1" is compared as 2, 1.
    const QStringList a = left.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    const QStringList b = right.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    // Gives 0 for a part past the end of the list and for one that is not a whole number, such as
    // "3b".
    const auto part = [](const QStringList &parts, int i) {
        bool ok = false;
        const qlonglong value = i < parts.size() ? parts[i].toLongLong(&ok, 10) : 0;
        return ok ? value : 0;
    };
    // Goes from the left and stops at the first difference, comparing numbers and not text: for
    // "2.10" and "2.9" the first parts are equal, then 10 > 9 returns 1.
    for (int i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (part(a, i) < part(b, i))
            return -1;
        if (part(a, i) > part(b, i))
            return 1;
    }
    return 0;
}

EnvironmentCheckResult AkisChecker::builtResult(const EnvironmentDriverDefinition &definition,
                                                EnvironmentStatus status, EnvironmentSeverity severity,
                                                const QString &version, EnvironmentArchitecture architecture,
                                                bool loaded, bool entryPoint) const
{
    EnvironmentCheckResult result = environmentFreshResult(*this);
    result.recommendedVersion = recommendedVersion();
    result.path = environmentInspectedPath(definition);
    result.status = status;
    result.severity = severity;
    // Anything above Info is announced at startup, so the severity passed in also decides this
    // flag.
    result.notifyAtStartup = severity != EnvironmentSeverityInfo;
    result.version = version;
    result.architecture = architecture;
    // Holds for the callers that found the file; buildMissingResult sets it back to false.
    result.libraryExists = true;
    result.libraryLoaded = loaded;
    result.entryPointFound = entryPoint;
    return result;
}

EnvironmentCheckResult AkisChecker::buildMissingResult(const EnvironmentDriverDefinition &definition) const
{
    EnvironmentCheckResult result = builtResult(definition, EnvironmentStatusMissing, EnvironmentSeverityCritical,
                                                QString(), EnvironmentArchitectureUnknown, false, false);
    result.libraryExists = false;
    QString configured;
    // Called again to get the configured path too; the details show both, so a wrong setting can
    // be told from a missing installation.
    const QString resolved = environmentInspectedPath(definition, &configured);
    result.summary = QStringLiteral("AKIS middleware is not installed");
    result.details = QStringLiteral("AKIS library was not found at the expected system path.\nConfigured path: %1\n"
                                    "Resolved path: %2")
                         .arg(configured, resolved);
    return result;
}

EnvironmentCheckResult AkisChecker::buildLoadErrorResult(const EnvironmentDriverDefinition &definition,
                                                         const QString &version, EnvironmentArchitecture architecture,
                                                         const QString &errorMessage) const
{
    // Neither loaded nor entry point is set, as the entry point can only be looked up in a loaded
    // module.
    EnvironmentCheckResult result = builtResult(definition, EnvironmentStatusError, EnvironmentSeverityCritical,
                                                version, architecture, false, false);
    result.summary = QStringLiteral("AKIS middleware exists but could not be loaded");
    // Both texts go in with one arg call, so a "%1" or "%2" inside the path or the error message
    // is not taken for a placeholder.
    result.details = QStringLiteral("Resolved path: %1\nError: %2").arg(result.path, errorMessage);
    return result;
}

EnvironmentCheckResult AkisChecker::buildInvalidPkcs11Result(const EnvironmentDriverDefinition &definition,
                                                             const QString &version,
                                                             EnvironmentArchitecture architecture) const
{
    // Loaded but without the entry point: the file is a working library of some other kind, and no
    // PKCS#11 call can be made through it.
    EnvironmentCheckResult result = builtResult(definition, EnvironmentStatusError, EnvironmentSeverityCritical,
                                                version, architecture, true, false);
    result.summary = QStringLiteral("AKIS library loaded but is not a valid PKCS#11 module");
    result.details = QStringLiteral("Resolved path: %1\nThe library does not expose C_GetFunctionList.").arg(result.path);
    return result;
}

EnvironmentCheckResult AkisChecker::buildOutdatedResult(const EnvironmentDriverDefinition &definition,
                                                        const QString &version,
                                                        EnvironmentArchitecture architecture) const
{
    // Only a warning, because the module loaded and has its entry point; check() gets here only
    // with a version that is not blank.
    EnvironmentCheckResult result = builtResult(definition, EnvironmentStatusWarning, EnvironmentSeverityWarning,
                                                version, architecture, true, true);
    result.summary = QStringLiteral("AKIS middleware is outdated");
    result.details = QStringLiteral("Installed version: %1\nRecommended minimum version: %2\nResolved path: %3")
                         .arg(version, recommendedVersion(), result.path);
    return result;
}

EnvironmentCheckResult AkisChecker::buildOkResult(const EnvironmentDriverDefinition &definition,
                                                  const QString &version, EnvironmentArchitecture architecture) const
{
    // Severity Info keeps notifyAtStartup false, so a good result is not announced.
    EnvironmentCheckResult result = builtResult(definition, EnvironmentStatusOk, EnvironmentSeverityInfo, version,
                                                architecture, true, true);
    // Without a version nothing was compared, so the summary leaves out "up to date" and the
    // details give only the path.
    if (version.trimmed().isEmpty()) {
        result.summary = QStringLiteral("AKIS middleware is installed and valid");
        result.details = QStringLiteral("Resolved path: %1").arg(result.path);
    } else {
        result.summary = QStringLiteral("AKIS middleware is installed, valid and up to date");
        result.details = QStringLiteral("Installed version: %1\nResolved path: %2").arg(version, result.path);
    }
    return result;
}
