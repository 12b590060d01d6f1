#pragma once

// Steps shared by the reader listings and the card session.

#include <functional>
#include <string>
#include <vector>

#include "velk-pcsc.h"

namespace velk::kxsigner::pcsc::detail {

// Establishes the context and reads the reader list, with their log lines.
// 0, or 2 (ERROR_CANNOT_INITIALIZE_SIGNER) after logging the PC/SC text.
int openReaderList(PcscContext *context, std::vector<std::string> *names);

// A listing of the smart cards: opens the context and the reader list, hands each reader with its
// number (from 1) to `visit`, logs how many records `out` then holds and releases the context.
// 0, openReaderList's failure, or after a throw resultAfterException's answer; *released gets
// what releasing the context gave.
int listReaders(const std::function<void(SCARDCONTEXT, const std::string &, int)> &visit,
                const std::vector<SmartCard> &out, long *released);

// Logs the active protocol; returns the send PCI, nullptr (after the Error line) for neither T=0 nor T=1.
const SCARD_IO_REQUEST *logActiveProtocol(const CardHandle &card, const std::string &readerName);

// Disconnects leaving the card; logs success, and a failure when asked to.
long disconnectAndLog(CardHandle *card, const std::string &readerName, bool logFailure);

// Releases the context; logs success.
long releaseAndLog(PcscContext *context);

// Reader names are UTF-8; bytes that are not valid UTF-8 are read as Latin-1.
std::string readerNameAsUtf8(const std::string &name);

// The card's status: reader name (buffer of nameBufferSize bytes) and ATR (at most 33 bytes).
// Returns the pcscResult; on failure both outputs are left as they were.
long cardStatus(const CardHandle &card, std::size_t nameBufferSize, std::string *readerName, std::string *atrHex);

} // namespace velk::kxsigner::pcsc::detail
