// The dispatcher shared by the native-messaging host and the signing service.

#include <exception>
#include <utility>

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "kxsigner-dispatch.h"
#include "kxsigner-request-keys.h"
#include "kxsigner-certificate-item.h"
#include "kxsigner-reply.h"
#include "velk-log-values.h"
#include "velk-logging.h"

namespace velk::kxsigner {

namespace {

// Takes a request from its action name to a reply. dispatch copies the action and the ids, then,
// inside guarded, logs the action, finds its table entry, checks the keys and runs the handler;
// guarded turns whatever is thrown on that path into an error reply. The copies must be made
// first, because the handler takes the request over. The two public functions differ in whether
// the reply is joined into one text or left in pieces, and the callers' differences sit in
// DispatchStyle.
const std::string kRuleLine(131, '-');

// A missing key or a value that is no string reads as empty, and as no entry has an empty name,
// such an action ends as undefined.
std::string textOf(const QJsonObject &request, const char *key)
{
    return request.value(QLatin1String(key)).toString().toStdString();
}

// The error reply, or the short form should even the nonce fail.
std::string errorReplyOrShort(const std::string &code, const QString &jobUUID, const QString &transactionUUID)
{
    try {
        return errorReply(code, jobUUID, transactionUUID);
    } catch (...) {
        // The nonce needs the random source, which can fail; this form needs none. The code is put
        // in unescaped, which holds because the callers pass only numbers made by std::to_string.
        return "[{\"responseCode\":\"" + code + "\"}]";
    }
}

} // namespace

const std::array<CommandAction, 15> &commandActions()
{
    using namespace request;
    // Built once and kept for the life of the program, so pointers to entries stay valid. Entries
    // without a fourth value have a null pieced. The array's size must match the rows: one row
    // fewer would leave an entry with a null name, which the comparison in findCommandAction
    // cannot take.
    static const std::array<CommandAction, 15> actions{{
        {"initialize", &initializeAsJSON, INITIALIZE},
        {"listCardTypeAndSlots", &listCardTypeAndSlotsAsJSON, LIST_CARD_SLOTS},
        {"listSignerCertificatesAsJSON", &listSignerCertificatesAsJSON, LIST_CERTIFICATES},
        {"signPKCS1Padding1.5", &signPKCS1AsJSON, SIGN_PKCS1},
        {"signCAdES_BES", &signCadesBesAsJSON, SIGN_CADES, &signCadesBesPieces},
        {"signCAdES_BES_Digest", &signCadesBesWithDigestAsJSON, SIGN_CADES_DIGEST, &signCadesBesWithDigestPieces},
        {"signXaDES_BES_Enveloping", &signXadesBesEnvelopingAsJSON, SIGN_XADES_ENVELOPING, &signXadesBesEnvelopingPieces},
        {"signXaDES_BES_Enveloped", &signXadesBesEnvelopedAsJSON, SIGN_XADES_ENVELOPED, &signXadesBesEnvelopedPieces},
        {"listTCKKReaders", &listTCKKReadersAsJSON, LIST_TCKK_READERS},
        {"retrieveTCKKCertificate", &retrieveTCKKCertificateFromReaderAsJSON, RETRIEVE_TCKK_CERTIFICATE},
        {"sign_with_TCKK_Certificate", &signWithTCKKCertificateAsJSON, SIGN_TCKK},
        {"sign_RSA_with_TCKK_Certificate", &signWithTCKKCertificateAsJSON, SIGN_TCKK},
        {"signRSA_PSS", &signWithTCKKCertificateAsJSON, SIGN_TCKK},
        {"signRSA_PSS_WithTCKKCertificate", &signWithTCKKCertificateAsJSON, SIGN_TCKK},
        {"monitorSmartCardActivity", &monitorCardEventsAsJSON, MONITOR_CARD_EVENTS},
    }};
    return actions;
}

const CommandAction *findCommandAction(const std::string &action)
{
    for (const CommandAction &entry : commandActions()) {
        if (action == entry.name)
            return &entry;
    }
    return nullptr;
}

#ifdef TOLVANE_TEST_SEAMS
CommandHandler findCommandHandler(const std::string &action)
{
    const CommandAction *entry = findCommandAction(action);
    return entry ? entry->handler : nullptr;
}
#endif

const DispatchStyle &hostDispatchStyle()
{
    // An action outside the table gets 43 here as a full reply with nonce and ids, which keeps it
    // apart from the 12 given for unexpected exceptions.
    static const DispatchStyle style{"TolvaneBEs : ", codes::ERROR_UNDEFINED_ACTION, false, false};
    return style;
}

const DispatchStyle &serviceDispatchStyle()
{
    // Here an undefined action and an unexpected exception share code 12; the exception's reply
    // still carries the nonce and the transaction, the undefined action's does not.
    static const DispatchStyle style{"KX Service: ", codes::ERROR_UNDEFINED_SIGNER_EXCEPTION, true, true};
    return style;
}

std::string errorReply(const std::string &code, const QString &jobUUID, const QString &transactionUUID)
{
    return ReplyObject()
        .pair("responseCode", code)
        .nonce()
        .jobUUID(jobUUID)
        .transactionUUID(transactionUUID)
        .reply();
}

std::string errorReply(long long code, const QString &jobUUID, const QString &transactionUUID)
{
    return errorReply(std::to_string(code), jobUUID, transactionUUID);
}

std::string shortReply(int code)
{
    return ReplyObject().compactPair("responseCode", std::to_string(code)).reply();
}

namespace {

// What an error reply names of the request, read before the command takes the request.
struct RequestIds {
    // Holds its own strings, so they remain usable after the request has been moved into a
    // handler. Values that are not strings read as empty.
    explicit RequestIds(const QJsonObject &request)
        : transactionUUID(request.value(QLatin1String("transactionUUID")).toString()),
          jobUUID(request.value(QLatin1String("jobUUID")).toString())
    {
    }

