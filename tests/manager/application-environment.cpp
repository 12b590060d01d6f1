/*
 * Gives the test program one Qt application that lives around all its tests, and a runtime folder
 * of its own. The environment registers during static initialization, and its set-up points
 * XDG_RUNTIME_DIR at the folder before the application exists. Screenshot paths are built here
 * too, creating their folder on demand.
 */
#include "application-environment.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#ifdef TOLVANE_GUI_TESTS
#include <QApplication>
#endif

namespace tolvane::test {

namespace {

// Qt keeps references to argc and argv, so both must outlive the application.
int applicationArgc = 1;
char applicationName[] = "tolvane-manager-tests";
char *applicationArgv[] = {applicationName, nullptr};

class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        privateRuntimeFolder();
#ifdef TOLVANE_GUI_TESTS
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            FAIL() << "the desktop tests need an X display in $DISPLAY (tests/rig/display.sh start)";
        application = std::make_unique<QApplication>(applicationArgc, applicationArgv);
#else
        application = std::make_unique<QCoreApplication>(applicationArgc, applicationArgv);
#endif
    }
    void TearDown() override { application.reset(); }

private:
    std::unique_ptr<QCoreApplication> application;
};

// GoogleTest takes ownership of the environment and deletes it.
const auto *environment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

} // namespace

QString privateRuntimeFolder()
{
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/tolvane-run-XXXXXX"));
    // Runs on the first call only; later calls return the same path.
    static const bool set = [] {
        ::chmod(QFile::encodeName(folder.path()).constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder.path()));
        return true;
    }();
    (void)set;
    return folder.path();
}

std::string screenshotPath(const std::string &name)
{
    const QString folder = QStringLiteral(TOLVANE_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    return QDir(folder).filePath(QString::fromStdString(name) + QStringLiteral(".png")).toStdString();
}

} // namespace tolvane::test
