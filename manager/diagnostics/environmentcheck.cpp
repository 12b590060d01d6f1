/*
 * Turns enumeration values into display text and inspects driver module files. A path is first
 * tested as a regular file, then its architecture is read from the ELF header or, failing that,
 * guessed from marks in the path, and a probe loads the module to look for its entry point. Two
 * further helpers give the checkers a common start: one stamps a result with the checker's
 * identity, the other turns an unusable configuration into an error result. Nothing here keeps
 * state between calls.
 */
#include "environmentcheck.h"

#include <QFile>
#include <QFileInfo>
#include <QLibrary>

#include <elf.h>

#include "environmentconfigreader.h"

QString environmentStatusToString(EnvironmentStatus status)
{
    switch (status) {
    case EnvironmentStatusOk:
        return QStringLiteral("OK");
    case EnvironmentStatusInfo:
        return QStringLiteral("Info");
    case EnvironmentStatusWarning:
        return QStringLiteral("Warning");
    case EnvironmentStatusMissing:
        return QStringLiteral("Missing");
    case EnvironmentStatusError:
        return QStringLiteral("Error");
    default:
        return QStringLiteral("Unknown");
    }
}

QString environmentSeverityToString(EnvironmentSeverity severity)
{
    switch (severity) {
    case EnvironmentSeverityNone:
        return QStringLiteral("None");
    case EnvironmentSeverityInfo:
        return QStringLiteral("Info");
    case EnvironmentSeverityWarning:
        return QStringLiteral("Warning");
    case EnvironmentSeverityCritical:
        return QStringLiteral("Critical");
    default:
        return QStringLiteral("Unknown");
    }
}

QString environmentCapabilityToString(EnvironmentCapability capability)
{
    switch (capability) {
    case EnvironmentCapabilityDetectOnly:
        return QStringLiteral("Detect only");
    case EnvironmentCapabilityDetectAndInstall:
        return QStringLiteral("Detect and install");
    default:
        return QStringLiteral("Unknown");
    }
}

QString environmentArchitectureToString(EnvironmentArchitecture architecture)
{
    switch (architecture) {
    case EnvironmentArchitectureX86:
        return QStringLiteral("x86");
    case EnvironmentArchitectureX64:
        return QStringLiteral("x64");
    default:
        return QStringLiteral("Unknown");
    }
}

bool environmentIsRegularFile(const QString &path)
{
    const QFileInfo info(path);
    return !path.isEmpty() && info.exists() && info.isFile();
}

namespace {

// The machine of an ELF file; nullopt-like false when the file is no ELF file.
bool elfArchitecture(const QString &path, EnvironmentArchitecture *architecture)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // e_ident, e_type and e_machine: the first 20 bytes of both ELF classes.
    const QByteArray header = file.read(20);
    // A file shorter than 20 bytes is refused before any indexing, so the reads of bytes 18 and 19
    // below stay in range.
    if (header.size() < 20 || !header.startsWith(QByteArray(ELFMAG, SELFMAG)))
        return false;
    // The cast through quint8 matters where char is signed: a byte such as 0xB7 would otherwise be
    // sign-extended and spoil the upper half of the combined value.
    const auto byte = [&](int i) { return quint16(quint8(header[i])); };
    // The file's own byte order decides, not the host's. A little-endian x86-64 module holds 3E 00
    // at offsets 18 and 19, which gives 0x003E, the value of EM_X86_64.
    const quint16 machine = header[EI_DATA] == ELFDATA2MSB ? quint16(byte(18) << 8 | byte(19))
                                                           : quint16(byte(19) << 8 | byte(18));
    if (machine == EM_X86_64)
        *architecture = EnvironmentArchitectureX64;
    else if (machine == EM_386)
        *architecture = EnvironmentArchitectureX86;
    else
        *architecture = EnvironmentArchitectureUnknown;
    // True means "this is an ELF file", even when the machine is another one. The caller then
    // returns Unknown and does not consult the path, so an ARM module under /lib64/ is not
    // reported as x64.
    return true;
}

bool containsAny(const QString &text, std::initializer_list<const char *> marks)
{
    for (const char *mark : marks) {
        if (text.contains(QLatin1String(mark)))
            return true;
    }
    return false;
}

} // namespace

EnvironmentArchitecture environmentDetectLibraryArchitecture(const QString &path)
{
    if (!environmentIsRegularFile(path))
        return EnvironmentArchitectureUnknown;
    EnvironmentArchitecture architecture = EnvironmentArchitectureUnknown;
    if (elfArchitecture(path, &architecture))
        return architecture;
    // The marks are written in lower case and compared case-sensitively, so the path has to be
    // lowered first.
    const QString lower = path.toLower();
    // "x86_64" holds "x86": the 64-bit marks are tested first.
    if (containsAny(lower, {"x64", "x86_64", "amd64", "64bit", "64-bit", "/lib64/", "\\lib64\\"}))
        return EnvironmentArchitectureX64;
    if (containsAny(lower, {"x86", "32bit", "32-bit", "win32"}))
        return EnvironmentArchitectureX86;
    return EnvironmentArchitectureUnknown;
}

QString environmentReadLibraryVersion(const QString &)
{
    return QString();
}

EnvironmentModuleProbe environmentProbeModule(const QString &path)
{
    // The defaults describe a failed load, so the early return needs to add just the error text.
    EnvironmentModuleProbe probe;
    QLibrary library(path);
    if (!library.load()) {
        probe.error = library.errorString();
        return probe;
    }
    probe.loaded = true;
    probe.entryPointFound = library.resolve("C_GetFunctionList") != nullptr;
    // The QLibrary destructor does not unload, so without this call each probed module would stay
    // mapped in the process.
    library.unload();
    return probe;
}

QString environmentInspectedPath(const EnvironmentDriverDefinition &definition, QString *configured)
{
    // Trimming serves the test alone; the path is returned as stored. The same flag picks the
    // configured text, so both values come from the same pair.
    const bool system = !definition.resolvedSystemPath.trimmed().isEmpty();
    if (configured)
        *configured = system ? definition.systemPath : definition.path;
    return system ? definition.resolvedSystemPath : definition.resolvedPath;
}

EnvironmentCheckResult environmentFreshResult(const IEnvironmentChecker &checker)
{
    // Status stays Unknown and severity Info until the checker sets them.
    EnvironmentCheckResult result;
    result.id = checker.id();
    result.title = checker.title();
    result.description = checker.description();
    result.kind = checker.kind();
    result.capability = checker.capability();
    return result;
}

bool environmentConfigurationFailed(const EnvironmentConfigReader *reader, const QString &noReaderDetails,
                                    EnvironmentCheckResult *result)
{
    // On false, `result` is untouched and the reader can be queried; on true, it is ready to be
    // returned as it is.
    if (reader && reader->isLoaded())
        return false;
    result->status = EnvironmentStatusError;
    result->severity = EnvironmentSeverityWarning;
    if (!reader) {
        result->summary = QStringLiteral("Configuration reader is not available");
        result->details = noReaderDetails;
        return true;
    }
    const QString error = reader->lastError();
    result->summary = QStringLiteral("Configuration is not loaded");
    result->details =
        error.trimmed().isEmpty() ? QStringLiteral("The smart card XML configuration is not loaded.") : error;
    return true;
}
