// A bounded load test: 200 connections at once, slow-header and slow-body clients among them, on
// a pool smaller than that. The server answers 503 beyond its pool, keeps serving, and its
// descriptors, threads and memory return to their idle level.


#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <vector>

#include "server-fixture.h"

using namespace tolvane::test;

namespace {

const QByteArray REPLY_503 = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
const int POOL = 40;
const int CONNECTIONS = 200;
// The server's own default. A trickled body (1.5 s of pauses) is in well within it however loaded
// the machine; a trickled header takes twice as long at the least, since a pause is never shorter.
const int READ_TIMEOUT = 10000;
const double TRICKLE_PAUSE = 0.1;
const int TRICKLE_PIECE = 4;
const int TRICKLED_HEADER = int(2 * READ_TIMEOUT / 1000.0 / TRICKLE_PAUSE) * TRICKLE_PIECE;
const int CLEANUP_INTERVAL = 50;

struct Round {
    int served = 0;
    int refused = 0;
    int cut = 0;
    // Slow-header clients that were answered, or others that were cut, or anything else.
    int unexpected = 0;
};

// The clients connect at once, each sending its request slowly enough that the pool stays full
// while the rest connect: a third trickle their headers (cut at the read time-out), a third
// trickle a body that is all in well within the read time (served), a third send at once
// (served, or refused when no handler is free). One process runs them all: 200 client
// processes took more of the machine than the server they load.
Round runRound(quint16 port)
{
    TempDir dir;
    std::vector<ClientOptions> clients;
    clients.reserve(CONNECTIONS);
    for (int i = 0; i < CONNECTIONS; ++i) {
        ClientOptions client;
        client.port = port;
        client.tls = false;
        client.wait = READ_TIMEOUT / 1000.0 + PatientMs / 1000.0;
        switch (i % 3) {
        case 0:
            client.data = "GET /slow-header HTTP/1.1\r\nX-Slow: " + QByteArray(TRICKLED_HEADER, 'h') + "\r\n\r\n";
            client.piece = TRICKLE_PIECE;
            client.pause = TRICKLE_PAUSE;
            break;
        case 1: {
            // The headers at once, then the body in three pieces: the whole request counts
            // against the read time-out, and 1.5 s of pauses leave most of it to a loaded machine.
            const QByteArray head = "POST /slow-body HTTP/1.1\r\nConnection: close\r\nContent-Length: 150\r\n\r\n";
            client.data = head + QByteArray(150, 'b');
            client.piece = head.size();
            client.pause = 0.5;
            break;
        }
        default:
            client.data = "GET /quick HTTP/1.1\r\nConnection: close\r\n\r\n";
            client.sleep = 0;
            break;
        }
        clients.push_back(client);
    }
    const std::vector<ClientResult> results = runClientsAtOnce(clients, dir.path());

    Round round;
    for (int i = 0; i < CONNECTIONS; ++i) {
        const ClientResult &result = results[std::size_t(i)];
        const bool slowHeader = i % 3 == 0;
        if (result.received == REPLY_503) {
            ++round.refused;
        } else if (result.received.startsWith("HTTP/1.1 200 OK\r\n") && !slowHeader) {
            ++round.served;
        } else if (result.received.isEmpty() && (result.closed || !result.error.isEmpty()) && slowHeader) {
            ++round.cut;
        } else {
            ++round.unexpected;
            ADD_FAILURE() << "client " << i << ": " << result.received.left(200).constData() << " "
                          << result.error.toStdString();
        }
    }
    return round;
}

TEST(HttpServerLoad, TwoHundredConnectionsOnASmallPool)
{
    ServerThread server({{"maxThreads", POOL}, {"minThreads", 1}, {"readTimeout", READ_TIMEOUT},
                         {"cleanupInterval", CLEANUP_INTERVAL}},
                        [](const QSettings *) { return new EchoHandler; });
    // Idle level: the server with one handler that has served a connection.
    ClientOptions warm;
    warm.port = server.port();
    warm.tls = false;
    warm.data = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(runClient(warm).received.startsWith("HTTP/1.1 200 OK"));
    QThread::msleep(200);
    const int idleDescriptors = openDescriptors();
    const int idleThreads = threadCount();

    long firstRoundMemory = 0;
    for (int roundNumber = 0; roundNumber < 2; ++roundNumber) {
        SCOPED_TRACE(roundNumber);
        const Round round = runRound(server.port());
        std::printf("round %d: %d served, %d refused with 503, %d cut at the read time-out\n", roundNumber,
                    round.served, round.refused, round.cut);
        EXPECT_EQ(round.unexpected, 0);
        EXPECT_GT(round.refused, 0);
        EXPECT_GT(round.served, 0);
        EXPECT_GT(round.cut, 0);
        // At least a full pool's worth of clients got a handler.
        EXPECT_GE(round.served + round.cut, POOL);
        // Handlers shed one per clean-up interval down to the minimum.
        EXPECT_TRUE(waitUntil([&] { return threadCount() <= idleThreads; }, POOL * CLEANUP_INTERVAL * 4 + 5000))
            << threadCount() << " threads, " << idleThreads << " when idle";
        EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= idleDescriptors; }, PatientMs))
            << openDescriptors() << " descriptors, " << idleDescriptors << " when idle";
        // Still serving.
        EXPECT_TRUE(runClient(warm).received.startsWith("HTTP/1.1 200 OK"));
        if (roundNumber == 0)
            firstRoundMemory = residentKiB();
    }
    // Memory after the second round is where the first left it (the allocator keeps some). Under
    // AddressSanitizer freed memory sits in its quarantine, so the figure says nothing there.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(residentKiB() - firstRoundMemory, 4 * 1024) << residentKiB() << " KiB, " << firstRoundMemory;
#else
    (void)firstRoundMemory;
#endif
}

} // namespace
