#pragma once

#include "environmentcheck.h"
#include "environmentconfigreader.h"

// The AKIS middleware: the module of library "akisp11" for this platform, found, loadable and a
// PKCS#11 module. Every outcome is a result; nothing throws and nothing is shown.
class AkisChecker : public IEnvironmentChecker {
public:
    // The reader is not owned and must outlive the checker; it may be null.
    explicit AkisChecker(const EnvironmentConfigReader *reader) : reader(reader) {}

    QString id() const override { return QStringLiteral("akis"); }
    QString title() const override { return QStringLiteral("AKIS Middleware"); }
    QString description() const override
    {
        return QStringLiteral("Checks whether AKIS middleware is installed, valid and up to date.");
    }
    EnvironmentCheckKind kind() const override { return EnvironmentCheckKindAkis; }
    EnvironmentCapability capability() const override { return EnvironmentCapabilityDetectAndInstall; }
    EnvironmentCheckResult check() override;

    QString akisLibraryName() const { return QStringLiteral("akisp11"); }
    QString recommendedVersion() const { return QStringLiteral("2.6.2"); }
    bool canOfferInstallActions() const { return false; }
    bool downloadInstaller(const QString &target, QString *errorMessage) const;
    bool launchInstaller(const QString &target, QString *errorMessage) const;

    bool isVersionOutdated(const QString &installed, const QString &recommended) const;
    // -1, 0 or 1; parts split at "." (empty ones dropped), a missing or non-numeric part is 0.
    int compareVersionStrings(const QString &left, const QString &right) const;

    EnvironmentCheckResult buildMissingResult(const EnvironmentDriverDefinition &definition) const;
    EnvironmentCheckResult buildLoadErrorResult(const EnvironmentDriverDefinition &definition, const QString &version,
                                                EnvironmentArchitecture architecture,
                                                const QString &errorMessage) const;
    EnvironmentCheckResult buildInvalidPkcs11Result(const EnvironmentDriverDefinition &definition,
                                                    const QString &version,
                                                    EnvironmentArchitecture architecture) const;
    EnvironmentCheckResult buildOutdatedResult(const EnvironmentDriverDefinition &definition, const QString &version,
                                               EnvironmentArchitecture architecture) const;
    EnvironmentCheckResult buildOkResult(const EnvironmentDriverDefinition &definition, const QString &version,
                                         EnvironmentArchitecture architecture) const;

private:
    EnvironmentCheckResult builtResult(const EnvironmentDriverDefinition &definition, EnvironmentStatus status,
                                       EnvironmentSeverity severity, const QString &version,
                                       EnvironmentArchitecture architecture, bool loaded, bool entryPoint) const;

    const EnvironmentConfigReader *reader;
};
