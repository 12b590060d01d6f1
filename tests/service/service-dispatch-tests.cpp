// The dispatcher in this process, with a command held running: PC/SC is pointed at a socket of
// the test that takes the connection and does not answer, so "listTCKKReaders" waits inside
// SCardEstablishContext until the test lets it go.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include <QByteArray>

#include "kxservicecommandworker.h"
#include "kxservicecontroller.h"
#include "kxserviceturn.h"
#include "test-support.h"
#include "velk-logging.h"

using namespace tolvane::test;

namespace {

const std::string BUSY = "[{\"responseCode\":\"72\"}]";
const std::string UNUSABLE = "[{\"responseCode\":\"12\"}]";

// A listening socket in a folder of its own, where PC/SC is pointed; the connections it takes are
// kept until the object goes.
class SilentPcscd {
public:
    SilentPcscd()
    {
        const std::string path = dir_.file("pcscd.comm");
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener_, 4);
        ::setenv("PCSCLITE_CSOCK_NAME", path.c_str(), 1);
    }
    ~SilentPcscd()
    {
        release();
        ::close(listener_);
    }
    // Waits for the client's connection; true when one came.
    bool accept() { return (client_ = ::accept(listener_, nullptr, nullptr)) >= 0; }
    // Closes the connection: the client's wait ends with an error.
    void release()
    {
        if (client_ >= 0)
            ::close(client_);
        client_ = -1;
    }

private:
    TempDir dir_;
    int listener_ = -1;
    int client_ = -1;
};

// The reply to a request of that JSON text (Base64-encoded here) or, raw, of that parameters text.
std::string ask(KXServiceController &controller, const QByteArray &json)
{
    return controller.processRequest(json.toBase64()).toStdString();
}
std::string askRaw(KXServiceController &controller, const QByteArray &parameters)
{
    return controller.processRequest(parameters).toStdString();
}
// The reply once the slot is free again, after a held command has been let go (72 until then).
std::string askOnceFree(KXServiceController &controller, const QByteArray &json)
{
    std::string reply = BUSY;
    for (int tries = 0; reply == BUSY && tries < 300; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reply = ask(controller, json);
    }
    return reply;
}

#ifdef TOLVANE_TEST_SEAMS
// Holds the first decode admitted until release(); counts every decode admitted.
class HeldDecode {
public:
    HeldDecode()
    {
        KXServiceController::setDecodeHold([this] {
            if (++decodes_ != 1)
                return;
            entered_.set_value();
            // Bounded, so that a failing test ends instead of hanging.
            released_.wait_for(std::chrono::seconds(60));
        });
    }
    ~HeldDecode()
    {
        release();
        KXServiceController::setDecodeHold({});
    }
    HeldDecode(const HeldDecode &) = delete;
    HeldDecode &operator=(const HeldDecode &) = delete;

    // Asks in a thread of its own; true once that request is held in its decode.
    bool hold(KXServiceController &controller, const QByteArray &json)
    {
        held_ = std::async(std::launch::async, [&controller, json] { return ask(controller, json); });
        return entered_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }
    // Lets the held decode go on; the held request's reply.
    std::string release()
    {
        if (!releasedOnce_) {
            releasedOnce_ = true;
            release_.set_value();
        }
        return held_.valid() ? held_.get() : std::string();
    }
    int decodes() const { return decodes_; }

private:
    std::atomic<int> decodes_{0};
    std::promise<void> entered_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool releasedOnce_ = false;
    std::future<std::string> held_;
};
#endif

} // namespace

// Texts that cannot be read, or name no command: answered 12 on the caller's thread, with or
// without a command holding the slot.
const QByteArray UNREADABLE[] = {
    "%%% not Base64",
    QByteArray("{\"action\":").toBase64(),
    QByteArray("{\"action\":\"listTCKKReaders\",\"pincode\":\"\xc3\"}").toBase64(),
    QByteArray("{\"action\":\"listTCKKReaders\",\"action\":\"initialize\"}").toBase64(),
    QByteArray("{\"action\":\"noSuchAction\"}").toBase64(),
};

