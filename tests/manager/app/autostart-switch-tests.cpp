// The start-at-login switch on its own: the user's entry told apart from the package's copy, the
// change read back, and the booleans read as GLib (which the desktop's session uses) reads them.

#include <QFile>

#include <gtest/gtest.h>

#include <string>

#include "autostartswitch.h"
#include "log-record-capture.h"
#include "test-support.h"

namespace {

using Start = AutostartSwitch::Start;

const QByteArray PackageEntry = "[Desktop Entry]\nType=Application\nName=Tolvane\nComment=E-imza\n"
                                "Exec=/usr/bin/tolvane-management\n";
const QByteArray HomeEntry =
    "[Desktop Entry]\nType=Application\nName=Tolvane\nExec=\"/home/u s/.local/tolvane/bin/tolvane-management\"\n";

// What GLib reads of the start in an entry: "absent", "invalid" (not a key file), or
// "<Hidden> <X-GNOME-Autostart-enabled>", each "true", "false" or "unset" (missing or not a boolean).
std::string startAsGlibReads(const std::string &path)
{
    if (!QFile::exists(QString::fromStdString(path)))
        return "absent";
    std::string output;
    const std::string script = "import sys\nfrom gi.repository import GLib\nk = GLib.KeyFile()\n"
                               "try:\n    k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
                               "except GLib.Error:\n    print('invalid'); sys.exit(0)\n"
                               "def read(key):\n    try:\n"
                               "        return 'true' if k.get_boolean('Desktop Entry', key) else 'false'\n"
                               "    except GLib.Error:\n        return 'unset'\n"
                               "print(read('Hidden'), read('X-GNOME-Autostart-enabled'))\n";
    EXPECT_EQ(tolvane::test::runCommand("/usr/bin/python3 -c " + tolvane::test::shellQuote(script) + " " +
                                            tolvane::test::shellQuote(path) + " 2>&1",
                                        &output),
              0)
        << output;
    return QString::fromStdString(output).trimmed().toStdString();
}

TEST(AutostartSwitch, ReadsTheStartsBooleansAsGlibDoes)
{
    const char *const groups[] = {
        "Hidden=true\n",
        "Hidden=1\n",
        "Hidden = true \n",
        "Hidden=True\n",
        "Hidden=yes\n",
        "Hidden=true\nHidden=false\n",
        "Hidden=false\nHidden=true\n",
        "X-GNOME-Autostart-enabled=false\n",
        "X-GNOME-Autostart-enabled=0\n",
        "X-GNOME-Autostart-enabled=False\n",
        "X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n",
        "Hidden[tr]=true\n",
        "#Hidden=true\n",
        "Hidden=true\n[Other]\nHidden=false\n",
        "Hidden=false\n[Other]\nX=1\n[Desktop Entry]\nHidden=true\n",
    };
    tolvane::test::TempDir folder;
    const std::string file = folder.file("entry.desktop");
    for (const char *group : groups) {
        SCOPED_TRACE(group);
        const QByteArray entry = QByteArray("[Desktop Entry]\nType=Application\nName=T\nExec=t\n") + group;
        tolvane::test::writeFile(file, entry);
        const std::string glib = startAsGlibReads(file);
        const Start start = AutostartSwitch::startOf(entry);
        EXPECT_EQ(start.hidden, glib.rfind("true ", 0) == 0) << glib;
        EXPECT_EQ(start.gnomeOff, glib.size() > 6 && glib.substr(glib.size() - 6) == " false") << glib;
    }
}

// Each row: the entries, a change of the system's entry between the clicks (an upgrade), the
// clicks, and then what the session reads as GLib reads it and what the switch said.
TEST(AutostartSwitch, KeepsTheUsersChoiceAndReportsAChangeThatDidNotTake)
{
    const QByteArray upgraded = QByteArray(PackageEntry).replace("Comment=E-imza", "Comment=Elektronik imza");
    const QByteArray gnomeOffCopy = PackageEntry + "X-GNOME-Autostart-enabled=false\n";
    const struct {
        const char *what;
        QByteArray system;        // empty: none
        QByteArray user;          // empty: none
        QByteArray systemLater;   // written between the clicks; empty: unchanged
        bool first;               // the first click; the second is its opposite
        bool firstTakes;
        std::string userAfterFirst;
        bool secondTakes;
        std::string userAfterSecond;
        AutostartSwitch::Kind kindAtEnd;
    } rows[] = {
        {"package upgraded after off", PackageEntry, "", upgraded, false, true, "true unset", true, "absent",
         AutostartSwitch::Kind::Package},
        {"package copy off for GNOME", PackageEntry, gnomeOffCopy, "", true, true, "absent", true, "true unset",
         AutostartSwitch::Kind::Package},
        {"home entry off for GNOME", "", HomeEntry + "X-GNOME-Autostart-enabled=false\n", "", true, true,
         "unset unset", true, "true unset", AutostartSwitch::Kind::Home},
        {"home entry beside the package", PackageEntry, HomeEntry, "", false, true, "true unset", true, "unset unset",
         AutostartSwitch::Kind::Home},
        // The package's own entry is off: removing the copy cannot turn it on.
        {"package entry hidden", PackageEntry + "Hidden=true\n", "", "", true, false, "absent", true, "true unset",
         AutostartSwitch::Kind::Package},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        tolvane::test::TempDir folder;
        const std::string user = folder.file("user.desktop");
        const std::string system = folder.file("system.desktop");
        if (!row.system.isEmpty())
            tolvane::test::writeFile(system, row.system);
        if (!row.user.isEmpty())
            tolvane::test::writeFile(user, row.user);
        AutostartSwitch autostart(QString::fromStdString(user), QString::fromStdString(system));
        tolvane::test::LogRecordCapture log;

        EXPECT_EQ(autostart.setOn(row.first), row.firstTakes) << log.dump();
        EXPECT_EQ(startAsGlibReads(user), row.userAfterFirst);
        EXPECT_EQ(autostart.isOn(), row.first == row.firstTakes);
        EXPECT_EQ(log.countContaining("Start at login is not "), row.firstTakes ? 0 : 1) << log.dump();
        if (!row.systemLater.isEmpty())
            tolvane::test::writeFile(system, row.systemLater);

        EXPECT_EQ(autostart.setOn(!row.first), row.secondTakes) << log.dump();
        EXPECT_EQ(startAsGlibReads(user), row.userAfterSecond);
        EXPECT_EQ(autostart.isOn(), !row.first);
        EXPECT_EQ(autostart.kind(), row.kindAtEnd);
        EXPECT_TRUE(autostart.unavailableReason().isEmpty());
        // The user's own entry keeps its program.
        if (row.kindAtEnd == AutostartSwitch::Kind::Home) {
            EXPECT_TRUE(tolvane::test::readFile(user).contains("/home/u s/.local/tolvane/bin/tolvane-management"));
        }
    }
}

TEST(AutostartSwitch, WithoutAnEntryItSaysWhy)
{
    tolvane::test::TempDir folder;
    AutostartSwitch autostart(QString::fromStdString(folder.file("user.desktop")),
                              QString::fromStdString(folder.file("system.desktop")));
    EXPECT_EQ(autostart.kind(), AutostartSwitch::Kind::None);
    EXPECT_FALSE(autostart.setOn(true));
    EXPECT_EQ(autostart.unavailableReason(),
              QStringLiteral("Oturum açılınca başlatma ayarlanamıyor: Tolvane'nin otomatik başlatma girdisi "
                             "(app.tolvane.Tolvane.desktop) bulunamadı. Tolvane'yi paketiyle ya da "
                             "scripts/run-main.sh ile yeniden kurun."));
}

} // namespace
