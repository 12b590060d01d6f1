// How much later the service listens when every start reads each certificate store: a home with
// ten Firefox profiles that all hold the root against a home without profiles, both started once
// before (their material and trust in place). Each pair starts one service of each home, in
// alternating order; the figure is the median of the pairs' differences (target: at most 0.3 s).
//
// Then the row "start to listen, HOME with 10 Firefox profiles that trust the root" for this
// build's service and each other service program given (older builds, say), each in a home of its
// own made and started once by it: the first start (the stores' record of the last start taken
// out of the settings, so every store is read) and a later start (the record in place). Each round
// starts every program in turn, the order turned round every other round; the figures are
// medians, with the user and system CPU of each start, and this build's times over each other
// program's paired by round (target: a later start at most 0.12 s).
// Uses 127.0.0.1:16357: run it in a network namespace of its own. Not part of the test command.
//
//   bench-trust-start [pairs] [other service program...]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>

#include "service-process.h"

using namespace tolvane::test;

namespace {

constexpr int PROFILES = 10;

bool portAccepts()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(SERVICE_PORT);
    ::inet_pton(AF_INET, SERVICE_HOST, &address.sin_addr);
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

double childrenCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval &time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Start {
    double seconds = 0; // from the start of the service until its port accepts
    double cpu = 0;     // user and system CPU of the whole run (it idles once it listens)
    std::string settingsPath;
};

// One start of the service (this build's, or the program through the shell's exec) until its port
// accepts; the service is ended after.
Start startUntilListening(const std::string &home, const std::string &program = std::string())
{
    while (portAccepts())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double cpuBefore = childrenCpuSeconds();
    Start start;
    {
        const auto started = std::chrono::steady_clock::now();
        const std::vector<std::string> launcher =
            program.empty() ? std::vector<std::string>{} : std::vector<std::string>{"/bin/sh", "-c", "exec " + shellQuote(program)};
        ServiceProcess service(home, {}, launcher);
        while (!portAccepts()) {
            if (!service.running() || std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
                std::fprintf(stderr, "the service in %s did not listen\n%s", home.c_str(), service.log().c_str());
                std::exit(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        start.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        start.settingsPath = service.settingsPath();
    }
    start.cpu = childrenCpuSeconds() - cpuBefore;
    return start;
}

double secondsUntilListening(const std::string &home)
{
    return startUntilListening(home).seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void makeProfiles(const std::string &home)
{
    for (int i = 0; i < PROFILES; ++i) {
        const std::string profile = home + "/.config/mozilla/firefox/p" + std::to_string(i) + ".default";
        QDir().mkpath(QString::fromStdString(profile));
        if (runCommand("certutil -N --empty-password -d " + shellQuote("sql:" + profile)) != 0) {
            std::fprintf(stderr, "certutil -N failed\n");
            std::exit(1);
        }
    }
}

// Takes the stores' record of the last start out of the service's settings.
void forgetTrustedStores(const std::string &settingsPath)
{
    runCommand("sed -i '/^trustedStores=/d' " + shellQuote(settingsPath));
}

// The ten-profile row for this build's service and the other programs.
void tenProfileRow(int rounds, const std::vector<std::string> &others)
{
    struct Program {
        std::string name;
        std::string path; // empty: this build's
        TempDir home;
        std::string settingsPath;
        std::vector<double> first, later, firstCpu, laterCpu;
    };
    std::vector<Program> programs(1 + others.size());
    programs[0].name = "this build";
    for (std::size_t i = 0; i < others.size(); ++i)
        programs[i + 1].name = programs[i + 1].path = others[i];
    for (Program &program : programs) {
        makeProfiles(program.home.path());
        // Makes the material and installs the trust everywhere.
        program.settingsPath = startUntilListening(program.home.path(), program.path).settingsPath;
    }
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < programs.size(); ++i) {
            Program &program = programs[round % 2 ? programs.size() - 1 - i : i];
            forgetTrustedStores(program.settingsPath);
            const Start first = startUntilListening(program.home.path(), program.path);
            const Start later = startUntilListening(program.home.path(), program.path);
            program.first.push_back(first.seconds);
            program.firstCpu.push_back(first.cpu);
            program.later.push_back(later.seconds);
            program.laterCpu.push_back(later.cpu);
        }
    }
    std::printf("\nstart to listen, HOME with %d Firefox profiles that trust the root (%d rounds, medians):\n"
                "%-70s %12s %12s %12s %12s\n",
                PROFILES, rounds, "program", "first s", "first CPU s", "later s", "later CPU s");
    for (const Program &program : programs)
        std::printf("%-70s %12.3f %12.3f %12.3f %12.3f\n", program.name.c_str(), median(program.first),
                    median(program.firstCpu), median(program.later), median(program.laterCpu));
    for (std::size_t i = 1; i < programs.size(); ++i) {
        std::vector<double> first;
        std::vector<double> later;
        for (int round = 0; round < rounds; ++round) {
            first.push_back(programs[0].first[round] / programs[i].first[round]);
            later.push_back(programs[0].later[round] / programs[i].later[round]);
        }
        std::printf("this build / %s: first start %.2fx, later start %.2fx\n", programs[i].name.c_str(), median(first),
                    median(later));
    }
    std::printf("this build's later start: %.3f s (target <= 0.120 s)\n", median(programs[0].later));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    const std::vector<std::string> others(argv + std::min(argc, 2), argv + argc);
    TempDir none;
    TempDir ten;
    makeProfiles(ten.path());
    // The first starts make the material and install the trust everywhere.
    secondsUntilListening(none.path());
    secondsUntilListening(ten.path());

    std::vector<double> withNone;
    std::vector<double> withTen;
    std::vector<double> differences;
    for (int pair = 0; pair < pairs; ++pair) {
        double a = 0;
        double b = 0;
        if (pair % 2) {
            b = secondsUntilListening(ten.path());
            a = secondsUntilListening(none.path());
        } else {
            a = secondsUntilListening(none.path());
            b = secondsUntilListening(ten.path());
        }
        withNone.push_back(a);
        withTen.push_back(b);
        differences.push_back(b - a);
    }
    std::printf("pairs: %d\nmedian until listening, no profile: %.3f s\n"
                "median until listening, %d profiles holding the root: %.3f s\n"
                "median of the paired differences: %.3f s (target <= 0.300 s)\n",
                pairs, median(withNone), PROFILES, median(withTen), median(differences));
    tenProfileRow(pairs, others);
    return median(differences) <= 0.3 ? 0 : 2;
}