// One request at a time is admitted: while one is held, a command finds the slot taken (72 once
// its turn's bound has passed, here at once) and is not admitted, while "initialize" and what
// cannot be read are answered without the slot. A large text held before its decode keeps
// others out alike.
TEST(ServiceDispatch, WhileARequestIsHeldCommandsGet72AndTheRestIsAnswered)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    const QByteArray large = "{\"action\":\"noSuchAction\",\"filler\":\"" +
                             QByteArray(KXServiceController::EARLY_DECODE_LIMIT, 'x') + "\"}";
    KXServiceController::setTurnBound(std::chrono::milliseconds(0));
    for (const QByteArray &held : {QByteArray("{\"action\":\"signPKCS1Padding1.5\"}"), large}) {
        SCOPED_TRACE(held.left(20).toStdString());
        KXServiceController controller;
        HeldDecode decode;
        ASSERT_TRUE(decode.hold(controller, held));
        EXPECT_EQ(ask(controller, "{\"action\":\"listTCKKReaders\"}"), BUSY);
        for (const QByteArray &text : UNREADABLE)
            EXPECT_EQ(askRaw(controller, text), UNUSABLE) << text.toStdString();
        EXPECT_NE(ask(controller, "{\"action\":\"initialize\"}").find("\"responseCode\": \"0\""), std::string::npos);
        EXPECT_EQ(decode.decodes(), 1);

        const std::string reply = decode.release();
        if (held == large)
            EXPECT_EQ(reply, UNUSABLE);
        else
            EXPECT_NE(reply.find("\"responseCode\": \""), std::string::npos) << reply;
        EXPECT_NE(ask(controller, "{\"action\":\"initialize\"}").find("\"responseCode\": \"0\""), std::string::npos);
        EXPECT_EQ(decode.decodes(), 1);
    }
    KXServiceController::setTurnBound(KXServiceController::TURN_BOUND);
#endif
}

// While a command runs, another command waits its turn (72 past the bound) while "initialize"
// and unreadable requests are answered at once; once the command has ended the next is admitted.
TEST(ServiceDispatch, WhileACommandRunsUnreadableRequestsGet12AndCommandsWaitTheirTurn)
{
    SilentPcscd pcscd;
    KXServiceController controller;
    KXServiceController::setTurnBound(std::chrono::milliseconds(0));
    const std::string log = velk::logging::logFilePath();
    const QByteArray started = "KX Service: Action : listTCKKReaders\n";
    const int startedBefore = readFile(log).count(started);

    auto running = std::async(std::launch::async, [&controller] {
        return ask(controller, "{\"action\":\"listTCKKReaders\",\"transactionUUID\":\"held\"}");
    });
    ASSERT_TRUE(pcscd.accept());
    // The command's start is in the file before it reaches the card: a crash there keeps it.
    EXPECT_EQ(readFile(log).count(started), startedBefore + 1);
    for (const QByteArray &text : UNREADABLE)
        EXPECT_EQ(askRaw(controller, text), UNUSABLE) << text.toStdString();
    EXPECT_EQ(ask(controller, "{\"action\":\"listCardTypeAndSlots\"}"), BUSY);
    // "initialize" reaches no card: it is answered meanwhile.
    const std::string initialized = ask(controller, "{\"action\":\"initialize\",\"transactionUUID\":\"meanwhile\"}");
    EXPECT_NE(initialized.find("\"transactionUUID\": \"meanwhile\""), std::string::npos) << initialized;

    // A command that waits long enough is admitted once the running one ends.
    KXServiceController::setTurnBound(std::chrono::minutes(1));
    auto waiting = std::async(std::launch::async, [&controller] {
        return ask(controller, "{\"action\":\"signPKCS1Padding1.5\",\"transactionUUID\":\"waiting\"}");
    });
    pcscd.release();
    const std::string reply = running.get();
    EXPECT_NE(reply.find("\"transactionUUID\": \"held\""), std::string::npos) << reply;
    const std::string waited = waiting.get();
    EXPECT_NE(waited.find("\"transactionUUID\": \"waiting\""), std::string::npos) << waited;
    KXServiceController::setTurnBound(KXServiceController::TURN_BOUND);
}

// A card that never answers: past the bound the request is answered 74 while its command goes on
// and keeps the slot (72 meanwhile); once the card answers the slot is free again, and commands
// run again.
TEST(ServiceDispatch, ACommandPastTheBoundIsAnswered74AndKeepsTheSlotUntilItEnds)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    SilentPcscd pcscd;
    KXServiceController controller;
    KXServiceController::setCommandBound(std::chrono::milliseconds(500));

    const auto started = std::chrono::steady_clock::now();
    auto running = std::async(std::launch::async, [&controller] {
        return ask(controller, "{\"action\":\"listTCKKReaders\",\"transactionUUID\":\"held\"}");
    });
    ASSERT_TRUE(pcscd.accept());
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(running.get(), "[{\"responseCode\":\"74\"}]");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    KXServiceController::setTurnBound(std::chrono::milliseconds(0));
    EXPECT_EQ(ask(controller, "{\"action\":\"signPKCS1Padding1.5\"}"), BUSY);

    pcscd.release();
    // The worker that ran the stuck command runs the next (keys refused: 12).
    EXPECT_EQ(askOnceFree(controller, "{\"action\":\"signPKCS1Padding1.5\"}").rfind("[{\"responseCode\": \"12\",", 0), 0u);
    KXServiceController::setCommandBound(KXServiceController::COMMAND_BOUND);
    KXServiceController::setTurnBound(KXServiceController::TURN_BOUND);