    QString transactionUUID;
    QString jobUUID;
};

// Runs the work and turns whatever it throws into an error reply.
template <typename Work>
ReplyText guarded(Work &&work, const RequestIds &ids, const DispatchStyle &style)
{
    const QString &transactionUUID = ids.transactionUUID;
    const QString &jobUUID = ids.jobUUID;
    const char *prefix = style.logPrefix;
    // Catch clauses match the thrown type without converting numbers: a thrown int 27 is answered
    // "27", while a thrown long falls to the last clause and is answered 12. Only the work itself
    // is covered; bytes the reply still holds are encoded later, outside this block.
    try {
        return work();
    } catch (int code) {
        LOG(ERROR) << prefix << "Exception caught - Error code: " << code;
        return errorReplyOrShort(std::to_string(code), jobUUID, transactionUUID);
    } catch (unsigned long code) {
        LOG(ERROR) << prefix << "Exception caught - Error code: " << code;
        return errorReplyOrShort(std::to_string(code), jobUUID, transactionUUID);
    } catch (const char *text) {
        // Text exceptions have no code of their own, so after logging they go on to the shared
        // return below. A null pointer is logged as an empty text.
        LOG(ERROR) << prefix
                   << (style.numberedExceptionRecords ? "Exception caught - Error code (2): "
                                                      : "Exception caught - Error code: ")
                   << (text ? text : "");
    } catch (const std::exception &e) {
        LOG(ERROR) << prefix
                   << (style.numberedExceptionRecords ? "Exception caught - Error code (3): "
                                                      : "Exception caught - Error code: ")
                   << e.what();
    } catch (...) {
        LOG(ERROR) << prefix << "Exception caught - Undefined";
    }
    return errorReplyOrShort(std::to_string(codes::ERROR_UNDEFINED_SIGNER_EXCEPTION), jobUUID, transactionUUID);
}

// The answer to a value the key table refuses, in the form the command answers it.
std::string refusalReply(const request::RequestKey &row, const RequestIds &ids)
{
    // The two special forms have their code built in and ignore the row's; only the general form
    // answers with row.code.
    switch (row.reply) {
    case request::RefusalReply::InvalidSlot:
        return detail::invalidSlotReply(ids.jobUUID, ids.transactionUUID);
    case request::RefusalReply::InvalidDuration:
        return detail::invalidDurationReply(ids.jobUUID, ids.transactionUUID);
    case request::RefusalReply::Error:
        break;
    }
    return errorReply(row.code, ids.jobUUID, ids.transactionUUID);
}

} // namespace

#ifdef TOLVANE_TEST_SEAMS
std::string runCommandHandler(CommandHandler handler, CommandRequest request, const DispatchStyle &style)
{
    // Must come before the handler call, which empties the request.
    const RequestIds ids(request.object);
    return guarded([&] { return ReplyText(handler(std::move(request))); }, ids, style).takeText();
}
#endif

namespace {

ReplyText dispatch(CommandRequest request, const DispatchStyle &style, bool pieces)
{
    // The lambda below refers to both copies, also after the request is gone, and guarded needs
    // the ids for its error replies, so they are read outside it.
    const std::string action = textOf(request.object, "action");
    const RequestIds ids(request.object);
    return guarded(
        [&]() -> ReplyText {
            // Written without the logger's locks: "initialize" runs on many threads at once.
            velk::logging::record(el::Level::Info,
                                  std::string(style.logPrefix) + "Action : " + velk::logging::loggableText(action));
            velk::logging::record(el::Level::Info, style.logPrefix + kRuleLine);
            if (const CommandAction *command = findCommandAction(action)) {
                // Every value is refused or read as sent before the handler reaches a card or token.
                const request::KeyRefusal refused = request::checkRequestKeys(command->keys, request);
                // A null row means nothing was refused. Otherwise the reply is returned at once
                // and the handler is not called.
                if (refused.row) {
                    LOG(ERROR) << style.logPrefix << "The request's \"" << refused.row->key << "\" is refused: it "
                               << refused.reason;
                    return refusalReply(*refused.row, ids);
                }
                // "initialize" reaches no card, module nor store; any other command's records
                // so far are written before it does.
                if (command->keys != request::INITIALIZE)
                    velk::logging::releaseHeldRecords();
                // Both are needed: a caller that can write pieces and an action that makes them.
                // "signCAdES_BES" then goes to signCadesBesPieces, while "signPKCS1Padding1.5" has
                // no such handler and takes the line below.
                if (pieces && command->pieced)
                    return command->pieced(std::move(request));
                // The finished string becomes a ReplyText made whole, so both kinds of handler
                // return the same type.
                return command->handler(std::move(request));
            }
            // Reached only when no entry matched, so neither the key check nor the release of held
            // records has run.
            LOG(ERROR) << style.logPrefix << "Undefined action: " << velk::logging::loggableText(action);
            if (style.shortUndefinedActionReply)
                return shortReply(style.undefinedActionCode);
            return errorReply(style.undefinedActionCode, ids.jobUUID, ids.transactionUUID);
        },
        ids, style);
}

} // namespace

std::string dispatchCommand(CommandRequest request, const DispatchStyle &style)
{
    // With pieces off the plain handler is chosen, and takeText then hands its text on as one
    // string.
    return dispatch(std::move(request), style, false).takeText();
}

ReplyText dispatchCommandPieces(CommandRequest request, const DispatchStyle &style)
{
    return dispatch(std::move(request), style, true);
}

} // namespace velk::kxsigner
