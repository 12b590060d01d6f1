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
#include <string>
#include <thread>

#include <QByteArray>

#include "kxservicecommandworker.h"
#include "kxservicecontroller.h"
#include "test-support.h"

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

// One request at a time is admitted: while one is held, every other gets 72 and is not admitted
// ("initialize" is answered, without the slot), and once the held one turns out unusable the next
// is admitted. A large text held before its decode keeps others out alike.
TEST(ServiceDispatch, WhileARequestIsHeldOthersGet72AndInitializeIsAnswered)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    const QByteArray large = "{\"action\":\"initialize\",\"filler\":\"" +
                             QByteArray(KXServiceController::EARLY_DECODE_LIMIT, 'x') + "\"}";
    for (const QByteArray &held : {QByteArray("{\"action\":"), large}) {
        SCOPED_TRACE(held.left(20).toStdString());
        KXServiceController controller;
        HeldDecode decode;
        ASSERT_TRUE(decode.hold(controller, held));
        EXPECT_EQ(askRaw(controller, "%%% not Base64"), BUSY);
        EXPECT_EQ(ask(controller, "{\"action\":\"noSuchAction\"}"), BUSY);
        EXPECT_NE(ask(controller, "{\"action\":\"initialize\"}").find("\"responseCode\": \"0\""), std::string::npos);
        EXPECT_EQ(decode.decodes(), 1);

        const std::string reply = decode.release();
        if (held == large)
            EXPECT_NE(reply.find("\"responseCode\": \"0\""), std::string::npos) << reply;
        else
            EXPECT_EQ(reply, UNUSABLE);
        EXPECT_EQ(askRaw(controller, "%%% not Base64"), UNUSABLE);
        EXPECT_NE(ask(controller, "{\"action\":\"initialize\"}").find("\"responseCode\": \"0\""), std::string::npos);
        EXPECT_EQ(decode.decodes(), 2);
    }
#endif
}

// While a command runs, every request but "initialize" is answered 72: an unreadable one too,
// which gets 12 once the command has ended.
TEST(ServiceDispatch, WhileACommandRunsEveryRequestButInitializeGets72)
{
    SilentPcscd pcscd;
    KXServiceController controller;

    auto running = std::async(std::launch::async, [&controller] {
        return ask(controller, "{\"action\":\"listTCKKReaders\",\"transactionUUID\":\"held\"}");
    });
    ASSERT_TRUE(pcscd.accept());
    EXPECT_EQ(askRaw(controller, "%%% not Base64"), BUSY);
    EXPECT_EQ(ask(controller, "{\"action\":"), BUSY);
    EXPECT_EQ(ask(controller, "{\"action\":\"noSuchAction\"}"), BUSY);
    // "initialize" reaches no card: it is answered meanwhile.
    const std::string initialized = ask(controller, "{\"action\":\"initialize\",\"transactionUUID\":\"meanwhile\"}");
    EXPECT_NE(initialized.find("\"transactionUUID\": \"meanwhile\""), std::string::npos) << initialized;

    pcscd.release();
    const std::string reply = running.get();
    EXPECT_NE(reply.find("\"transactionUUID\": \"held\""), std::string::npos) << reply;
    EXPECT_EQ(ask(controller, "{\"action\":"), UNUSABLE);
    EXPECT_NE(ask(controller, "{\"action\":\"initialize\"}").find("\"responseCode\": \"0\""), std::string::npos);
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
    EXPECT_EQ(ask(controller, "{\"action\":\"noSuchAction\"}"), BUSY);

    pcscd.release();
    // The worker that ran the stuck command runs the next (an unknown action: 12).
    EXPECT_EQ(askOnceFree(controller, "{\"action\":\"noSuchAction\"}"), UNUSABLE);
    KXServiceController::setCommandBound(KXServiceController::COMMAND_BOUND);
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
