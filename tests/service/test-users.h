#pragma once

// Users of one machine for the tests that run the service as several users: they exist only in a
// passwd and group laid over the machine's /etc in mount namespaces of the test's own, each with
// a private home and runtime folder in one folder the test owns.

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QJsonObject>

#include "service-process.h"
#include "test-support.h"

namespace tolvane::test {

struct TestUser {
    const char *name;
    uid_t uid;
};

class TestUsers {
public:
    explicit TestUsers(const std::vector<TestUser> &users);

    std::string home(const TestUser &user) const { return folder.file(std::string(user.name) + "-home"); }
    std::string runtime(const TestUser &user) const { return folder.file(std::string(user.name) + "-run"); }
    // A file or folder in the users' folder, which every user may walk through.
    std::string file(const std::string &name) const { return folder.file(name); }

    // The program and arguments that run what follows them as the user, the user files bound
    // over the machine's in a mount namespace of their own.
    std::vector<std::string> asUser(const TestUser &user) const;
    // The program and its arguments as one shell line, run as the user.
    std::string commandAs(const TestUser &user, const std::string &command) const;
    // The service as the user, in the user's home and runtime folder, with more variables when given.
    std::unique_ptr<ServiceProcess>
    startService(const TestUser &user, const std::vector<std::pair<std::string, std::string>> &environment = {}) const;
    // curl as the user, skipping the certificate check as any local program can: the status line
    // and headers, then the body.
    std::string ask(const TestUser &user, const std::string &host) const;
    // connection-flood.py as the user; its JSON object.
    QJsonObject floodScript(const TestUser &user, const std::string &arguments) const;
    // What a bind of host:16357 by the user gives: "ok" or the errno's name, per address form.
    std::string bindsAs(const TestUser &user) const;

private:
    TempDir folder;
};

} // namespace tolvane::test
