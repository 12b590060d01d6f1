#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "listeners.h"
#include "velk-record-bound.h"

namespace tolvane::dispatch {

using velk::platform::RecordBound;

// One event loop: accepts the page connections and hands each, unread, to the registered service
// of the user whose program opened it; accepts the services' registrations and counts the
// descriptors each has not yet acknowledged.
class Dispatcher {
public:
    explicit Dispatcher(const Listeners &listeners);
    ~Dispatcher();
    Dispatcher(const Dispatcher &) = delete;
    Dispatcher &operator=(const Dispatcher &) = delete;

    // Runs until the loop itself fails; the exit status.
    int run();

private:
    struct Registration {
        uid_t uid = 0;
        bool registered = false;
        std::string hello;
        int handed = 0; // handed and not yet acknowledged
        std::chrono::steady_clock::time_point helloDue;
    };

    void watch(int descriptor);
    void listen();
    void acceptFailed(const char *what);
    void acceptConnections(int listener);
    void handOver(int connection);
    void acceptRegistrations(int listener, std::size_t atMost);
    void readRegistration(int descriptor);
    void answerHello(int descriptor, Registration &registration);
    void refuse(int descriptor, const std::string &answer);
    void drop(int descriptor);
    void tick();

    int loop = -1;
    std::set<int> tcpListeners;
    std::set<int> registrationListeners;
    std::map<int, Registration> registrations; // by descriptor
    std::map<uid_t, int> registeredUsers;      // the registration's descriptor
    std::chrono::steady_clock::time_point nextHeldBackReport{};
    // Whether the listeners are watched; when not, since an accept found no descriptor free, when
    // they are watched again at the latest.
    bool listening = false;
    std::chrono::steady_clock::time_point listenAgainAt{};

    RecordBound noService{"connections closed: their user has no service registered"};
    RecordBound unknownUser{"connections closed: their user cannot be found"};
    RecordBound overCap{"connections closed: their service has not taken the earlier ones"};
    RecordBound failedAccepts{"failed accepts"};
    RecordBound registrationsMade{"registrations made or ended"};
    RecordBound registrationFaults{"registrations ended for a fault or too many under way"};
    RecordBound versionRefusals{"registrations of another protocol version refused"};
    RecordBound rootRefusals{"registrations of root refused"};
    RecordBound secondRefusals{"second registrations of a user refused"};
};

} // namespace tolvane::dispatch
