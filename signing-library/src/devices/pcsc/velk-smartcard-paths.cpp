/*
 * Finds where PKCS#11 driver files lie, from the paths in the configuration. Entries are chosen by
 * operating system and, for a single lookup, by library name; their paths are then resolved
 * against the executable's folder or the working folder. The single lookup hands back the path
 * without checking the disk, whereas the listing reports only drivers whose file exists. Both
 * depend on the configuration having been loaded before.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <easylogging++.h>

#include "velk-commons.h"
#include "velk-log-values.h"
#include "velk-smartcard-internal.h"
#include "velk-smartcard.h"

namespace velk::smartcard {

namespace detail {

QString applicationFolder()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Without an application object (tests, early start-up) the executable tells it.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

} // namespace detail

namespace {

// "{app}" replaced, then made absolute against the working folder; nothing else is touched.
QString resolvePath(const char *configured, const QString &applicationFolder)
{
    QString path = QString::fromUtf8(configured);
    // Replaced before the absolute test, since a path starting with "{app}" would look relative.
    // With the folder /opt/app, "{app}/lib/a.so" becomes /opt/app/lib/a.so, while "lib/a.so" run
    // from /tmp becomes /tmp/lib/a.so.
    path.replace(QStringLiteral("{app}"), applicationFolder);
    if (!QDir::isAbsolutePath(path))
        path = QDir::currentPath() + QLatin1Char('/') + path;
    return path;
}

} // namespace

QString operatingSystemKey(int operatingSystem)
{
    // A code without a key passes nullptr on, which Qt turns into a null QString.
    return QString::fromLatin1(detail::operatingSystemKey(operatingSystem));
}

// Writes the path only when exactly one driver entry matches. Callers should pass in an empty
// string if they want to recognise a miss, as the old content stays otherwise.
void findDriverPathOfLibrary(int operatingSystem, std::string_view library, QString *path)
{
    pugi::xpath_node_set drivers;
    // Without a key for the system the set stays empty and is reported as an undefined driver
    // path.
    if (const char *key = detail::operatingSystemKey(operatingSystem))
        drivers = detail::select("/smartcard-config//library[@name = $library]/driver[@operatingSystem = $operatingSystem]",
                                {{"library", library}, {"operatingSystem", key}});
    if (drivers.empty()) {
        LOG(ERROR) << "SmartCard : " << "No driver path is defined for " << velk::logging::loggableText(library);
        return;
    }
    // Several matching entries are ambiguous; none is picked and the path stays as it was.
    if (drivers.size() != 1)
        return;

    const QString folder = detail::applicationFolder();
    LOG(INFO) << "SmartCard : " << "Application Path: " << folder.toStdString();
    const QString resolved = resolvePath(drivers.first().node().attribute("path").value(), folder);
    path->clear();
    *path = resolved;
    LOG(INFO) << "SmartCard : " << "Driver path of library " << velk::logging::loggableText(library) << " is: "
              << resolved.toStdString();
}

// Appends one record per driver entry whose file is present, so a library with two present drivers
// for this system appears twice.
void listInstalledSmartCardDrivers(std::vector<SmartCard> *drivers)
{
    pugi::xpath_node_set found;
    if (const char *key = detail::operatingSystemKey(getOperatingSystem()))
        found = detail::select("/smartcard-config//library/driver[@operatingSystem = $operatingSystem]",
                              {{"operatingSystem", key}});

    const QString folder = detail::applicationFolder();
    LOG(INFO) << "SmartCard : " << "Application Path: " << folder.toStdString();
    LOG(INFO) << "SmartCard : " << "------> Number of drivers being checked: " << found.size();
    for (const pugi::xpath_node &driver : found) {
        // The query selects driver elements, and the library name is an attribute of the element
        // around them.
        const std::string name = driver.node().parent().attribute("name").value();
        const QString path = resolvePath(driver.node().attribute("path").value(), folder);
        LOG(INFO) << "SmartCard : " << "Checking driver " << name << " at path " << path.toStdString();
        if (!QFileInfo(path).isFile()) {
            LOG(INFO) << "SmartCard : " << "Driver " << name << " is not installed";
            continue;
        }
        LOG(INFO) << "SmartCard : " << "Driver " << name << " is installed";
        // The values fill the first members of SmartCard by position, so reordering that struct
        // would put them in the wrong members.
        drivers->push_back(SmartCard{path.toStdString(), path.toStdWString(), name});
    }
}

} // namespace velk::smartcard
