// The programs' data and configuration folders follow the XDG base-directory rule: an absolute
// $XDG_DATA_HOME / $XDG_CONFIG_HOME is used as given, a relative one is invalid and ignored
// (the folder under the home is used), as an unset one is.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "velk-platform-settings.h"
#include "velk-platform.h"

namespace {

// Sets the variables for one case and puts the process's own back afterwards.
class VariablesSet {
public:
    VariablesSet(const std::vector<std::pair<const char *, const char *>> &values)
    {
        for (const auto &[name, value] : values) {
            saved_.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
            if (value)
                qputenv(name, value);
            else
                qunsetenv(name);
        }
    }
    ~VariablesSet()
    {
        for (const Saved &variable : saved_) {
            if (variable.set)
                qputenv(variable.name, variable.value);
            else
                qunsetenv(variable.name);
        }
    }
    VariablesSet(const VariablesSet &) = delete;
    VariablesSet &operator=(const VariablesSet &) = delete;

private:
    struct Saved {
        const char *name;
        bool set;
        QByteArray value;
    };
    std::vector<Saved> saved_;
};

} // namespace

TEST(PlatformPaths, ARelativeXdgDataOrConfigHomeIsIgnored)
{
    const struct {
        const char *what;
        const char *dataHome; // nullptr: unset
        const char *configHome;
        const char *data;     // expected
        const char *config;
    } cases[] = {
        {"unset", nullptr, nullptr, "/home/u/.local/share", "/home/u/.config"},
        {"empty", "", "", "/home/u/.local/share", "/home/u/.config"},
        {"absolute", "/srv/data", "/srv/config", "/srv/data", "/srv/config"},
        {"relative", "rel/data", "rel/config", "/home/u/.local/share", "/home/u/.config"},
        {"relative to the current folder", "./data", "./config", "/home/u/.local/share", "/home/u/.config"},
        {"a home-like word", "~/data", "~/config", "/home/u/.local/share", "/home/u/.config"},
    };
    const QString savedName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("tolvane-service-macosx"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const VariablesSet variables({{"HOME", "/home/u"}, {"XDG_DATA_HOME", c.dataHome}, {"XDG_CONFIG_HOME", c.configHome}});
        const QString data = QString::fromLatin1(c.data), config = QString::fromLatin1(c.config);
        EXPECT_EQ(velk::platform::dataFolder(), data);
        EXPECT_EQ(velk::platform::applicationDataFolder(), data + QStringLiteral("/tolvane-service-macosx"));
        EXPECT_EQ(velk::platform::configurationFolder(), config);
        EXPECT_EQ(velk::platform::managerDefaultSettingsPath(), config + QStringLiteral("/Tolvane/tolvane-management.conf"));
        EXPECT_EQ(velk::platform::serviceSettingsPath(),
                  config + QStringLiteral("/com.velk.tolvane/TolvaneJSONPService.conf"));
    }
    QCoreApplication::setApplicationName(savedName);
}
