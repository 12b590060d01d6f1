#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace pugi {
class xml_document;
}

// One `driver` element of one library for one operating system.
struct EnvironmentDriverDefinition {
    QString libraryName;
    QString operatingSystem;
    QString path;
    QString resolvedPath;
    QString systemPath;
    QString resolvedSystemPath;
};

// The driver definitions of the smart-card configuration, for the environment checks. Parsed
// once into a document of its own; every question is an XPath query over it. Never throws.
class EnvironmentConfigReader {
public:
    EnvironmentConfigReader();
    ~EnvironmentConfigReader();
    EnvironmentConfigReader(const EnvironmentConfigReader &) = delete;
    EnvironmentConfigReader &operator=(const EnvironmentConfigReader &) = delete;

    void clear();
    bool loadFromFile(const QString &filePath);
    bool loadFromContents(const QString &xml);
    bool isLoaded() const { return loaded; }
    QString lastError() const { return lastErrorText; }

    // The key of the system this program runs on ("Linux_x64" here).
    QString currentOperatingSystemKey() const;
    QList<EnvironmentDriverDefinition> driverDefinitionsForCurrentPlatform() const;
    QList<EnvironmentDriverDefinition> driverDefinitionsForOperatingSystem(const QString &operatingSystem) const;
    bool findDriverDefinitionForCurrentPlatform(const QString &libraryName,
                                                EnvironmentDriverDefinition *definition) const;
    // True only when exactly one driver of the library has the key; `definition` is untouched otherwise.
    bool findDriverDefinition(const QString &operatingSystem, const QString &libraryName,
                              EnvironmentDriverDefinition *definition) const;
    QStringList libraryNamesForCurrentPlatform() const;
    bool hasLibraryForCurrentPlatform(const QString &libraryName) const;
    // "{app}" becomes the program's folder; the result is absolute (the file need not exist).
    QString resolvePathTokens(const QString &path) const;

private:
    QList<EnvironmentDriverDefinition> driverDefinitionsForOperatingSystemInternal(const QString &operatingSystem) const;
    EnvironmentDriverDefinition makeDriverDefinition(const QString &libraryName, const QString &operatingSystem,
                                                     const QString &path, const QString &systemPath) const;
    template <typename Parse>
    bool load(Parse parse);

    std::unique_ptr<pugi::xml_document> document;
    bool loaded = false;
    QString lastErrorText;
};
