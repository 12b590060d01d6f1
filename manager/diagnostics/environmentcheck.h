#pragma once

// The common ground of the environment checks: the result record and its lists, the enumerations
// with their texts, the checker interface and the helpers that look at module files.

#include <QList>
#include <QString>

enum EnvironmentStatus {
    EnvironmentStatusOk = 0,
    EnvironmentStatusInfo = 1,
    EnvironmentStatusWarning = 2,
    EnvironmentStatusMissing = 3,
    EnvironmentStatusError = 4,
    EnvironmentStatusUnknown = 5,
};

enum EnvironmentSeverity {
    EnvironmentSeverityNone = 0,
    EnvironmentSeverityInfo = 1,
    EnvironmentSeverityWarning = 2,
    EnvironmentSeverityCritical = 3,
};

enum EnvironmentCapability {
    EnvironmentCapabilityDetectOnly = 0,
    EnvironmentCapabilityDetectAndInstall = 1,
};

enum EnvironmentArchitecture {
    EnvironmentArchitectureUnknown = 0,
    EnvironmentArchitectureX86 = 1,
    EnvironmentArchitectureX64 = 2,
};

enum EnvironmentCheckKind {
    EnvironmentCheckKindNone = 0,
    EnvironmentCheckKindAkis = 1,
    EnvironmentCheckKindPkcs11 = 2,
    EnvironmentCheckKindJava = 3,
    EnvironmentCheckKindAntivirus = 4,
};

struct Pkcs11DriverInfo {
    QString id;
    QString libraryName;
    QString displayName;
    QString fileName;
    QString path;
    QString resolvedPath;
    QString systemPath;
    QString resolvedSystemPath;
    QString version;
    EnvironmentArchitecture architecture = EnvironmentArchitectureUnknown;
    bool libraryExists = false;
    bool libraryLoaded = false;
    bool entryPointFound = false;
    QString summary;
    QString details;
};

struct JavaRuntimeInfo {
    QString version;
    QString location;
    QString note;
    bool isDefault = false;
};

struct AntivirusProductInfo {
    QString name;
    QString extraInfo;
    bool installed = false;
    bool realTimeProtection = false;
    bool upToDate = false;
    QString summary;
    QString details;
};

struct EnvironmentCheckResult {
    QString id;
    QString title;
    QString description;
    EnvironmentCheckKind kind = EnvironmentCheckKindNone;
    EnvironmentCapability capability = EnvironmentCapabilityDetectOnly;
    EnvironmentStatus status = EnvironmentStatusUnknown;
    EnvironmentSeverity severity = EnvironmentSeverityInfo;
    QString summary;
    QString details;
    bool notifyAtStartup = false;
    QString path;
    QString version;
    QString recommendedVersion;
    EnvironmentArchitecture architecture = EnvironmentArchitectureUnknown;
    bool libraryExists = false;
    bool libraryLoaded = false;
    bool entryPointFound = false;
    QList<Pkcs11DriverInfo> pkcs11Drivers;
    QList<JavaRuntimeInfo> javaRuntimes;
    QList<AntivirusProductInfo> antivirusProducts;
};

class IEnvironmentChecker {
public:
    virtual ~IEnvironmentChecker() = default;
    virtual QString id() const = 0;
    virtual QString title() const = 0;
    virtual QString description() const = 0;
    virtual EnvironmentCheckKind kind() const = 0;
    virtual EnvironmentCapability capability() const = 0;
    virtual EnvironmentCheckResult check() = 0;
};

QString environmentStatusToString(EnvironmentStatus status);
QString environmentSeverityToString(EnvironmentSeverity severity);
QString environmentCapabilityToString(EnvironmentCapability capability);
QString environmentArchitectureToString(EnvironmentArchitecture architecture);

// Undetermined unless `path` is a regular file. An ELF file tells by its header; any other file
// by the marks in its path ("x64", "x86_64", "amd64", "lib64", ... or "x86", "32bit", "win32").
EnvironmentArchitecture environmentDetectLibraryArchitecture(const QString &path);

// Module versions are not read: always empty.
QString environmentReadLibraryVersion(const QString &path);

// What loading a module file tells: whether it loaded, whether it exports "C_GetFunctionList"
// (looked up, never called) and the loader's error text. The module is unloaded again.
struct EnvironmentModuleProbe {
    bool loaded = false;
    bool entryPointFound = false;
    QString error;
};
EnvironmentModuleProbe environmentProbeModule(const QString &path);

// True when a regular file (or a link to one) exists at `path`.
bool environmentIsRegularFile(const QString &path);

// The path the checks inspect: the resolved system path when it is not blank, else the resolved
// path; `configured` receives the matching configured text.
struct EnvironmentDriverDefinition;
QString environmentInspectedPath(const EnvironmentDriverDefinition &definition, QString *configured = nullptr);

class EnvironmentConfigReader;

// A fresh result carrying the checker's id, title, description, kind and capability.
EnvironmentCheckResult environmentFreshResult(const IEnvironmentChecker &checker);

// Fills `result` as an Error (severity Warning) when the reader is missing or not loaded and
// returns true; `noReaderDetails` is the checker's own text for a missing reader.
bool environmentConfigurationFailed(const EnvironmentConfigReader *reader, const QString &noReaderDetails,
                                    EnvironmentCheckResult *result);
