/*
 * Builds throwaway accounts on disk and runs programs under them. The constructor writes the
 * account files and private folders; asUser then turns a user into a command prefix, on which
 * startService builds directly and ask, floodScript and bindsAs build through commandAs. Output
 * comes back as text or JSON for the caller to judge.
 */
#include "test-users.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace tolvane::test {

// Needs root, since giving a folder to another uid does. User names must differ, as each one names
// its user's home and runtime folder.
TestUsers::TestUsers(const std::vector<TestUser> &users)
{
    // Every user walks through to its own home; the homes stay private.
    ::chmod(folder.path().c_str(), 0755);
    // This file hides the machine's own passwd, so root has to be listed again; the machine's
    // other accounts are unknown inside the namespace.
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    std::string group = "root:x:0:\n";
    for (const TestUser &user : users) {
        const std::string id = std::to_string(user.uid);
        // The uid doubles as the gid: a user u1 with uid 1001 gets "u1:x:1001:1001::", then its
        // home and shell.
        passwd += std::string(user.name) + ":x:" + id + ":" + id + "::" + home(user) + ":/bin/sh\n";
        group += std::string(user.name) + ":x:" + id + ":\n";
        for (const std::string &own : {home(user), runtime(user)}) {
            ::mkdir(own.c_str(), 0700);
            // With mode 0700 only the owner gets in, so without this the user could not enter its
            // own folders.
            EXPECT_EQ(::chown(own.c_str(), user.uid, user.uid), 0);
        }
    }
    ::mkdir(folder.file("etc").c_str(), 0755);
    writeFile(folder.file("etc/passwd"), QByteArray::fromStdString(passwd));
    writeFile(folder.file("etc/group"), QByteArray::fromStdString(group));
    ::chmod(folder.file("etc/passwd").c_str(), 0644);
    ::chmod(folder.file("etc/group").c_str(), 0644);
}

// The shell takes the etc folder as $0 and everything from setpriv on as "$@". The mount comes
// first because setpriv gives up the root rights it needs.
std::vector<std::string> TestUsers::asUser(const TestUser &user) const
{
    const std::string id = std::to_string(user.uid);
    // The users' passwd and group laid over the machine's /etc as a whole, not bound over its two
    // files: useradd replaces those by rename, which drops a mount on the file replaced.
    return {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
            "mount -t overlay -o \"lowerdir=$0:/etc\" tolvane-test-users /etc && exec \"$@\"", folder.file("etc"),
            "setpriv", "--reuid=" + id, "--regid=" + id, "--init-groups"};
}

// Only the prefix is quoted. The command goes in as it stands, so callers quote its arguments, and
// anything after a ";" or "|" in it would run outside the user's prefix.
std::string TestUsers::commandAs(const TestUser &user, const std::string &command) const
{
    std::string line;
    for (const std::string &word : asUser(user))
        line += shellQuote(word) + " ";
    return line + command;
}

std::unique_ptr<ServiceProcess>
TestUsers::startService(const TestUser &user, const std::vector<std::pair<std::string, std::string>> &environment) const
{
    std::vector<std::pair<std::string, std::string>> variables{{"XDG_RUNTIME_DIR", runtime(user)}};
    variables.insert(variables.end(), environment.begin(), environment.end());
    return std::make_unique<ServiceProcess>(home(user), variables, asUser(user));
}

std::string TestUsers::ask(const TestUser &user, const std::string &host) const
{
    const std::string url = "https://" + host + ":" + std::to_string(SERVICE_PORT) + "/?callback=cb&parameters=" +
                            parametersOf(QJsonObject{{"action", "listSignerCertificatesAsJSON"}});
    std::string output;
    runCommand(commandAs(user, "curl -sS -k --max-time 60 -D - " + shellQuote(url)), &output);
    return output;
}

QJsonObject TestUsers::floodScript(const TestUser &user, const std::string &arguments) const
{
    std::string output;
    runCommand(commandAs(user, "/usr/bin/python3 " + shellQuote(sourcePath("tests/service/connection-flood.py")) +
                                   " --port " + std::to_string(SERVICE_PORT) + " " + arguments),
               &output);
    // Output that is no JSON object parses to an empty one, which fails the test and shows the raw
    // text.
    const QJsonObject result = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
    EXPECT_FALSE(result.isEmpty()) << output;
    return result;
}

std::string TestUsers::bindsAs(const TestUser &user) const
{
    // Each socket is closed before the next bind, so the probe's own sockets don't collide. A free
    // address prints, say, "::1 1 ok"; a taken one ends in EADDRINUSE.
    const char *script = "import socket, errno\n"
                         "for family, host, v6only in ((socket.AF_INET6, '::1', 1), (socket.AF_INET6, '::', 1),\n"
                         "                             (socket.AF_INET6, '::', 0), (socket.AF_INET, '0.0.0.0', None),\n"
                         "                             (socket.AF_INET, '127.0.0.1', None)):\n"
                         "    s = socket.socket(family, socket.SOCK_STREAM)\n"
                         "    if v6only is not None: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)\n"
                         "    try:\n"
                         "        s.bind((host, 16357)); s.listen(); print(host, v6only, 'ok')\n"
                         "    except OSError as e:\n"
                         "        print(host, v6only, errno.errorcode[e.errno])\n"
                         "    s.close()\n";
    std::string output;
    runCommand(commandAs(user, "/usr/bin/python3 -c " + shellQuote(script)), &output);
    return output;
}

} // namespace tolvane::test
