// How much later the service listens when every start reads each certificate store: a home with
// ten Firefox profiles that all hold the root against a home without profiles, both started once
// before (their material and trust in place). Each pair starts one service of each home, in
// alternating order; the figure is the median of the pairs' differences (target: at most 0.3 s).
// Uses 127.0.0.1:16357: run it under the shared test lock. Not part of the test command.
//
//   bench-trust-start [pairs]

#include <arpa/inet.h>
#include <netinet/in.h>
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

// Seconds from the start of the service until its port accepts; the service is ended after.
double secondsUntilListening(const std::string &home)
{
    while (portAccepts())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto started = std::chrono::steady_clock::now();
    ServiceProcess service(home);
    while (!portAccepts()) {
        if (!service.running() || std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
            std::fprintf(stderr, "the service in %s did not listen\n%s", home.c_str(), service.log().c_str());
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    TempDir none;
    TempDir ten;
    for (int i = 0; i < PROFILES; ++i) {
        const std::string profile = ten.path() + "/.config/mozilla/firefox/p" + std::to_string(i) + ".default";
        QDir().mkpath(QString::fromStdString(profile));
        if (runCommand("certutil -N --empty-password -d " + shellQuote("sql:" + profile)) != 0) {
            std::fprintf(stderr, "certutil -N failed\n");
            return 1;
        }
    }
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
    return median(differences) <= 0.3 ? 0 : 2;
}
