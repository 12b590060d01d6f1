/*
 * Writes a certificate and its directory entry to the card as a fixed chain of commands: select
 * the application, verify the PIN, write the certificate to file 2F 11, then write the entry to
 * file 2F 04. `ok` carries success along the chain, so the first failure stops every later
 * command. The entry is built and the PIN length checked before the first command. Because the
 * certificate goes first, a failure while writing it leaves the directory file unwritten.
 */
#include "velk-akis-writer.h"

#include <easylogging++.h>

#include "velk-apdu-akis-command.h"
#include "velk-apdu.h"

namespace velk::tolvane::apdu::akis {

using detail::bytes;
using detail::send;
using detail::sendSecret;
using detail::succeeded;
using detail::wipe;

namespace {

constexpr std::size_t MAX_PIN_LENGTH = 255;

struct Step {
    const char *header;   // Info before the exchange
    const char *success;  // Info after it
    const char *failure;  // Error when it fails
};

const Step SELECT_APPLICATION{"Select Application By AID", "Select Application By AID - Successful",
                              "Select Application By AID - Failed"};
const Step VERIFY_PIN{"Verify User PIN", "Verify User PIN - Successful", "Verify User PIN - Failed"};
const Step SELECT_DIRECTORY{"0x04 - PKCS15 - Get Certificate Info", "PKCS15 Get Certificate Info - Successful",
                            "PKCS15 Get Certificate Info - Failed"};
const Step SELECT_CERTIFICATE_FILE{"PKCS15 - Get Disc information", "PKCS15 - Get Disc information - Successful",
                                   "PKCS15 - Get Disc information - Failed"};
const Step GET_DATA{"Read Data 0x01 0x04", "PKCS15 - Get Disc information - Successful",
                    "PKCS15 - Get Disc information - Failed"};

// Sends one command that carries no secret. Success needs both the transmission's result and the
// card's response to pass succeeded(); the response is then dropped, so this suits commands whose
// returned data is not needed.
bool exchange(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const Step &step, QByteArray command)
{
    LOG(INFO) << "PCSC: " << step.header;
    ResponseAPDU apdu;
    if (!succeeded(send(card, sendPci, &apdu, std::move(command)), apdu)) {
        LOG(ERROR) << "PCSC: " << step.failure;
        return false;
    }
    LOG(INFO) << "PCSC: " << step.success;
    return true;
}

QByteArray selectFile(unsigned char high, unsigned char low)
{
    return bytes({0x00, 0xA4, 0x02, 0x00, 0x02, high, low, 0x00});
}

// VERIFY reference 81 with the PIN's UTF-8 bytes; Lc is their count. No Le.
bool verifyUserPin(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, QByteArray *pinBytes)
{
    LOG(INFO) << "PCSC: " << VERIFY_PIN.header;
    QByteArray command;
    command.reserve(5 + pinBytes->size());
    // The cast to one byte loses nothing because the caller has already refused PINs longer than
    // 255 bytes.
    command.append(bytes({0x00, 0x20, 0x00, 0x81, static_cast<unsigned char>(pinBytes->size())}));
    command.append(*pinBytes);
    // The command now holds the PIN, so the caller's copy is wiped before the exchange and not
    // after it.
    wipe(pinBytes);
    ResponseAPDU apdu;
    if (!succeeded(sendSecret(card, sendPci, &apdu, std::move(command)), apdu)) {
        LOG(ERROR) << "PCSC: " << VERIFY_PIN.failure;
        return false;
    }
    LOG(INFO) << "PCSC: " << VERIFY_PIN.success;
    return true;
}

// UPDATE BINARY in chunks from offset 0: 00 D6 offset-high offset-low Lc chunk 00.
bool writeFile(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const QByteArray &data, const char *success,
               const char *failure)
{
    // Empty data sends no command and counts as success. A failed chunk ends the loop at once, and
    // the chunks before it stay written on the card.
    for (int offset = 0; offset < data.size(); offset += CERTIFICATE_CHUNK_SIZE) {
        const QByteArray chunk = data.mid(offset, CERTIFICATE_CHUNK_SIZE);
        // The offset is split over two bytes: 300 would go out as 01 2C. The mask keeps the top
        // bit of the high byte clear, because in UPDATE BINARY that bit changes the meaning of the
        // byte from an offset to a short file identifier. This leaves 15 bits, so offsets can
        // reach 32767.
        QByteArray command = bytes({0x00, 0xD6, static_cast<unsigned char>((offset >> 8) & 0x7F),
                                    static_cast<unsigned char>(offset & 0xFF), static_cast<unsigned char>(chunk.size())});
        command.append(chunk);
        // Appended as a char on purpose: as a string literal the zero would be taken for the
        // terminator and nothing would be added.
        command.append('\0');
        ResponseAPDU apdu;
        if (!succeeded(send(card, sendPci, &apdu, std::move(command)), apdu)) {
            LOG(ERROR) << "PCSC: " << failure;
            return false;
        }
        LOG(INFO) << "PCSC: " << success;
    }
    return true;
}

} // namespace

unsigned long apdu_StoreCertificateWithCkaId(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const QString &pin,
                                             const QByteArray &ckaId, const QByteArray &certificate)
{
    // Nothing goes to the card unless both files can be written whole.
    LOG(INFO) << "PCSC: " << "Build the PKCS15 Certificate Information";
    QByteArray entry;
    if (const unsigned long built = buildCertificateEntry(ckaId, certificate, &entry); built != 0)
        return built;
    QByteArray pinBytes = pin.toUtf8();
    if (static_cast<std::size_t>(pinBytes.size()) > MAX_PIN_LENGTH) {
        wipe(&pinBytes);
        LOG(ERROR) << "PCSC: " << "PIN longer than " << MAX_PIN_LENGTH << " bytes refused";
        return ERROR_STORE_INVALID_PIN;
    }

    const QByteArray getData = bytes({0x00, 0xCA, 0x01, 0x04, 0x00});
    // The application is selected by name; 07 is the length of the seven letters that follow.
    bool ok = exchange(card, sendPci, SELECT_APPLICATION,
                       bytes({0x00, 0xA4, 0x04, 0x00, 0x07, 'P', 'K', 'C', 'S', '-', '1', '5', 0x00}));
    if (ok)
        ok = verifyUserPin(card, sendPci, &pinBytes);
    // Covers the path where selecting the application failed and verifyUserPin, which wipes the
    // bytes itself, never ran.
    wipe(&pinBytes);
    // The order matters because UPDATE BINARY gives an offset but no file: it writes to the file
    // selected last. 2F 11 is therefore selected again after GET DATA, directly before the
    // certificate is written.
    ok = ok && exchange(card, sendPci, SELECT_DIRECTORY, selectFile(0x2F, 0x04)) &&
         exchange(card, sendPci, SELECT_CERTIFICATE_FILE, selectFile(0x2F, 0x11)) &&
         exchange(card, sendPci, GET_DATA, getData) &&
         exchange(card, sendPci, SELECT_CERTIFICATE_FILE, selectFile(0x2F, 0x11));
    if (ok) {
        LOG(INFO) << "PCSC: " << "============== Write the certificate =================";
        ok = writeFile(card, sendPci, certificate, "Write Certificate Data - Successful",
                       "Write Certificate Data - Failed");
    }
    // Makes 2F 04 the current file for the entry. This is reached only when every chunk of the
    // certificate was accepted, so no entry is written for a certificate that is only partly on
    // the card.
    ok = ok && exchange(card, sendPci, SELECT_DIRECTORY, selectFile(0x2F, 0x04)) &&
         exchange(card, sendPci, GET_DATA, getData);
    if (ok) {
        LOG(INFO) << "PCSC: " << "============== Write PKCS15 Certificate Info =================";
        ok = writeFile(card, sendPci, entry, "Write PKCS15 Certificate Info - Successful",
                       "Write PKCS15 Certificate Info - Failed");
    }
    // All failed exchanges share one code; the log lines tell which step it was.
    return ok ? 0 : ERROR_STORE_EXCHANGE_FAILED;
}

} // namespace velk::tolvane::apdu::akis
