/*
 * Runs two operations on the card at a slot: asking whether it is personalized, and storing a
 * certificate on it. Both go through runAfterSelectingMasterFile, which opens a session, selects
 * the MF and then runs the operation's own step. A local `pending` in each operation records the
 * result of the last step reached, and the catch blocks use it to choose the code to return.
 * Results travel as long through the session and are cast to unsigned long on the way out.
 */
#include "velk-akis-personalisation.h"

#include <exception>
#include <string>

#include <easylogging++.h>

#include "velk-akis-writer.h"
#include "velk-apdu-akis-command.h"
#include "velk-apdu.h"
#include "velk-pcsc.h"
#include "velk-pkcs15.h"

namespace velk::kxsigner::pcsc {

namespace apdu = velk::tolvane::apdu;

namespace {

// The PIN's byte count is sent as a single Lc byte, which can hold 255 at most.
constexpr std::size_t MAX_PIN_LENGTH = 255;

CardSessionOptions atSlotWording()
{
    CardSessionOptions options;
    options.wording = SessionWording::AtSlot;
    return options;
}

// SELECT MF with its log lines: 0, or its result after "Cannot select MF".
long selectMasterFile(const CardConnection &connection)
{
    const int selected = apdu::apdu_SelectMF(connection.card, connection.sendPci);
    if (selected != 0) {
        LOG(ERROR) << "PCSC: " << "Cannot select MF" << selected;
        return selected;
    }
    LOG(INFO) << "PCSC: " << "SelectMF successful";
    return 0;
}

// A session at the slot that selects the MF, then runs `step` on the card. *pending holds the
// result of the step reached: the selection's failure, else what `step` gave.
template <class Step>
long runAfterSelectingMasterFile(int slot, long *pending, Step step)
{
    // `pending` belongs to the caller, so its value survives when an exception unwinds the
    // session. If `step` throws, its assignment never happens and *pending keeps the 0 of the
    // successful selection.
    return runCardSession(
        slot,
        [&](const CardConnection &connection) -> long {
            *pending = selectMasterFile(connection);
            // `step` must not run on a card whose MF was not selected, so the selection's result
            // becomes the session's result here.
            if (*pending != 0)
                return *pending;
            *pending = step(connection);
            return *pending;
        },
        atSlotWording());
}

// The query's own wording for an exception; `pending` when not 0, else 12.
long queryResultAfterException(long pending)
{
    // The bare throw rethrows the exception being handled, so this function may be called only
    // from inside a catch block; with no exception in flight it would end the program.
    try {
        throw;
    } catch (int code) {
        const std::string text = apdu::pcscErrorText(code);
        LOG(ERROR) << "PCSC: " << "Checking if smartcard is personalized failed with code " << code << " - " << text;
    } catch (long code) {
        const std::string text = apdu::pcscErrorText(code);
        LOG(ERROR) << "PCSC: " << "Checking if smartcard is personalized failed with code " << code << " - " << text;
    } catch (const char *text) {
        // A null pointer can be thrown as a const char *, and streaming it is undefined for
        // standard streams, so empty text takes its place.
        LOG(ERROR) << "PCSC: " << "Checking if smartcard is personalized failed due to " << (text ? text : "");
    } catch (...) {
        LOG(ERROR) << "PCSC: " << "Checking if smartcard is personalized due to an undefined error";
    }
    // If the selection gave 5 before the exception, 5 is returned; if the query itself threw,
    // `pending` is still 0 and 12 is returned.
    return pending != 0 ? pending : ERROR_UNDEFINED_SIGNER_EXCEPTION;
}

} // namespace

unsigned long checkIfSmartCardIsPersonalized(int slot, QByteArray *cardSerial, QByteArray *ckaId)
{
    LOG(INFO) << "PCSC: " << "Checking if the smartcard is already personalized";
    LOG(INFO) << "PCSC: " << "Listing smartcards defined on the system";
    long pending = 0;
    // Tells an answer from the card apart from a session that ended before the query returned. The
    // value alone cannot do this, because 0 is also what `pending` starts with.
    bool queried = false;
    try {
        const long result = runAfterSelectingMasterFile(slot, &pending, [&](const CardConnection &connection) {
            const auto answer = static_cast<long>(apdu::akis::apdu_CheckIfSmartcardIsPersonalized(
                connection.card, connection.sendPci, cardSerial, ckaId));
            queried = true;
            LOG(INFO) << "PCSC: " << "Smartcard is successfully personalized: " << answer;
            return answer;
        });
        // The card's answer stands even when releasing the context fails afterwards.
        return static_cast<unsigned long>(queried ? pending : result);
    } catch (...) {
        return static_cast<unsigned long>(queryResultAfterException(pending));
    }
}

unsigned long storeCertificate(int slot, const QString &pin, const QByteArray &ckaId, const QByteArray &certificate)
{
    LOG(INFO) << "PCSC: " << "Storing certificate on the smartcard";
    LOG(INFO) << "PCSC: " << "Listing smartcards defined on the system";
    long pending = 0;
    try {
        // A certificate that cannot be stored whole, or a PIN that cannot be sent, stops
        // everything before the first command.
        QByteArray entry;
        // Built here only to learn whether it can be; the bytes are dropped, and
        // apdu_StoreCertificateWithCkaId builds the entry again for writing.
        pending = static_cast<long>(apdu::akis::buildCertificateEntry(ckaId, certificate, &entry));
        // The limit applies to UTF-8 bytes, not characters: a letter outside ASCII takes two bytes
        // or more. The copy serves for counting alone and is wiped at once.
        QByteArray pinBytes = pin.toUtf8();
        const auto pinLength = static_cast<std::size_t>(pinBytes.size());
        apdu::akis::detail::wipe(&pinBytes);
        // An entry that failed to build keeps its own code, even when the PIN is too long as well.
        if (pending == 0 && pinLength > MAX_PIN_LENGTH) {
            LOG(ERROR) << "PCSC: " << "PIN longer than " << MAX_PIN_LENGTH << " bytes refused";
            pending = static_cast<long>(apdu::akis::ERROR_STORE_INVALID_PIN);
        }
        if (pending != 0) {
            LOG(ERROR) << "PCSC: " << "Store certificate on smartcard - failed due to " << pending;
            return static_cast<unsigned long>(pending);
        }

        const long result = runAfterSelectingMasterFile(slot, &pending, [&](const CardConnection &connection) {
            const auto stored = static_cast<long>(apdu::akis::apdu_StoreCertificateWithCkaId(
                connection.card, connection.sendPci, pin, ckaId, certificate));
            if (stored != 0)
                LOG(ERROR) << "PCSC: " << "Store certificate on smartcard - failed due to " << stored;
            else
                LOG(INFO) << "PCSC: " << "Store certificate on smartcard - successful";
            return stored;
        });
        // Unlike the query above, this returns the session's own result, whether or not the card
        // has already answered the store.
        return static_cast<unsigned long>(result);
    } catch (...) {
        return static_cast<unsigned long>(resultAfterException("Cannot perform Reset PIN", pending));
    }
}

} // namespace velk::kxsigner::pcsc
