/*
 * Holds the steps that reader operations share: opening the context with its reader list, walking
 * the readers, picking the protocol header, closing handles with log lines, and reading a card's
 * name and ATR. listReaders joins the opening, the walk and the release around a callback that
 * does the work for each reader. PC/SC failures while opening become code 2, whereas the closing
 * helpers and cardStatus hand back the PC/SC code itself.
 */
#include "velk-pcsc-internal.h"

#include <algorithm>
#include <cstring>

#include <QString>
#include <QTextCodec>

#include <easylogging++.h>

namespace velk::kxsigner::pcsc::detail {

using velk::tolvane::apdu::pcscErrorText;
using velk::tolvane::apdu::pcscResult;
using velk::tolvane::apdu::PCSC_SUCCESS;

// On 0 the caller holds an established context and must release it; the name list may still be
// empty, since having no readers is not a failure.
int openReaderList(PcscContext *context, std::vector<std::string> *names)
{
    LOG(INFO) << "PCSC: " << "Performing SCardEstablishContext";
    long rv = context->establish();
    if (rv != PCSC_SUCCESS) {
        const std::string text = pcscErrorText(rv);
        LOG(ERROR) << "PCSC: " << text;
        return ERROR_CANNOT_INITIALIZE_SIGNER;
    }
    LOG(INFO) << "PCSC: " << "Performing SCardListReaders";
    rv = listReaderNames(context->get(), names);
    if (rv != PCSC_SUCCESS) {
        const std::string text = pcscErrorText(rv);
        LOG(ERROR) << "PCSC: " << text;
        // Released here because the context belongs to the caller and would otherwise stay open
        // until that object goes. The listing error is what counts, so the result of the release
        // is dropped.
        context->release();
        return ERROR_CANNOT_INITIALIZE_SIGNER;
    }
    return 0;
}

// `out` is read only for the count logged after the walk, so `visit` has to fill that same vector.
// *released is written only when the walk completes; on 2 or 12 it keeps the caller's value.
int listReaders(const std::function<void(SCARDCONTEXT, const std::string &, int)> &visit,
                const std::vector<SmartCard> &out, long *released)
{
    try {
        LOG(INFO) << "PCSC: " << "Listing smartcards defined on the system";
        PcscContext context;
        std::vector<std::string> names;
        if (const int rv = openReaderList(&context, &names); rv != 0)
            return rv;

        int counter = 0;
        // The counter rises for every name, whatever `visit` does with it, so a skipped reader
        // still uses up its slot number.
        for (const std::string &name : names)
            visit(context.get(), name, ++counter);

        LOG(INFO) << "PCSC: " << "Number of Smart Cards: " << out.size();
        LOG(INFO) << "PCSC: " << "Completed listing of smartcards defined on the system";
        *released = releaseAndLog(&context);
        return 0;
    } catch (...) {
        // The context lives inside the try block, so its destructor has already released it here.
        // With nothing pending, the result is 12.
        return static_cast<int>(resultAfterException("Cannot list smartcards", 0));
    }
}

// A null result means no exchange is possible, but the card is still connected and the caller has
// to disconnect it.
const SCARD_IO_REQUEST *logActiveProtocol(const CardHandle &card, const std::string &readerName)
{
    switch (card.activeProtocol()) {
    case SCARD_PROTOCOL_T0:
        LOG(INFO) << "PCSC: " << "Active protocol T0 of smart card " << readerName;
        break;
    case SCARD_PROTOCOL_T1:
        LOG(INFO) << "PCSC: " << "Active protocol T1 of smart card " << readerName;
        break;
    default:
        LOG(ERROR) << "PCSC: " << "Active protocol unnegotiated or unknown " << readerName;
        return nullptr;
    }
    return card.sendPci();
}

// Without a connection this returns 0 and logs nothing, so cleanup code may call it
// unconditionally. The code is returned even when logFailure is false.
long disconnectAndLog(CardHandle *card, const std::string &readerName, bool logFailure)
{
    if (!card->isConnected())
        return PCSC_SUCCESS;
    const long rv = card->disconnect();
    if (rv == PCSC_SUCCESS)
        LOG(INFO) << "PCSC: " << "Disconnected from smart card " << readerName;
    else if (logFailure)
        LOG(ERROR) << "PCSC: " << "Cannot disconnect from smart card " << readerName << " due to error code " << rv;
    return rv;
}

// A failed release is not logged here; it shows only in the returned code.
long releaseAndLog(PcscContext *context)
{
    if (!context->isValid())
        return PCSC_SUCCESS;
    const long rv = context->release();
    if (rv == PCSC_SUCCESS)
        LOG(INFO) << "PCSC: " << "Released the smart card context";
    return rv;
}

std::string readerNameAsUtf8(const std::string &name)
{
    QTextCodec::ConverterState state;
    const QString decoded = QTextCodec::codecForName("UTF-8")->toUnicode(name.data(), static_cast<int>(name.size()),
                                                                          &state);
    // remainingChars catches a name that ends inside a multi-byte sequence: a final lone E9 is not
    // valid UTF-8, so the name is read as Latin-1 and that byte becomes C3 A9.
    if (state.invalidChars == 0 && state.remainingChars == 0)
        return name;
    return QString::fromLatin1(name.data(), static_cast<int>(name.size())).toUtf8().toStdString();
}

// Both output strings are left untouched on failure.
long cardStatus(const CardHandle &card, std::size_t nameBufferSize, std::string *readerName, std::string *atrHex)
{
    // The extra zero byte lies outside the length given to SCardStatus, so the name stays
    // terminated even when it fills the buffer.
    std::vector<char> name(nameBufferSize + 1, '\0');
    DWORD nameLength = static_cast<DWORD>(nameBufferSize);
    unsigned char atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof(atr);
    DWORD state = 0;
    DWORD protocol = 0;
    const long rv =
        pcscResult(SCardStatus(card.get(), name.data(), &nameLength, &state, &protocol, atr, &atrLength));
    if (rv != PCSC_SUCCESS)
        return rv;
    // Lengths are believed only within the buffers; the name stops at its NUL.
    const std::size_t nameBytes = std::min<std::size_t>(nameLength, nameBufferSize);
    *readerName = std::string(name.data(), strnlen(name.data(), nameBytes));
    *atrHex = toUpperHex(atr, std::min<std::size_t>(atrLength, sizeof(atr)));
    return rv;
}

} // namespace velk::kxsigner::pcsc::detail
