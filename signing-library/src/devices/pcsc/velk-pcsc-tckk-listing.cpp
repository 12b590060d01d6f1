/*
 * Lists readers for TCKK use, including those with no card in them. A reader without a card gets a
 * record holding just its name, while a card that can be reached is listed only after it passes
 * the TCKK check. On the way the reader is asked whether it can verify a PIN itself. Readers that
 * fail in other ways are logged and left out.
 */
#include <easylogging++.h>

#include "velk-pcsc-internal.h"

namespace velk::kxsigner::pcsc {

using velk::tolvane::apdu::PCSC_E_NO_SMARTCARD;
using velk::tolvane::apdu::PCSC_SUCCESS;
using velk::tolvane::apdu::PCSC_W_REMOVED_CARD;

namespace {

// The name buffer is 52 bytes; a longer name makes SCardStatus fail and the listed name stays.
constexpr std::size_t READER_NAME_BUFFER = 52;

void visitReader(SCARDCONTEXT context, const std::string &name, int counter, std::vector<SmartCard> *out)
{
    SmartCard record;
    record.readerName = name;
    LOG(INFO) << "PCSC: " << "Connecting to the smart card:" << name;
    CardHandle card;
    const long rv = card.connect(context, name);
    if (rv == PCSC_E_NO_SMARTCARD) {
        LOG(ERROR) << "PCSC: "
                   << "The operation requires a Smart Card, but no Smart Card is currently in  device " << name;
        // Listed although empty; slotId and isCardInserted keep their initial values in this
        // record.
        out->push_back(record);
        return;
    }
    if (rv == PCSC_W_REMOVED_CARD) {
        LOG(INFO) << "PCSC: " << "Skipping smartcard " << name;
        return;
    }
    if (rv != PCSC_SUCCESS) {
        LOG(ERROR) << "PCSC: " << "Cannot connect to smartcard " << name << " with code " << rv;
        return;
    }

    record.isCardInserted = true;
    LOG(INFO) << "PCSC: " << "Connected successfully to the smart card " << name;
    const SCARD_IO_REQUEST *sendPci = detail::logActiveProtocol(card, name);
    // With neither T=0 nor T=1 active there is no header to send commands with, so the reader is
    // not listed, but the card is still disconnected below.
    if (sendPci) {
        LOG(INFO) << "PCSC: " << "Performing SCardStatus";
        QByteArray features;
        // The return code can be ignored: a failed request leaves the array empty, the control
        // code becomes 0, and the reader counts as having no PIN entry.
        readerFeatures(card.get(), &features);
        const std::uint32_t verifyPinCode = verifyPinDirectControlCode(features);
        if (verifyPinCode != 0) {
            LOG(INFO) << "PCSC: " << "The reader supports PIN verification: " << verifyPinCode;
            record.providesPINReader = true;
        } else {
            LOG(INFO) << "PCSC: " << "The reader does not provide PIN reader";
        }

        detail::cardStatus(card, READER_NAME_BUFFER, &record.readerName, &record.atrHex);
        LOG(INFO) << "PCSC: " << "Current Reader Name              : " << record.readerName;
        LOG(INFO) << "PCSC: " << "Current Reader ATR Value: " << record.atrHex;
        record.slotId = counter;

        // The check comes last, so a card that fails it is dropped together with everything
        // gathered above.
        if (velk::tolvane::apdu::isTCKK(card.get(), sendPci))
            out->push_back(record);
    }
    detail::disconnectAndLog(&card, name, false);
}

} // namespace

int listTCKKReaders(std::vector<SmartCard> *out)
{
    long released = 0;
    const int rv = detail::listReaders(
        [out](SCARDCONTEXT context, const std::string &name, int counter) { visitReader(context, name, counter, out); },
        *out, &released);
    // A failed listing takes precedence; a complete one still returns a non-zero code if the
    // context could not be released, even though the records are already in the vector.
    return rv != 0 ? rv : static_cast<int>(released);
}

} // namespace velk::kxsigner::pcsc
