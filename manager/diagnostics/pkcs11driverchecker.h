#pragma once

#include "environmentcheck.h"
#include "environmentconfigreader.h"

// Every PKCS#11 driver the configuration defines for this platform: found, loadable, exporting
// the PKCS#11 entry point. Detects only; one driver's failure never stops the next.
class Pkcs11DriverChecker : public IEnvironmentChecker {
public:
    // The reader is not owned and must outlive the checker; it may be null.
    explicit Pkcs11DriverChecker(const EnvironmentConfigReader *reader) : reader(reader) {}

    QString id() const override { return QStringLiteral("pkcs11"); }
    QString title() const override { return QStringLiteral("PKCS#11 Drivers"); }
    QString description() const override
    {
        return QStringLiteral("Checks PKCS#11 driver libraries defined in the smart card configuration.");
    }
    EnvironmentCheckKind kind() const override { return EnvironmentCheckKindPkcs11; }
    EnvironmentCapability capability() const override { return EnvironmentCapabilityDetectOnly; }
    EnvironmentCheckResult check() override;

    Pkcs11DriverInfo inspectDriver(const EnvironmentDriverDefinition &definition) const;
    QString buildOverallSummary(const QList<Pkcs11DriverInfo> &drivers) const;
    QString buildOverallDetails(const QList<Pkcs11DriverInfo> &drivers) const;

private:
    const EnvironmentConfigReader *reader;
};
