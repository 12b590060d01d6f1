/*
 * Lists the smart cards that can be used through an installed PKCS#11 driver. For each reader the
 * visitor connects, reads name and ATR, corrects the ATR, and uses it to look up library, card
 * type and driver path in the configuration. The record is kept or dropped on the result of the
 * driver check, and the card is then disconnected before the next reader is visited.
 */
#include <QFileInfo>
#include <QString>

#include <easylogging++.h>

#include "velk-commons.h"
#include "velk-pcsc-internal.h"
#include "velk-smartcard.h"

namespace velk::kxsigner::pcsc {

using velk::tolvane::apdu::PCSC_SUCCESS;

namespace {

constexpr std::size_t READER_NAME_BUFFER = 128;

// ATRs of the configuration (ALADDIN, library eTPKCS11) put in place of what some tokens report.
constexpr const char *SAFENET_ETOKEN_ATR = "3BD518008131FE7D8073C82110F4";
constexpr const char *ZEROED_ATR_REPLACEMENT = "3B7F96000080318065B0846160FB120FFD829000";

// Reads one connected card into the record; true when the reader is to be kept.
bool describeCard(const CardHandle &card, int counter, SmartCard *record)
{
    LOG(INFO) << "PCSC: " << "Performing SCardStatus";
    // Preset with the listed name because cardStatus leaves its outputs alone on failure; the
    // record then keeps that name and the ATR is empty.
    std::string statusName = record->readerName;
    std::string atr;
    detail::cardStatus(card, READER_NAME_BUFFER, &statusName, &atr);
    LOG(INFO) << "PCSC: " << "ATR              : " << atr;
    LOG(INFO) << "PCSC: " << "ATR length       : " << atr.size() / 2;

    // The correction has to come before the lookups below, since they match the configuration by
    // the exact ATR text.
    atr = fixReaderAtr(statusName, atr);
    LOG(INFO) << "PCSC: " << "Current Reader ATR Value: " << atr;
    record->atrHex = atr;
    record->readerName = detail::readerNameAsUtf8(statusName);
    record->slotId = counter;
    LOG(INFO) << "PCSC: " << record->readerName << " is connected at slot " << counter;

    velk::smartcard::findDriverForATR(record->atrHex, &record->libraryName);
    velk::smartcard::findCardTypeForATR(record->atrHex, &record->cardType);

    // Without a header for the active protocol no command can be sent, so isTCKK keeps its initial
    // value.
    if (const SCARD_IO_REQUEST *sendPci = card.sendPci())
        record->isTCKK = velk::tolvane::apdu::isTCKK(card.get(), sendPci);

    // This library is kept without a driver check, so its record carries no driver path.
    if (record->libraryName == "akisp11")
        return true;
    QString path;
    velk::smartcard::findDriverPathOfLibrary(getOperatingSystem(), record->libraryName, &path);
    record->driverPath = path.toStdString();
    record->driverPathWide = path.toStdWString();
    // An empty path means the lookup found no single driver entry. Otherwise the path must name an
    // existing file, or the card is left out of the listing.
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        LOG(ERROR) << "PCSC: " << "The driver " << record->driverPath << " is not installed";
        return false;
    }
    return true;
}

} // namespace

std::string fixReaderAtr(const std::string &readerName, const std::string &reportedAtr)
{
    // Latin-1 maps every byte to one character, so the search works on names that are not valid
    // UTF-8. This test runs first and therefore wins over the zero-run rule below.
    if (QString::fromLatin1(readerName.data(), static_cast<int>(readerName.size())).contains("SafeNet eToken")) {
        LOG(INFO) << "PCSC: " << "Fixed Reader ATR Value " << SAFENET_ETOKEN_ATR << " instead of " << reportedAtr;
        return SAFENET_ETOKEN_ATR;
    }
    // The search runs over hex digits, not bytes, so a run of zeros may begin in the middle of a
    // byte.
    if (reportedAtr.find("0000000000000") != std::string::npos) {
        LOG(INFO) << "PCSC: " << "Fixed Reader ATR Value " << ZEROED_ATR_REPLACEMENT << " instead of " << reportedAtr;
        return ZEROED_ATR_REPLACEMENT;
    }
    return reportedAtr;
}

// A reader whose card cannot be connected is passed over without a record, yet it still uses up
// its number: if reader 1 fails, the card in reader 2 keeps slotId 2. The outcome of releasing the
// context does not change the return value.
int listSmartCards(std::vector<SmartCard> *out)
{
    long released = 0;
    return detail::listReaders(
        [out](SCARDCONTEXT context, const std::string &name, int counter) {
            SmartCard record;
            record.readerName = name;
            LOG(INFO) << "PCSC: " << "Connecting to the smart card: " << name;
            CardHandle card;
            if (card.connect(context, name) != PCSC_SUCCESS)
                return;
            const bool keep = describeCard(card, counter, &record);
            // The record goes to the caller before the card is let go; a throw while appending
            // still disconnects through the handle.
            if (keep)
                out->push_back(record);
            detail::disconnectAndLog(&card, name, false);
        },
        *out, &released);
}

} // namespace velk::kxsigner::pcsc
