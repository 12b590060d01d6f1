#pragma once

// Stands between this process's PC/SC client library and pcscd. The library is pointed at the
// relay's socket (PCSCLITE_CSOCK_NAME, read once, before the first PC/SC call of the process);
// every connection it opens (one per context) is counted and forwarded to pcscd's socket.
// Stopping the relay looks to the library like a stopped pcscd: its socket is gone and every
// open connection is cut; starting it again is pcscd coming back.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tolvane::test {

class PcscRelay {
public:
    static constexpr const char *PcscdSocket = "/run/pcscd/pcscd.comm";

    // Points this process's PC/SC library at a relay socket of its own (call before any PC/SC use).
    static PcscRelay &forThisProcess();

    explicit PcscRelay(std::string socketPath);
    ~PcscRelay();
    PcscRelay(const PcscRelay &) = delete;
    PcscRelay &operator=(const PcscRelay &) = delete;

    void start();
    void stop();
    // Connections accepted so far: the PC/SC contexts the process established through the relay.
    int connections() const { return accepted.load(); }

private:
    void loop();
    void wake();

    std::string path;
    std::atomic<int> accepted{0};
    std::mutex mutex;
    std::condition_variable changed;
    int listener = -1;         // guarded by mutex; the loop owns the connections
    bool stopRequested = false;
    bool quitting = false;
    int wakePipe[2] = {-1, -1};
    std::thread thread;
};

} // namespace tolvane::test
