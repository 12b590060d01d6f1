/*
 * Answers the PC/SC calls of the code under test from file-level state that the static FakePcsc
 * methods set and the C functions at the end read. SCardTransmit consumes its answers one by one,
 * whereas the other functions repeat their current answer until a test replaces it. Buffer
 * contents pass through deliver(), which keeps the bytes copied apart from the length reported.
 * Constructing a FakePcsc restores the defaults, so it has to come before any scripting;
 * afterwards sentCommands() and counts() show what the code did.
 */
#include "fake-pcsc.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace tolvane::test {

namespace {

// Guards the state below. It is not recursive, so a function holding it must not call another that
// locks it.
std::mutex scriptMutex;
std::deque<FakeAnswer> transmitScript;
std::vector<std::string> sent;
FakeAnswer controlAnswer;
FakeAnswer statusName;
FakeAnswer statusAtr;
LONG establishAnswer = SCARD_S_SUCCESS;
LONG releaseAnswer = SCARD_S_SUCCESS;
// The length query and the fetching of names have separate answers, so the two calls can
// contradict each other, as when the list grows in between.
FakeAnswer listLength;
FakeAnswer listNames;
LONG connectResult = SCARD_S_SUCCESS;
DWORD connectProtocol = SCARD_PROTOCOL_T1;
int connectThrow = 0;
FakePcsc::Counts handleCounts;

// Writes what fits, reports what the script says.
void deliver(const FakeAnswer &answer, unsigned char *buffer, DWORD capacity, DWORD *length)
{
    // The copy is bounded by both the buffer and the scripted bytes, whatever length is reported.
    // With a capacity of 258, two bytes and reportedLength 300, two bytes are written and 300 is
    // reported.
    const DWORD fits = std::min<DWORD>(capacity, static_cast<DWORD>(answer.bytes.size()));
    if (buffer && fits)
        std::memcpy(buffer, answer.bytes.constData(), fits);
    if (length)
        *length = answer.reportedLength >= 0 ? static_cast<DWORD>(answer.reportedLength)
                                             : static_cast<DWORD>(answer.bytes.size());
}

} // namespace

QByteArray fromHex(const std::string &hex)
{
    return QByteArray::fromHex(QByteArray::fromStdString(hex));
}

std::string toHex(const QByteArray &bytes)
{
    return bytes.toHex().toUpper().toStdString();
}

FakePcsc::FakePcsc()
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    transmitScript.clear();
    sent.clear();
    controlAnswer = FakeAnswer{};
    statusName = FakeAnswer{};
    statusAtr = FakeAnswer{};
    establishAnswer = SCARD_S_SUCCESS;
    releaseAnswer = SCARD_S_SUCCESS;
    // The explicit 23 is needed because the text contains zero bytes: 10 + 1 for the first name,
    // 10 + 1 for the second, and 1 for the zero that ends the list. Without it the array would
    // stop after "Reader One".
    listNames = FakeAnswer{QByteArray("Reader One\0Reader Two\0\0", 23)};
    listLength = FakeAnswer{QByteArray(), SCARD_S_SUCCESS, 23};
    connectResult = SCARD_S_SUCCESS;
    connectProtocol = SCARD_PROTOCOL_T1;
    connectThrow = 0;
    handleCounts = Counts{};
}

// Clears nothing: scripts and counts stay in place until the next FakePcsc is constructed.
FakePcsc::~FakePcsc() = default;

void FakePcsc::transmit(const FakeAnswer &answer)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    transmitScript.push_back(answer);
}

void FakePcsc::transmitHex(const std::string &hex)
{
    // Takes no lock itself, since transmit() does.
    transmit(FakeAnswer{fromHex(hex)});
}

std::vector<std::string> FakePcsc::sentCommands()
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    return sent;
}

void FakePcsc::control(const FakeAnswer &answer)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    // Stays in force for later SCardControl calls too; it is replaced, not queued.
    controlAnswer = answer;
}

