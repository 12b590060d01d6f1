#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#ifdef TOLVANE_TEST_SEAMS
#include <functional>
#endif

#include <QByteArray>
#include <QObject>

#include "httprequesthandler.h"
#include "kxsigner-reply.h"
#include "kxsigner-request-text.h"

namespace kxservice {
class CommandWorker;
}

// The service's request handler: the JSONP front controller (service) and the command
// dispatcher behind it (processRequest), which admits one request at a time in the process to its
// decode and its command.
class KXServiceController : public ostrelle::HttpRequestHandler {
    Q_OBJECT
public:
    explicit KXServiceController(QObject *parent = nullptr);
    ~KXServiceController() override;

    // Answers "callback(reply)" when either field is given, else the status page; a callback that
    // is not a plain name path gets "([{"responseCode":"12"}])" and runs no command. OPTIONS and
    // HEAD get the status page whatever they carry.
    void service(ostrelle::HttpRequest &request, ostrelle::HttpResponse &response) override;

    // The reply of one request's "parameters" (Base64 of the JSON request): always a JSON array
    // text. One request at a time holds the slot for its decode and its command; one that finds
    // it held waits its turn in arrival order, and is answered [{"responseCode":"72"}] when the
    // slot is still held after turnBound() or when MOST_WAITING wait already (then nothing of a
    // request larger than EARLY_DECODE_LIMIT is decoded). A text no larger than that is read
    // first: "initialize", which reaches no card, module nor store, an unreadable text and an
    // unknown action ([{"responseCode":"12"}]) are answered without the slot, never 72. When the
    // slot is freed after 72s, one record tells how many there were. A command still running after
    // COMMAND_BOUND is answered [{"responseCode":"74"}] and goes on, keeping the slot until it
    // ends. Commands run on one worker thread; "initialize" and the decode run on the caller's.
    // The text is decoded in its own bytes: a caller that hands over its only reference spares a
    // copy of it.
    QByteArray processRequest(QByteArray parameters);
    // The same reply as pieces, written out as its large values are encoded.
    velk::kxsigner::ReplyText answerRequest(QByteArray parameters);

    // The longest a request waits for its command; pages wait a little longer than this.
    static constexpr std::chrono::seconds COMMAND_BOUND{120};
    static constexpr int UNFINISHED_CODE = 74;
    // How long a request waits its turn for the slot (the listener's setting "slotTurnWait").
    static constexpr std::chrono::milliseconds TURN_BOUND{2000};
    static void setTurnBound(std::chrono::milliseconds bound);
    static std::chrono::milliseconds turnBound();
    // The most requests waiting their turn at once; one more is answered 72 at once.
    static constexpr std::size_t MOST_WAITING = 8;

#ifdef TOLVANE_TEST_SEAMS
    // Test builds only: runs in the request's thread once it is admitted to the slot, before the
    // decode of a text larger than EARLY_DECODE_LIMIT (an empty function: none). Set while no
    // request is in.
    static void setDecodeHold(std::function<void()> hold);
    // Test builds only: a shorter bound than COMMAND_BOUND.
    static void setCommandBound(std::chrono::milliseconds bound);
#endif

    // The one command answered without the slot, and the largest "parameters" text decoded
    // before the slot is taken (to learn whether it names that command).
    static constexpr const char *SLOT_FREE_ACTION = "initialize";
    static constexpr int EARLY_DECODE_LIMIT = 16 * 1024;

private:
    // A "parameters" text decoded: its request and action, or the record of why it is unusable.
    struct Decoded {
        std::optional<velk::kxsigner::CommandRequest> request;
        QString action;
        std::string unusable;
    };
    static Decoded decodeParameters(QByteArray *parameters);
    // A signature's reply from a module's host waits at most a little past the command bound.
    static void boundSigningReplies();

    // Runs the admitted requests' commands (none in the fuzz build). The slot is the process's:
    // the service has one controller, so one worker.
    std::unique_ptr<kxservice::CommandWorker> worker_;

    static std::atomic<std::int64_t> COMMAND_BOUND_MS;
    static std::atomic<std::int64_t> TURN_BOUND_MS;
#ifdef TOLVANE_TEST_SEAMS
    static std::function<void()> DECODE_HOLD;
#endif
};
