/*
 * Prepares the PIN verification and the signature command for AKIS cards. verifyPin also sends its
 * command, choosing between the reader's own PIN pad and the PIN typed in the program, while
 * signatureCommand only builds the bytes. Both return false, with nothing sent or built, when the
 * input is too long for one command.
 */
#include "velk-apdu-akis-command.h"

#include <easylogging++.h>

#include "velk-apdu-akis.h"

namespace velk::tolvane::apdu::akis::detail {

namespace {

bool containsText(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

// A true result means that a command was issued, not that the PIN was right: the transmission's
// result is only logged, and the card's answer is left in *apdu for the caller to judge.
bool verifyPin(const velk::kxsigner::pcsc::SmartCard &reader, SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
               unsigned char reference, const std::string &pin, bool withLe, ResponseAPDU *apdu)
{
    LONG result = 0;
    if (containsText(reader.readerName, "TRV-310") || containsText(reader.readerName, "TRV-320")) {
        LOG(INFO) << "PCSC: " << "Detected Tolvane Card Reader with PIN PAD " << reader.readerName;
        // On this path `pin` is not used; the command carries six FF filler bytes, matching its
        // length byte of 06.
        result = send(card, sendPci, apdu,
                      bytes({0x00, 0x20, 0x00, reference, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    } else {
        // Readers without a PIN pad of their own, and every PIN-pad model not named above,
        // take the PIN typed in the program.
        LOG(INFO) << "PCSC: " << "The reader does not provide PIN reader";
        if (pin.size() > MAX_COMMAND_DATA_LENGTH) {
            LOG(ERROR) << "PCSC: " << "PIN longer than " << MAX_COMMAND_DATA_LENGTH << " bytes refused";
            return false;
        }
        result =
            sendSecret(card, sendPci, apdu, secretCommand({0x00, 0x20, 0x00, reference}, pin, std::string(), withLe));
    }
    LOG(INFO) << "PCSC: " << "Verify PIN return value: " << result;
    return true;
}

bool signatureCommand(const QByteArray &data, QByteArray *command)
{
    // Has to come before the length is cast to one byte: 256 would otherwise turn into 0.
    if (static_cast<std::size_t>(data.size()) > MAX_COMMAND_DATA_LENGTH) {
        LOG(ERROR) << "PCSC: " << "Data to sign longer than " << MAX_COMMAND_DATA_LENGTH << " bytes: " << data.size();
        return false;
    }
    *command = bytes({0x00, 0x2A, 0x9E, 0x9A, static_cast<unsigned char>(data.size())});
    command->append(data);
    command->append('\0');
    return true;
}

} // namespace velk::tolvane::apdu::akis::detail
