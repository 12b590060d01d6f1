/*
 * Loads the smart-card XML into one pugixml document and answers which driver files belong to a
 * library and an operating system. Both load methods go through the same private template, which
 * clears the old state first and sets `loaded` after a successful parse. The lookups test that
 * flag, run an XPath query with bound variables and build each definition through one helper that
 * also resolves its paths. Failures come back as false or an empty list, and the parse error text
 * is kept until the next load or clear.
 */
#include "environmentconfigreader.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <pugixml.hpp>

#include "velk-commons.h"
#include "velk-smartcard.h"

namespace {

QString attribute(const pugi::xml_node &node, const char *name)
{
    // A missing attribute yields an empty string, since pugixml returns "" for a null attribute;
    // callers can't tell it from an empty one.
    return QString::fromUtf8(node.attribute(name).value());
}

} // namespace

EnvironmentConfigReader::EnvironmentConfigReader() : document(std::make_unique<pugi::xml_document>()) {}

EnvironmentConfigReader::~EnvironmentConfigReader()
{
    clear();
}

void EnvironmentConfigReader::clear()
{
    if (document)
        document->reset();
    loaded = false;
    lastErrorText.clear();
}

template <typename Parse>
bool EnvironmentConfigReader::load(Parse parse)
{
    // Clearing comes first, so a failed load leaves the reader unloaded instead of answering from
    // the previous configuration.
    clear();
    if (!document) {
        lastErrorText = QStringLiteral("XML document not initialized");
        return false;
    }
    const pugi::xml_parse_result result = parse(*document);
    // The parse result converts to true for a fully successful parse. After an error the document
    // may still hold part of the tree, which is why the lookups test `loaded` and not the
    // document's content.
    if (result) {
        loaded = true;
        return true;
    }
    lastErrorText = QStringLiteral("XML parse error: %1").arg(QString::fromUtf8(result.description()));
    return false;
}

bool EnvironmentConfigReader::loadFromFile(const QString &filePath)
{
    const QByteArray path = filePath.toUtf8();
    return load([&](pugi::xml_document &doc) { return doc.load_file(path.constData()); });
}

bool EnvironmentConfigReader::loadFromContents(const QString &xml)
{
    const QByteArray text = xml.toUtf8();
    return load([&](pugi::xml_document &doc) {
        // The encoding is stated because toUtf8 produced these bytes, whatever encoding the XML
        // declaration names.
        return doc.load_buffer(text.constData(), size_t(text.size()), pugi::parse_default, pugi::encoding_utf8);
    });
}

QString EnvironmentConfigReader::currentOperatingSystemKey() const
{
    return velk::smartcard::operatingSystemKey(getOperatingSystem());
}

QList<EnvironmentDriverDefinition> EnvironmentConfigReader::driverDefinitionsForCurrentPlatform() const
{
    return driverDefinitionsForOperatingSystemInternal(currentOperatingSystemKey());
}

QList<EnvironmentDriverDefinition>
EnvironmentConfigReader::driverDefinitionsForOperatingSystem(const QString &operatingSystem) const
{
    return driverDefinitionsForOperatingSystemInternal(operatingSystem);
}

QList<EnvironmentDriverDefinition>
EnvironmentConfigReader::driverDefinitionsForOperatingSystemInternal(const QString &operatingSystem) const
{
    QList<EnvironmentDriverDefinition> definitions;
    if (!loaded || !document)
        return definitions;
    const QByteArray key = operatingSystem.toUtf8();
    try {
        // The variables must be set before the query is built, since compiling an expression with
        // an unknown variable throws. Binding the key instead of pasting it into the text also
        // lets it contain quotes without changing the expression.
        pugi::xpath_variable_set variables;
        variables.set("operatingSystem", key.constData());
        const pugi::xpath_query query("/smartcard-config/libraries/library/driver[@operatingSystem = $operatingSystem]",
                                      &variables);
        for (const pugi::xpath_node &match : query.evaluate_node_set(*document)) {
            const pugi::xml_node driver = match.node();
            // The query path guarantees that the parent is a `library` element, so its name is the
            // library's name.
            definitions << makeDriverDefinition(attribute(driver.parent(), "name"), operatingSystem,
                                                attribute(driver, "path"), attribute(driver, "systemPath"));
        }
    } catch (const std::exception &) {
        // Drops the entries gathered before the exception, so the caller gets a complete list or
        // an empty one.
        definitions.clear();
    }
    return definitions;
}

bool EnvironmentConfigReader::findDriverDefinitionForCurrentPlatform(const QString &libraryName,
                                                                     EnvironmentDriverDefinition *definition) const
{
    return findDriverDefinition(currentOperatingSystemKey(), libraryName, definition);
}

bool EnvironmentConfigReader::findDriverDefinition(const QString &operatingSystem, const QString &libraryName,
                                                   EnvironmentDriverDefinition *definition) const
{
    if (!loaded || !document)
        return false;
    const QByteArray library = libraryName.toUtf8();
    const QByteArray key = operatingSystem.toUtf8();
    try {
        pugi::xpath_variable_set variables;
        variables.set("library", library.constData());
        variables.set("operatingSystem", key.constData());
        const pugi::xpath_query query(
            "/smartcard-config/libraries/library[@name=$library]/driver[@operatingSystem=$operatingSystem]", &variables);
        const pugi::xpath_node_set matches = query.evaluate_node_set(*document);
        // No match and several matches both fail. If a library has two drivers for the same key,
        // this returns false although the list methods return both.
        if (matches.size() != 1)
            return false;
        // A null `definition` is accepted and turns the call into a plain existence test.
        if (definition) {
            const pugi::xml_node driver = matches.first().node();
            *definition = makeDriverDefinition(libraryName, operatingSystem, attribute(driver, "path"),
                                               attribute(driver, "systemPath"));
        }
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

QStringList EnvironmentConfigReader::libraryNamesForCurrentPlatform() const
{
    QStringList names;
    // A library with two matching drivers is named twice here, while hasLibraryForCurrentPlatform
    // says false for it.
    for (const EnvironmentDriverDefinition &definition : driverDefinitionsForCurrentPlatform())
        names << definition.libraryName;
    return names;
}

bool EnvironmentConfigReader::hasLibraryForCurrentPlatform(const QString &libraryName) const
{
    EnvironmentDriverDefinition scratch;
    return findDriverDefinition(currentOperatingSystemKey(), libraryName, &scratch);
}

QString EnvironmentConfigReader::resolvePathTokens(const QString &path) const
{
    // A blank path must stay empty: environmentInspectedPath takes an empty resolved system path
    // as the sign to fall back to the ordinary path.
    if (path.trimmed().isEmpty())
        return QString();
    QString resolved = path;
    if (resolved.contains(QLatin1String("{app}")))
        resolved.replace(QLatin1String("{app}"), QCoreApplication::applicationDirPath());
    // With the program in /opt/demo, "{app}/lib/a.so" becomes "/opt/demo/lib/a.so". A plain
    // "lib/a.so" is resolved against the working directory instead, so its result depends on where
    // the program was started.
    return QFileInfo(resolved).absoluteFilePath();
}

EnvironmentDriverDefinition EnvironmentConfigReader::makeDriverDefinition(const QString &libraryName,
                                                                          const QString &operatingSystem,
                                                                          const QString &path,
                                                                          const QString &systemPath) const
{
    // The values are matched to the struct's fields by position. All six are strings, so a changed
    // field order would still compile and silently mix them up.
    return {libraryName, operatingSystem, path, resolvePathTokens(path), systemPath, resolvePathTokens(systemPath)};
}
