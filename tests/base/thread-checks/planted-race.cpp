// A race on our memory that only the toolkit's code touches: a thread writes a buffer while the
// main thread copies it into a QByteArray, whose copy runs inside Qt (not instrumented). The
// thread checks must report it; run by thread-checks-tests, with the suites' own options.

#include <QByteArray>

#include <atomic>
#include <cstdio>
#include <thread>

int main()
{
    static char buffer[256];
    // Relaxed: it orders nothing for the sanitizer, so the write and the copy stay unordered.
    std::atomic<bool> written{false};
    std::thread writer([&written] {
        for (int i = 0; i < 256; ++i)
            buffer[i] = char(i);
        written.store(true, std::memory_order_relaxed);
    });
    while (!written.load(std::memory_order_relaxed))
        std::this_thread::yield();
    const QByteArray copy(buffer, 256);
    writer.join();
    std::printf("copied %d bytes\n", copy.size());
    return 0;
}
