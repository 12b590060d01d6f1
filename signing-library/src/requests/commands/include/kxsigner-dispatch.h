#pragma once

// One door to the command handlers for both callers: the native-messaging host and the
// signing service. It picks the handler by the request's "action" and turns whatever the
// handler throws into an error reply, so callers never see an exception from a command.

#include <array>
#include <string>

#include <QJsonObject>
#include <QString>

#include "kxsigner-reply.h"
#include "kxsigner-request-text.h"

namespace velk::kxsigner {

using CommandHandler = std::string (*)(CommandRequest request);
// The same reply with large values held as bytes until it is written.
using PiecedHandler = ReplyText (*)(CommandRequest request);

struct CommandAction {
    const char *name;
    CommandHandler handler;
    unsigned keys; // the request key table's command bit (request::CommandSet)
    PiecedHandler pieced = nullptr; // where the reply can carry a signed document unencoded
};

// The fifteen action names with their handlers; names compare exactly (case-sensitive).
const std::array<CommandAction, 15> &commandActions();

// The action of a name, or nullptr when the name is none of the fifteen.
const CommandAction *findCommandAction(const std::string &action);
#ifdef TOLVANE_TEST_SEAMS
// Its handler, or nullptr (tests).
CommandHandler findCommandHandler(const std::string &action);
#endif

// What differs between the two callers: log prefix and wording, and the answer to an
// action outside the fifteen names.
struct DispatchStyle {
    const char *logPrefix;          // "TolvaneBEs : " (host), "KX Service: " (service)
    int undefinedActionCode;        // 43 (host), 12 (service)
    bool shortUndefinedActionReply; // true: [{"responseCode":"<code>"}] without nonce and ids
    bool numberedExceptionRecords;  // true: "Error code (2): " for C strings, "(3): " for std::exception
};

// The native-messaging host: code 43 as a full error reply.
const DispatchStyle &hostDispatchStyle();
// The signing service: the short reply [{"responseCode":"12"}].
const DispatchStyle &serviceDispatchStyle();

// Logs "Action : <action>" and the rule line, checks the request against the action's rows of
// the key table (a refused value is answered its code with a record naming the key and why,
// never the value), calls the action's handler with the request
// (moved: a caller that gives up its copy lets the handler release what it has read) and
// returns its reply; an undefined action (an empty one included) and anything thrown become
// error replies. Never throws (short of memory running out while writing the error reply).
std::string dispatchCommand(CommandRequest request, const DispatchStyle &style);
// The same reply as pieces (the action's pieced handler where it has one), for a caller that
// writes it out as it is encoded.
ReplyText dispatchCommandPieces(CommandRequest request, const DispatchStyle &style);

#ifdef TOLVANE_TEST_SEAMS
// The catching half of dispatchCommand, for a handler already chosen without the key table's
// check (tests): int and unsigned long become that response code, a C string, a standard
// exception or anything else 12.
std::string runCommandHandler(CommandHandler handler, CommandRequest request, const DispatchStyle &style);
#endif

// [{"responseCode": "<code>","nonce": "<fresh>","jobUUID": "<job>","transactionUUID": "<tx>"}]
// with the jobUUID pair only when it is not empty; values JSON-escaped.
std::string errorReply(const std::string &code, const QString &jobUUID, const QString &transactionUUID);
std::string errorReply(long long code, const QString &jobUUID, const QString &transactionUUID);

// [{"responseCode":"<code>"}], the service's answer to an unusable request (12) or a busy one (72).
std::string shortReply(int code);

} // namespace velk::kxsigner