void FakePcsc::status(const FakeAnswer &name, const FakeAnswer &atr)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    statusName = name;
    statusAtr = atr;
}

void FakePcsc::establishResult(LONG result)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    establishAnswer = result;
}

void FakePcsc::releaseResult(LONG result)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    releaseAnswer = result;
}

void FakePcsc::readerList(const FakeAnswer &lengthQuery, const FakeAnswer &names)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    listLength = lengthQuery;
    listNames = names;
}

void FakePcsc::connectAnswer(LONG result, DWORD protocol, int throwCode)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    connectResult = result;
    connectProtocol = protocol;
    connectThrow = throwCode;
}

FakePcsc::Counts FakePcsc::counts()
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    return handleCounts;
}

} // namespace tolvane::test

using namespace tolvane::test;

extern "C" {

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    // A failed call hands out no context, so it is not counted and *context is left alone.
    if (establishAnswer != SCARD_S_SUCCESS)
        return establishAnswer;
    ++handleCounts.established;
    *context = 0xC0;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    // Counted even when the scripted result is a failure, so established and released can still be
    // compared.
    ++handleCounts.released;
    return releaseAnswer;
}

LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR names, LPDWORD length)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    // A null buffer is the PC/SC way of asking for the needed length only.
    if (!names) {
        deliver(listLength, nullptr, 0, length);
        return listLength.result;
    }
    deliver(listNames, reinterpret_cast<unsigned char *>(names), *length, length);
    return listNames.result;
}

LONG SCardConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol)
{
    // The code is copied out under the lock and thrown as an int once the block has released it. A
    // handle is written and counted only when nothing is thrown and the result is success, so
    // connected matches the handles really given out.
    int toThrow = 0;
    {
        std::lock_guard<std::mutex> lock(scriptMutex);
        toThrow = connectThrow;
        if (!toThrow && connectResult == SCARD_S_SUCCESS) {
            ++handleCounts.connected;
            *card = FakePcsc::card();
            *protocol = connectProtocol;
        }
    }
    if (toThrow)
        throw toThrow;
    return connectResult;
}

LONG SCardDisconnect(SCARDHANDLE, DWORD)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    ++handleCounts.disconnected;
    return SCARD_S_SUCCESS;
}

LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST *, LPCBYTE sendBuffer, DWORD sendLength, SCARD_IO_REQUEST *,
                   LPBYTE receiveBuffer, LPDWORD receiveLength)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    // Logged before an answer is picked, so commands met by a failure or by an empty script are
    // listed as well.
    sent.push_back(toHex(QByteArray(reinterpret_cast<const char *>(sendBuffer), static_cast<int>(sendLength))));
    FakeAnswer answer{fromHex("6F00")};
    if (!transmitScript.empty()) {
        answer = transmitScript.front();
        transmitScript.pop_front();
    }
    // The capacity is passed by value before deliver() overwrites the same variable with the
    // reported length.
    deliver(answer, receiveBuffer, *receiveLength, receiveLength);
    return answer.result;
}

LONG SCardControl(SCARDHANDLE, DWORD, LPCVOID, DWORD, LPVOID receiveBuffer, DWORD receiveLength, LPDWORD returned)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    deliver(controlAnswer, static_cast<unsigned char *>(receiveBuffer), receiveLength, returned);
    return controlAnswer.result;
}

LONG SCardStatus(SCARDHANDLE, LPSTR readerName, LPDWORD readerLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                 LPDWORD atrLength)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    // The result of the name answer decides the whole call; the result field of the ATR answer is
    // not used. Both lengths carry the capacity in and the reported length out, so neither pointer
    // may be null.
    deliver(statusName, reinterpret_cast<unsigned char *>(readerName), *readerLength, readerLength);
    deliver(statusAtr, atr, *atrLength, atrLength);
    if (state)
        *state = SCARD_SPECIFIC;
    if (protocol)
        *protocol = SCARD_PROTOCOL_T1;
    return statusName.result;
}

} // extern "C"
