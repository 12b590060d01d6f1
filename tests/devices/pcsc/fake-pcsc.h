#pragma once

// This test program's own SCard* functions take the place of pcsc-lite's: each answers from a
// script, so the library meets answers that no well-behaved card, reader or service gives
// (lengths beyond the buffers, failures half-way, odd protocols), and every handle handed out
// is counted so that a leak shows.

#include <string>
#include <vector>

#include <QByteArray>

#include <winscard.h>

namespace tolvane::test {

struct FakeAnswer {
    QByteArray bytes;        // what the call writes into the caller's buffer (up to its size)
    LONG result = SCARD_S_SUCCESS;
    long reportedLength = -1;  // the length the call reports; -1: the size of `bytes`
};

class FakePcsc {
public:
    FakePcsc();   // clears every script and record
    ~FakePcsc();

    // SCardTransmit answers, in order; with none left the card answers 6F00.
    static void transmit(const FakeAnswer &answer);
    static void transmitHex(const std::string &hex);
    static std::vector<std::string> sentCommands();  // upper-case hexadecimal

    // The next SCardControl answer (feature list).
    static void control(const FakeAnswer &answer);

    // The next SCardStatus answer: reader name and ATR.
    static void status(const FakeAnswer &name, const FakeAnswer &atr);

    static SCARDHANDLE card() { return 0x5EED; }

    // Context and reader list. The list is the raw multi-string; reportedLength as in FakeAnswer.
    static void establishResult(LONG result);
    static void releaseResult(LONG result);
    static void readerList(const FakeAnswer &lengthQuery, const FakeAnswer &names);
    // Every SCardConnect answers this result and protocol; a thrown code when throwCode != 0.
    static void connectAnswer(LONG result, DWORD protocol, int throwCode = 0);

    struct Counts {
        int established = 0;
        int released = 0;
        int connected = 0;
        int disconnected = 0;
    };
    static Counts counts();
};

QByteArray fromHex(const std::string &hex);
std::string toHex(const QByteArray &bytes);

} // namespace tolvane::test
