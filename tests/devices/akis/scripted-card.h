#pragma once

// A card played from a script: the test executable's own SCardTransmit takes the place of
// pcsc-lite's, records every command and answers with the next scripted response. Lets the
// command functions meet answers that no well-behaved card gives.

#include <deque>
#include <string>
#include <vector>

#include <QByteArray>

#include <winscard.h>

#include "velk-pcsc.h"

namespace tolvane::test {

class ScriptedCard {
public:
    ScriptedCard();   // clears the script and the record
    ~ScriptedCard();

    // Next answer: hexadecimal text of data and status word ("9000", "6A82", "0102039000").
    ScriptedCard &answer(const std::string &hex);
    // Next exchange fails with a PC/SC code and no bytes.
    ScriptedCard &fail(LONG code);

    // Commands sent so far, upper-case hexadecimal.
    std::vector<std::string> sent() const;
    std::size_t pending() const;

    static SCARDHANDLE handle() { return 0x5EED; }
    static const SCARD_IO_REQUEST *pci() { return SCARD_PCI_T1; }
};

// Upper-case hexadecimal of bytes, and bytes of hexadecimal text (blanks allowed).
std::string hexOf(const QByteArray &bytes);
QByteArray bytesOf(const std::string &hex);
// The hexadecimal text `count` times over.
std::string repeatHex(const std::string &hex, int count);

// The record of a reader known by its name only, as the command functions take it.
velk::kxsigner::pcsc::SmartCard readerNamed(const std::string &name);

} // namespace tolvane::test
