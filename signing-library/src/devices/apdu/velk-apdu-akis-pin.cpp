/*
 * Logs in with a typed PIN and sets, changes or verifies the user PIN on an AKIS card. Each
 * command that carries a typed PIN first passes a length check, then goes out through a helper
 * that wipes the command buffer after sending. The two login functions select the PKCS-15
 * application before they verify; the other functions work on whatever the card has selected at
 * that moment. Reference 81 stands for the user PIN and 82 for the security officer's.
 * verifyPinResult turns a VERIFY status word into a library code and also serves the identity-card
 * functions.
 */
#include "velk-apdu-akis.h"

#include <easylogging++.h>

#include "velk-akis-codes.h"
#include "velk-apdu-akis-command.h"

namespace velk::tolvane::apdu::akis {

using detail::bytes;
using detail::secretCommand;
using detail::send;
using detail::sendSecret;
using detail::succeeded;

namespace {

const char *const PKCS15_APPLICATION_FAILED_SO = "Login as Security Officer - Step 1 - Failed";
const char *const PKCS15_APPLICATION_FAILED_USER = "Login as Standard User - Step 1 - Failed";

// SELECT by application name (P1 = 04) with the seven letters of PKCS-15 as data, hence Lc 07.
bool selectPkcs15Application(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci)
{
    ResponseAPDU apdu;
    const LONG result = send(card, sendPci, &apdu,
                             bytes({0x00, 0xA4, 0x04, 0x00, 0x07, 'P', 'K', 'C', 'S', '-', '1', '5', 0x00}));
    return succeeded(result, apdu);
}

// secretCommand masks Lc to one byte, so without this check 260 bytes of PIN would be announced as
// 4. Callers run it before the first exchange, so a refused PIN costs no retry on the card.
bool fitsOneByteLength(std::size_t length)
{
    if (length <= MAX_COMMAND_DATA_LENGTH)
        return true;
    LOG(ERROR) << "PCSC: " << "PIN longer than " << MAX_COMMAND_DATA_LENGTH << " bytes refused";
    return false;
}

// VERIFY with a typed PIN, P2 = reference. True when the card answered 9000.
bool verifyReference(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, unsigned char reference,
                     const std::string &pin)
{
    // For the PIN 1234 and reference 81 the card receives 00 20 00 81 04 31 32 33 34, with no Le.
    // The caller must have checked the length.
    ResponseAPDU apdu;
    const LONG result =
        sendSecret(card, sendPci, &apdu, secretCommand({0x00, 0x20, 0x00, reference}, pin, std::string(), false));
    return succeeded(result, apdu);
}

} // namespace

// Expects the status word of a VERIFY. In 63Cx the last digit is the number of tries left, so 63C0
// means none remain while 63C1 to 63C3 still allow another attempt. Words not listed fall to the
// default branch, which logs them in decimal: 6982 appears as 27010.
unsigned long verifyPinResult(std::int32_t sw)
{
    switch (sw) {
    case SW_SUCCESS:
        LOG(INFO) << "PCSC: " << "Login successful";
        return RESPONSE_SUCCESSFUL;
    case 0x63C0:
        LOG(ERROR) << "PCSC: " << "PIN is locked";
        return ERROR_PIN_LOCKED;
    case 0x63C1:
    case 0x63C2:
    case 0x63C3:
        LOG(ERROR) << "PCSC: " << "Incorrect PIN";
        return ERROR_INVALID_PIN;
    case 0x6984:
        LOG(ERROR) << "PCSC: " << "Incorrect PIN";
        return ERROR_PIN_LOCKED;
    default:
        LOG(ERROR) << "PCSC: " << "Cannot login to the signer due to " << sw;
        return ERROR_CANNOT_LOGIN_TO_THE_SIGNER;
    }
}

// A failure in either step returns ERROR_CARD_EXCHANGE_FAILED; only the log line tells a refused
// selection from a refused PIN.
unsigned long apdu_LoginAsSecurityOfficer(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                          const std::string &soPin)
{
    if (!fitsOneByteLength(soPin.size()))
        return ERROR_INVALID_PIN;
    LOG(INFO) << "PCSC: " << "Login as Security Officer - Step 1";
    if (!selectPkcs15Application(card, sendPci)) {
        LOG(ERROR) << "PCSC: " << PKCS15_APPLICATION_FAILED_SO;
        return ERROR_CARD_EXCHANGE_FAILED;
    }
    LOG(INFO) << "PCSC: " << "Login as Security Officer - Step 2";
    if (!verifyReference(card, sendPci, 0x82, soPin)) {
        LOG(ERROR) << "PCSC: " << "Login as Security Officer - Step 2 - Failed";
        return ERROR_CARD_EXCHANGE_FAILED;
    }
    LOG(INFO) << "PCSC: " << "Login as Security Officer - Successful";
    return RESPONSE_SUCCESSFUL;
}

// Unlike the security officer's login, a failed second step is reported as ERROR_INVALID_PIN, so
// callers can tell it from a failed selection.
unsigned long apdu_LoginAsStandardUser(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const std::string &pin)
{
    if (!fitsOneByteLength(pin.size()))
        return ERROR_INVALID_PIN;
    LOG(INFO) << "PCSC: " << "Login as Standard User - Step 1";
    if (!selectPkcs15Application(card, sendPci)) {
        LOG(ERROR) << "PCSC: " << PKCS15_APPLICATION_FAILED_USER;
        return ERROR_CARD_EXCHANGE_FAILED;
    }
    LOG(INFO) << "PCSC: " << "Login as Standard User - Step 2";
    if (!verifyReference(card, sendPci, 0x81, pin)) {
        LOG(ERROR) << "PCSC: " << "Login as Standard User - Step 2 - Failed";
        return ERROR_INVALID_PIN;
    }
    LOG(INFO) << "PCSC: " << "Login as Standard User - Successful";
    return RESPONSE_SUCCESSFUL;
}

// RESET RETRY COUNTER with P1 = 02: the data is the new PIN alone, with neither the old PIN nor a
// reset code. The function neither selects the application nor logs in, so any rights the card
// asks for must have been gained before.
unsigned long apdu_SetPin(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const std::string &newPin)
{
    if (!fitsOneByteLength(newPin.size()))
        return ERROR_INVALID_PIN;
    ResponseAPDU apdu;
    const LONG result =
        sendSecret(card, sendPci, &apdu, secretCommand({0x00, 0x2C, 0x02, 0x81}, newPin, std::string(), true));
    if (!succeeded(result, apdu)) {
        LOG(ERROR) << "PCSC: " << "Set PIN for user - Failed";
        return ERROR_CARD_EXCHANGE_FAILED;
    }
    LOG(INFO) << "PCSC: " << "Set PIN for user - Successful";
    return RESPONSE_SUCCESSFUL;
}

unsigned long apdu_ChangePin(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const std::string &oldPin,
                             const std::string &newPin)
{
    // Both PINs share one data field, so their sum must fit, not each one alone.
    if (!fitsOneByteLength(oldPin.size() + newPin.size()))
        return ERROR_INVALID_PIN;
    ResponseAPDU apdu;
    // CHANGE REFERENCE DATA takes the old PIN directly followed by the new one, without a
    // separator, so the order of the two arguments matters. PINs of 6 and 8 bytes give Lc 0E.
    const LONG result =
        sendSecret(card, sendPci, &apdu, secretCommand({0x00, 0x24, 0x00, 0x81}, oldPin, newPin, false));
    if (!succeeded(result, apdu)) {
        LOG(ERROR) << "PCSC: " << "Change PIN for user - Failed";
        return ERROR_CARD_EXCHANGE_FAILED;
    }
    LOG(INFO) << "PCSC: " << "Change PIN for user - Successful";
    return RESPONSE_SUCCESSFUL;
}

unsigned long apdu_VerifyPIN(const velk::kxsigner::pcsc::SmartCard &reader, SCARDHANDLE card,
                             const SCARD_IO_REQUEST *sendPci, const std::string &pin, const bool &isTCKK)
{
    (void)isTCKK;  // the identity card takes the same command
    ResponseAPDU apdu;
    // True only means that the PIN was not refused for its length. The card's verdict lies in the
    // status word, which verifyPinResult judges below.
    if (!detail::verifyPin(reader, card, sendPci, 0x81, pin, false, &apdu))
        return ERROR_INVALID_PIN;
    LOG(INFO) << "PCSC: " << "Verify PIN APDU SW: " << apdu.sw;
    return verifyPinResult(apdu.sw);
}

} // namespace velk::tolvane::apdu::akis
