#include "kxservicecontroller.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#ifdef TOLVANE_TEST_SEAMS
#include <QFile>
#include <QThread>
#endif
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <openssl/crypto.h>

#include <unistd.h>

#include <easylogging++.h>

#include "kxservicecallback.h"
#include "kxservicecommandworker.h"
#include "kxservicestatuspage.h"
#include "kxserviceturn.h"
#include "kxsigner-dispatch.h"
#include "kxsigner-request-text.h"
#include "velk-commons.h"
#include "velk-log-values.h"
#include "velk-logging.h"
#include "velk-module-host-client.h"
#include "velk-unfinished-command.h"

namespace {

const char *const PREFIX = "KX Service: ";
const std::string RULE_LINE(131, '-');

// The records every request makes, written without the logger's locks, which many handler
// threads would otherwise queue on.
void note(const std::string &text)
{
    velk::logging::record(el::Level::Info, PREFIX + text);
}

// The process's one slot, taken in arrival order.
kxservice::SlotTurn &slotTurn()
{
    static kxservice::SlotTurn turn(KXServiceController::MOST_WAITING);
    return turn;
}

// Hands the slot on however the command ends; a busy period ends with one record of its count.
class Admission {
public:
    Admission() = default;
    ~Admission()
    {
        const std::uint64_t turnedAway = slotTurn().release();
        if (turnedAway == 0)
            return;
        try {
            note("Busy period over, requests answered 72: " + std::to_string(turnedAway));
        } catch (...) { // a record lost rather than the process
        }
    }
    Admission(const Admission &) = delete;
    Admission &operator=(const Admission &) = delete;
};

// What holds the slot, for the 72's record and the unfinished command's file: its command, its
// module and since when. Values from the request are cut short and made loggable.
constexpr char BEING_DECODED[] = "(being decoded)";

struct SlotHolder {
    std::string action = BEING_DECODED;
    std::string library;
    std::time_t since = 0;
    bool ended = false; // its command ended: no unfinished record is written any more
    bool recorded = false; // its unfinished record is on disk
};
std::mutex HOLDER_LOCK;
SlotHolder HOLDER;
// The runtime folder holds the record of a command whose module's host was ended at the bound.
std::atomic<bool> ENDED_RECORD{false};

constexpr int LongestHolderValue = 64;

std::string holderValue(const QJsonValue &value)
{
    return velk::logging::loggableText(value.toString().left(LongestHolderValue).toUtf8());
}

void holdSlot(SlotHolder holder)
{
    const std::lock_guard<std::mutex> guard(HOLDER_LOCK);
    HOLDER = std::move(holder);
}

SlotHolder slotHolder()
{
    const std::lock_guard<std::mutex> guard(HOLDER_LOCK);
    return HOLDER;
}

using velk::kxsigner::ReplyText;

// An admitted command, with the decoded request it holds; it runs once.
using AdmittedCommand = std::function<ReplyText()>;

// Runs an admitted command and ends its hold however it ends: its unfinished record goes, then
// the slot, before the reply goes, so that the page's next request finds the slot free.
ReplyText runToEnd(AdmittedCommand &command, std::shared_ptr<Admission> &admission)
{
    struct End {
        std::shared_ptr<Admission> &admission;
        ~End()
        {
            {
                const std::lock_guard<std::mutex> guard(HOLDER_LOCK);
                HOLDER.ended = true;
                // The record of a module ended at the bound stays until the next command ends.
                if (ENDED_RECORD.exchange(false) | HOLDER.recorded)
                    velk::platform::removeUnfinishedCommand();
            }
            admission.reset();
        }
    } end{admission};
    return command();
}

std::string timeText(std::time_t time)
{
    char text[32] = {};
    std::tm local {};
    localtime_r(&time, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

ReplyText finished(ReplyText reply)
{
    note(RULE_LINE);
    return reply;
}

ReplyText busy(const kxservice::SlotTurn::Entry &turn)
{
    const SlotHolder holder = slotHolder();
    note("Busy: the slot is held by \"" + holder.action + "\"" +
         (holder.library.empty() ? std::string() : " (library \"" + holder.library + "\")") + " since " +
         timeText(holder.since) +
         (turn.outcome == kxservice::SlotTurn::Outcome::Crowded
              ? "; request " + std::to_string(turn.number) + " found " + std::to_string(KXServiceController::MOST_WAITING) +
                    " waiting already"
              : "; request " + std::to_string(turn.number) + " waited " + std::to_string(turn.waited.count()) +
                    " ms, its bound"));
    note(RULE_LINE);
    return ReplyText(velk::kxsigner::shortReply(72));
}

// Takes the slot in turn; the records of a request that waits tell its place and its admission.
kxservice::SlotTurn::Entry takeTurn(std::chrono::milliseconds bound)
{
    kxservice::SlotTurn::Entry turn = slotTurn().take(bound, [](std::uint64_t number, std::size_t ahead) {
        note("Request " + std::to_string(number) + " waits its turn for the slot, " + std::to_string(ahead) +
             " ahead");
        velk::logging::releaseHeldRecords();
    });
    if (turn.outcome == kxservice::SlotTurn::Outcome::Taken && turn.ahead > 0)
        note("Request " + std::to_string(turn.number) + " takes the slot in turn after " +
             std::to_string(turn.waited.count()) + " ms");
    return turn;
}

// The request of a "parameters" text (Base64 of UTF-8 JSON), decoded into the text's own bytes
// (as the host decodes its task, so that no second copy is made) and read from them
// (velk::kxsigner::request::parseCommandRequest); bytes that are not UTF-8 give
// IllegalUTF8String. The decoded text holds the PIN: all of its bytes are cleared once read.
velk::kxsigner::CommandRequest parseParameters(QByteArray *parameters, QJsonParseError *error,
                                               std::size_t *decodedSize)
{
    char *const text = parameters->data();
    const std::size_t size = std::size_t(parameters->size());
    *decodedSize = ::base64_decode_to(text, size, text, nullptr);
    velk::kxsigner::CommandRequest request = velk::kxsigner::request::parseCommandRequest(text, *decodedSize, error);
    OPENSSL_cleanse(text, size);
    return request;
}

// The record of a request that runs no command. It carries the PIN: only its size is told.
std::string unreadableNote(const QJsonParseError &error, std::size_t decodedSize)
{
    const char *const why = error.error == QJsonParseError::IllegalUTF8String ? "not UTF-8" : "unreadable";
    return std::string("The incoming message: ") + why + ", " + std::to_string(decodedSize) + " bytes";
}

#ifdef TOLVANE_TEST_SEAMS
// Test builds only: an admitted request keeps the slot, before its command, while the file that
// TOLVANE_TEST_SLOT_HOLD names exists (30 s at most), so that a test can hold the service busy.
void holdWhileTestFileExists()
{
    const QString hold = qEnvironmentVariable("TOLVANE_TEST_SLOT_HOLD");
    if (hold.isEmpty() || !QFile::exists(hold))
        return;
    note("Test hold: the slot is held");
    velk::logging::releaseHeldRecords();
    for (int waited = 0; QFile::exists(hold) && waited < 30000; waited += 20)
        QThread::msleep(20);
}
#endif

#ifdef TOLVANE_FUZZ_INLINE_COMMANDS
// The fuzz build runs the command on the caller's thread: a thread per input would take most of
// a fuzz run, and which of two threads got on first would steer the fuzzer's coverage.
ReplyText runWithinBound(kxservice::CommandWorker *, AdmittedCommand command, std::shared_ptr<Admission> admission,
                         std::chrono::milliseconds)
{
    return runToEnd(command, admission);
}
#else
ReplyText unfinished()
{
    note(RULE_LINE);
    return ReplyText(velk::kxsigner::shortReply(KXServiceController::UNFINISHED_CODE));
}

// How long an ended host's command may take to unwind once the host is gone.
constexpr std::chrono::seconds ModuleEndWait{2};

// A card or a module that never answers would leave the page waiting for ever: past the bound
// the request is answered, while the command goes on in the worker and keeps the slot, so that no
// other command reaches the card before it ends.
ReplyText runWithinBound(kxservice::CommandWorker *worker, AdmittedCommand command,
                         std::shared_ptr<Admission> admission, std::chrono::milliseconds bound)
{
    std::future<ReplyText> reply = worker->hand(
        [command = std::move(command), admission = std::move(admission)]() mutable { return runToEnd(command, admission); });
    if (reply.wait_for(bound) == std::future_status::ready)
        return reply.get();
    // A module's host that holds the command is ended; the command then ends with the host's
    // failure, and the slot is free for the next request.
    const std::vector<std::string> ended = velk::kxsigner::modulehost::endBusyHosts();
    if (!ended.empty() &&
        reply.wait_for(velk::kxsigner::modulehost::END_GRACE + ModuleEndWait) == std::future_status::ready) {
        note("Command unfinished after " + std::to_string(bound.count()) + " ms: answered, the host of module \"" +
             velk::logging::loggableText(ended.front()) + "\" was ended and the slot is free");
        const SlotHolder holder = slotHolder();
        ENDED_RECORD = velk::platform::writeUnfinishedCommand({::getpid(), qint64(holder.since),
                                                               QString::fromStdString(holder.action),
                                                               QString::fromStdString(holder.library), true});
        return unfinished();
    }
    note("Command unfinished after " + std::to_string(bound.count()) +
         " ms: answered, it goes on and keeps the slot");
    // Told to the tray manager: only ending the service ends such a command.
    {
        const std::lock_guard<std::mutex> guard(HOLDER_LOCK);
        if (!HOLDER.ended)
            HOLDER.recorded = velk::platform::writeUnfinishedCommand({::getpid(), qint64(HOLDER.since),
                                                                      QString::fromStdString(HOLDER.action),
                                                                      QString::fromStdString(HOLDER.library)});
    }
    return unfinished();
}
#endif

} // namespace

std::atomic<std::int64_t> KXServiceController::TURN_BOUND_MS{
    std::chrono::duration_cast<std::chrono::milliseconds>(TURN_BOUND).count()};
std::atomic<std::int64_t> KXServiceController::COMMAND_BOUND_MS{
    std::chrono::duration_cast<std::chrono::milliseconds>(COMMAND_BOUND).count()};

void KXServiceController::setTurnBound(std::chrono::milliseconds bound)
{
    TURN_BOUND_MS = std::max<std::int64_t>(0, bound.count());
}

std::chrono::milliseconds KXServiceController::turnBound()
{
    return std::chrono::milliseconds(TURN_BOUND_MS.load());
}

#ifdef TOLVANE_TEST_SEAMS
std::function<void()> KXServiceController::DECODE_HOLD;

void KXServiceController::setDecodeHold(std::function<void()> hold)
{
    DECODE_HOLD = std::move(hold);
}

void KXServiceController::setCommandBound(std::chrono::milliseconds bound)
{
    COMMAND_BOUND_MS = bound.count();
    boundSigningReplies();
}
#endif

KXServiceController::KXServiceController(QObject *parent) : ostrelle::HttpRequestHandler(parent)
{
#ifdef TOLVANE_TEST_SEAMS
    // Test builds only: a service process whose command bound a test shortens.
    bool given = false;
    const qint64 testBound = qEnvironmentVariable("TOLVANE_TEST_COMMAND_BOUND_MS").toLongLong(&given);
    if (given && testBound > 0)
        COMMAND_BOUND_MS = testBound;
#endif
    boundSigningReplies();
#ifndef TOLVANE_FUZZ_INLINE_COMMANDS
    worker_ = std::make_unique<kxservice::CommandWorker>();
#endif
    // Told to the tray manager like a host ended at the command bound; the next command's end
    // takes the record away.
    velk::kxsigner::modulehost::onEndedWhileStarting([](const std::string &library) {
        note("The host of module \"" + velk::logging::loggableText(library) +
             "\" was ended while starting: its initialization did not return");
        const std::lock_guard<std::mutex> guard(HOLDER_LOCK);
        ENDED_RECORD = velk::platform::writeUnfinishedCommand(
            {::getpid(), qint64(std::time(nullptr)), QStringLiteral("initialize module"),
             QString::fromStdString(library), true, true});
    });
}

KXServiceController::~KXServiceController() = default;

void KXServiceController::boundSigningReplies()
{
    // Past the command bound a busy host is ended first (runWithinBound); the channel's own bound
    // is the backstop behind it.
    velk::kxsigner::modulehost::boundSigning(std::chrono::milliseconds(COMMAND_BOUND_MS.load()) +
                                             2 * velk::kxsigner::modulehost::END_GRACE + std::chrono::seconds(5));
}

QByteArray KXServiceController::processRequest(QByteArray parameters)
{
    return QByteArray::fromStdString(answerRequest(std::move(parameters)).takeText());
}

ReplyText KXServiceController::answerRequest(QByteArray parameters)
{
    // A small request is decoded before it is admitted: its copy costs next to nothing, and
    // "initialize", which reaches no card, module nor store, is answered without the slot, so that
    // a page loading beside a signing one never meets 72 for it. What cannot be read, or names no
    // command, is answered on this thread too: it would hold the slot for nothing.
    std::optional<Decoded> early;
    if (parameters.size() <= EARLY_DECODE_LIMIT) {
        early = decodeParameters(&parameters);
        if (!early->request) {
            note(early->unusable);
            return finished(ReplyText(velk::kxsigner::shortReply(12)));
        }
        if (early->action == QLatin1String(SLOT_FREE_ACTION) ||
            !velk::kxsigner::findCommandAction(early->action.toStdString()))
            return finished(velk::kxsigner::dispatchCommandPieces(std::move(*early->request),
                                                                  velk::kxsigner::serviceDispatchStyle()));
    }
    // One request at a time is decoded, and the one whose command runs keeps the slot: requests
    // arriving together would otherwise hold a decoded copy each, though only one of them can run.
    // The others wait their turn, holding nothing but their text.
    const kxservice::SlotTurn::Entry turn = takeTurn(turnBound());
    if (turn.outcome != kxservice::SlotTurn::Outcome::Taken)
        return busy(turn);
    auto admission = std::make_shared<Admission>();
    holdSlot({early ? holderValue(early->action) : BEING_DECODED,
              early ? holderValue(early->request->object.value(QStringLiteral("library"))) : std::string(),
              std::time(nullptr), false, false});
#ifdef TOLVANE_TEST_SEAMS
    if (DECODE_HOLD)
        DECODE_HOLD();
    holdWhileTestFileExists();
#endif
    Decoded decoded = early ? std::move(*early) : decodeParameters(&parameters);
    AdmittedCommand command;
    if (!decoded.request) {
        note(decoded.unusable);
        command = [] { return finished(ReplyText(velk::kxsigner::shortReply(12))); };
        return runToEnd(command, admission);
    }
    if (!early)
        holdSlot({holderValue(decoded.action),
                  holderValue(decoded.request->object.value(QStringLiteral("library"))), slotHolder().since, false,
                  false});
    // The command holds the only copy, so that it can let a large value go once read. Its records
    // up to its start are written together, before it reaches a card or token.
    command = [request = std::move(*decoded.request)]() mutable {
        const velk::logging::HeldRecords held;
        return finished(
            velk::kxsigner::dispatchCommandPieces(std::move(request), velk::kxsigner::serviceDispatchStyle()));
    };
    velk::logging::releaseHeldRecords();
    return runWithinBound(worker_.get(), std::move(command), std::move(admission),
                          std::chrono::milliseconds(COMMAND_BOUND_MS.load()));
}

KXServiceController::Decoded KXServiceController::decodeParameters(QByteArray *parameters)
{
    Decoded decoded;
    QJsonParseError parseError{};
    std::size_t decodedSize = 0;
    velk::kxsigner::CommandRequest request = parseParameters(parameters, &parseError, &decodedSize);
    if (parseError.error != QJsonParseError::NoError) {
        decoded.unusable = unreadableNote(parseError, decodedSize);
        return decoded;
    }
    decoded.action = request.object.value(QStringLiteral("action")).toString();
    decoded.request = std::move(request);
    return decoded;
}

void KXServiceController::service(ostrelle::HttpRequest &request, ostrelle::HttpResponse &response)
{
    const QByteArray callback = request.getParameter("callback");
    // Handed over whole, so that the command's decode holds the only reference to it.
    QByteArray parameters = request.takeParameter("parameters");
    // The request's records go out together, before its reply (or before its command, which
    // writes its own as it goes).
    const velk::logging::HeldRecords held;
    note("Callback: " + velk::logging::loggableText(callback));
    note("User URL: " + velk::logging::loggableText(request.getHeader("Referer")));

    // A CORS preflight comes before the request it clears, with the same query, and a HEAD asks
    // only for headers: neither runs a command, each gets what a request without fields gets.
    const bool runsNoCommand = request.getMethod() == "OPTIONS" || request.getMethod() == "HEAD";
    if (runsNoCommand || (callback.isEmpty() && parameters.isEmpty())) {
        velk::logging::releaseHeldRecords();
        response.setHeader("Content-Type", "text/html; charset=utf-8");
        response.write(kxservice::statusPage(), true);
        return;
    }
    response.setHeader("Content-Type", "application/javascript; charset=utf-8");
    if (!callback.isEmpty() && !kxservice::acceptableCallback(callback)) {
        // Written back, such a callback would run as the page's own script: no command runs and
        // none of its bytes is answered.
        velk::logging::releaseHeldRecords();
        response.write("(" + QByteArray::fromStdString(velk::kxsigner::shortReply(12)) + ")", true);
        return;
    }
    response.write(callback + "(", false);
    // A signed document goes out as its Base64 is made, never whole in memory.
    const ReplyText reply = answerRequest(std::move(parameters));
    velk::logging::releaseHeldRecords();
    response.writePieces(qint64(reply.size()), [&reply](const ostrelle::HttpResponse::PieceWriter &piece) {
        return reply.writeTo(piece);
    });
    response.write(")", true);
}
