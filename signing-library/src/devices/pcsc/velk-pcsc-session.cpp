/*
 * Runs caller-supplied steps against the card in one reader, chosen by its position in the reader
 * list. The context is opened first, then the card, and both are given back in reverse order
 * whether the steps return or throw. The result of the steps comes before that of the release. A
 * separate helper turns an exception caught by a caller into a log line and a result code.
 */
#include <exception>

#include <easylogging++.h>

#include "velk-pcsc-internal.h"

namespace velk::kxsigner::pcsc {

using velk::tolvane::apdu::pcscErrorText;
using velk::tolvane::apdu::PCSC_E_SHARING_VIOLATION;
using velk::tolvane::apdu::PCSC_SUCCESS;
using velk::tolvane::apdu::PCSC_W_REMOVED_CARD;

namespace {

// The slot is the reader asked for and the counter is the one being passed over, so asking for 2
// logs slotID 2 with iterator 1.
void logSkipped(const CardSessionOptions &options, const std::string &name, int slot, int counter)
{
    switch (options.wording) {
    case SessionWording::Plain:
        LOG(INFO) << "PCSC: " << "Skipping smartcard reader " << name;
        break;
    case SessionWording::SlotAndIterator:
        LOG(INFO) << "PCSC: " << "Skipping smartcard reader " << name << " slotID: " << slot << ", iterator: " << counter;
        break;
    case SessionWording::AtSlot:
        LOG(INFO) << "PCSC: " << "Skipping smartcard reader " << name << " at slot " << counter;
        break;
    }
}

void logConnecting(const CardSessionOptions &options, const std::string &name, int slot)
{
    if (options.wording == SessionWording::AtSlot)
        LOG(INFO) << "PCSC: " << "Connecting to the smart card:" << name << " at slot " << slot;
    else
        LOG(INFO) << "PCSC: " << "Connecting to the smart card:" << name;
}

// Ends the connection on every way out of the steps, a thrown exception included.
class DisconnectOnExit {
public:
    DisconnectOnExit(CardHandle *card, const std::string &name, bool logFailure)
        : card_(card), name_(name), logFailure_(logFailure) {}
    ~DisconnectOnExit()
    {
        // An exception leaving a destructor would terminate the program, so a throw from the
        // logging path is swallowed and the card is disconnected without logging.
        try {
            detail::disconnectAndLog(card_, name_, logFailure_);
        } catch (...) {
            card_->disconnect();
        }
    }
    DisconnectOnExit(const DisconnectOnExit &) = delete;
    DisconnectOnExit &operator=(const DisconnectOnExit &) = delete;

private:
    CardHandle *card_;
    // Held by reference, so the name must outlive this object.
    const std::string &name_;
    bool logFailure_;
};

long connectAndRun(SCARDCONTEXT context, const std::string &name, int slot, const CardSteps &steps,
                   const CardSessionOptions &options)
{
    SmartCard reader;
    reader.readerName = name;
    logConnecting(options, name, slot);

    CardHandle card;
    const long rv = card.connect(context, name);
    if (rv != PCSC_SUCCESS) {
        // A removed card is logged as a skip rather than an error, but it returns through the same
        // statement as the other failures.
        if (rv == PCSC_W_REMOVED_CARD)
            LOG(INFO) << "PCSC: " << "Skipping smartcard " << name;
        else if (rv == PCSC_E_SHARING_VIOLATION && options.reportSharingViolation)
            LOG(ERROR) << "PCSC: " << "Sharing violation occurred" << name;
        else
            LOG(ERROR) << "PCSC: " << "Cannot connect to smartcard " << name << " with code " << rv;
        // Unless the options ask for it, a failed connection counts as 0, and the session then
        // reports whatever the context release gave.
        return options.connectionFailureIsResult ? rv : 0;
    }

    // Declared after the card handle, so it is destroyed first and does the logged disconnect; the
    // handle's own destructor then finds nothing connected.
    DisconnectOnExit disconnect(&card, name, options.logDisconnectFailure);
    LOG(INFO) << "PCSC: " << "Connected successfully to the smart card " << name;
    const SCARD_IO_REQUEST *sendPci = detail::logActiveProtocol(card, name);
    if (!sendPci)
        return ERROR_NO_TERMINAL_FOUND;
    // The card handle is valid only while the steps run, because the guard disconnects as this
    // function returns. The outcome of that disconnect is not part of the result.
    return steps(CardConnection{card.get(), sendPci, reader});
}

} // namespace

// Slots count from 1. A slot below 1 or beyond the list matches no reader and gives
// ERROR_NO_TERMINAL_FOUND, whatever the release returned.
long runCardSession(int slot, const CardSteps &steps, const CardSessionOptions &options)
{
    PcscContext context;
    std::vector<std::string> names;
    if (const int rv = detail::openReaderList(&context, &names); rv != 0)
        return rv;

    // Released on the way out when the steps throw.
    struct ReleaseOnExit {
        PcscContext *context;
        ~ReleaseOnExit()
        {
            try {
                detail::releaseAndLog(context);
            } catch (...) {
                context->release();
            }
        }
    } releaseOnExit{&context};

    long result = 0;
    bool found = false;
    int counter = 0;
    // The loop does not stop at the match, so that readers after it are logged as skipped too.
    for (const std::string &name : names) {
        ++counter;
        if (counter != slot) {
            logSkipped(options, name, slot, counter);
            continue;
        }
        found = true;
        result = connectAndRun(context.get(), name, slot, steps, options);
    }

    // Released here rather than left to the guard, because a destructor cannot hand back the code.
    // When the guard runs afterwards, PcscContext::release finds no valid context and returns
    // success.
    const long released = detail::releaseAndLog(&context);
    if (!found)
        return ERROR_NO_TERMINAL_FOUND;
    return result != 0 ? result : released;
}

// Meant to be called inside a catch block, where it rethrows the current exception to sort it by
// type. The type affects only the log line: a non-zero pending code is returned as it is, and
// otherwise ERROR_UNDEFINED_SIGNER_EXCEPTION.
long resultAfterException(const char *action, long pending)
{
    const long result = pending != 0 ? pending : ERROR_UNDEFINED_SIGNER_EXCEPTION;
    // A bare throw with no exception in flight would terminate the program.
    if (!std::current_exception())
        return result;
    try {
        throw;
    } catch (int code) {
        const std::string text = pcscErrorText(code);
        LOG(ERROR) << "PCSC: " << action << " - PCSC failed with code " << code << " - " << text;
    } catch (long code) {
        const std::string text = pcscErrorText(code);
        LOG(ERROR) << "PCSC: " << action << " - PCSC failed with code " << code << " - " << text;
    } catch (const char *text) {
        LOG(ERROR) << "PCSC: " << action << " - PCSC failed due to " << (text ? text : "");
    } catch (...) {
        LOG(ERROR) << "PCSC: " << action << " due to an undefined error";
    }
    return result;
}

} // namespace velk::kxsigner::pcsc