#endif
}

// Commands run one after the other on one thread that outlives them, not the caller's. At its
// end an idle worker takes that thread along; one whose command still runs (stuck in a card) ends
// at once, and its thread ends once the command does, letting go of what the command held.
TEST(ServiceDispatch, TheCommandWorkerRunsCommandsOnOneThreadAndEndsItWhenIdle)
{
    // A thread is gone once the kernel no longer lists it (a moment after it is joined).
    const auto gone = [](pid_t thread) {
        return ::access(("/proc/self/task/" + std::to_string(thread)).c_str(), F_OK) != 0;
    };
    // Kernel ids: unlike std::thread::id, never handed again to a new thread soon.
    const auto threadOf = [](kxservice::CommandWorker &worker) {
        return worker.hand([] { return velk::kxsigner::ReplyText(std::to_string(::gettid())); });
    };
    pid_t thread = 0;
    {
        kxservice::CommandWorker worker;
        std::future<velk::kxsigner::ReplyText> first = threadOf(worker), second = threadOf(worker);
        ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        thread = std::stoi(first.get().takeText());
        EXPECT_EQ(std::stoi(second.get().takeText()), thread);
        EXPECT_NE(thread, ::gettid());
        EXPECT_FALSE(gone(thread));
    }
    EXPECT_TRUE(waitUntil([&] { return gone(thread); }, 60000));

    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    std::promise<void> entered, release;
    {
        kxservice::CommandWorker worker;
        worker.hand([held, &thread, &entered, gate = release.get_future().share()] {
            thread = ::gettid();
            entered.set_value();
            gate.wait();
            return velk::kxsigner::ReplyText();
        });
        held.reset();
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(gone(thread));
    release.set_value();
    EXPECT_TRUE(waitUntil([&] { return watch.expired() && gone(thread); }, 60000));
}

// The turn admits waiting requests in the order they came, one at a time as the slot is handed
// on; with the most waiting, one more is turned away at once; one still waiting at its bound
// leaves the line, having waited that bound, and the turned-away are counted once the slot is free.
TEST(ServiceDispatch, TheSlotTurnAdmitsInArrivalOrderWithinItsBounds)
{
    using kxservice::SlotTurn;
    const auto noNote = [](std::uint64_t, std::size_t) {};
    SlotTurn turn(3);
    ASSERT_EQ(turn.take(std::chrono::milliseconds(0), noNote).outcome, SlotTurn::Outcome::Taken);

    std::mutex lock;
    std::vector<std::uint64_t> admitted;
    std::vector<std::future<SlotTurn::Entry>> waiting;
    for (std::size_t i = 1; i <= 3; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] {
            SlotTurn::Entry entry = turn.take(std::chrono::minutes(1), noNote);
            const std::lock_guard<std::mutex> guard(lock);
            admitted.push_back(entry.number);
            return entry;
        }));
        // One at a time, so that the order they came in is known.
        ASSERT_TRUE(waitUntil([&] { return turn.waiting() == i; }, 60000));
    }
    const SlotTurn::Entry crowded = turn.take(std::chrono::minutes(1), noNote);
    EXPECT_EQ(crowded.outcome, SlotTurn::Outcome::Crowded);
    EXPECT_EQ(crowded.number, 5u);
    EXPECT_EQ(crowded.ahead, 4u);

    for (std::size_t i = 0; i < waiting.size(); ++i) {
        EXPECT_EQ(turn.release(), 0u); // handed on: not free
        const SlotTurn::Entry entry = waiting[i].get();
        EXPECT_EQ(entry.outcome, SlotTurn::Outcome::Taken);
        EXPECT_EQ(entry.number, i + 2);
        EXPECT_EQ(entry.ahead, i + 1);
    }
    EXPECT_EQ(admitted, (std::vector<std::uint64_t>{2, 3, 4}));

    const std::chrono::milliseconds bound(50);
    bool noted = false;
    const SlotTurn::Entry late = turn.take(bound, [&](std::uint64_t number, std::size_t ahead) {
        noted = number == 6 && ahead == 1;
    });
    EXPECT_TRUE(noted);
    EXPECT_EQ(late.outcome, SlotTurn::Outcome::TimedOut);
    EXPECT_GE(late.waited, bound);
    EXPECT_EQ(turn.waiting(), 0u);
    EXPECT_EQ(turn.release(), 2u); // free now: the crowded one and the late one
    EXPECT_EQ(turn.take(std::chrono::milliseconds(0), noNote).outcome, SlotTurn::Outcome::Taken);
    EXPECT_EQ(turn.release(), 0u);
}
