/*
 * Plays a smart card for the code under test from a queue and a log that belong to the whole
 * process, because a C entry point receives no object to look them up in. A test constructs a
 * ScriptedCard, queues replies with answer() and fail(), runs the code, then reads sent() and
 * pending(). SCardTransmit takes one queue entry per call, in order. Both construction and
 * destruction empty the shared state, so two ScriptedCard objects alive at once would wipe each
 * other's script.
 */
#include "scripted-card.h"

#include <cstring>
#include <mutex>

namespace tolvane::test {

namespace {

struct Answer {
    QByteArray bytes;
    LONG result = SCARD_S_SUCCESS;
};

// Guards both containers below; whoever touches script or record holds it.
std::mutex scriptMutex;
std::deque<Answer> script;
std::vector<std::string> record;

} // namespace

std::string hexOf(const QByteArray &bytes)
{
    return bytes.toHex().toUpper().toStdString();
}

QByteArray bytesOf(const std::string &hex)
{
    QByteArray text = QByteArray::fromStdString(hex);
    text.replace(' ', "");
    return QByteArray::fromHex(text);
}

std::string repeatHex(const std::string &hex, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += hex;
    return out;
}

velk::kxsigner::pcsc::SmartCard readerNamed(const std::string &name)
{
    // This local hides the file-level record of sent commands, which stays untouched here.
    velk::kxsigner::pcsc::SmartCard record;
    record.readerName = name;
    return record;
}

ScriptedCard::ScriptedCard()
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    script.clear();
    record.clear();
}

ScriptedCard::~ScriptedCard()
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    script.clear();
    record.clear();
}

ScriptedCard &ScriptedCard::answer(const std::string &hex)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    script.push_back({bytesOf(hex), SCARD_S_SUCCESS});
    return *this;
}

ScriptedCard &ScriptedCard::fail(LONG code)
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    script.push_back({QByteArray(), code});
    return *this;
}

std::vector<std::string> ScriptedCard::sent() const
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    return record;
}

std::size_t ScriptedCard::pending() const
{
    std::lock_guard<std::mutex> lock(scriptMutex);
    return script.size();
}

} // namespace tolvane::test

// Takes the place of pcsc-lite's SCardTransmit in this test executable. An exhausted script
// answers 6F00, so that a command the test did not expect shows in the record and fails.
extern "C" LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST *, LPCBYTE sendBuffer, DWORD sendLength,
                              SCARD_IO_REQUEST *, LPBYTE receiveBuffer, LPDWORD receiveLength)
{
    using namespace tolvane::test;
    std::lock_guard<std::mutex> lock(scriptMutex);
    // Recorded before the answer is chosen, so an exchange scripted to fail still appears in
    // sent().
    record.push_back(
        hexOf(QByteArray(reinterpret_cast<const char *>(sendBuffer), static_cast<int>(sendLength))));
    Answer next{QByteArray::fromHex("6F00"), SCARD_S_SUCCESS};
    if (!script.empty()) {
        next = script.front();
        script.pop_front();
    }
    if (next.result != SCARD_S_SUCCESS) {
        *receiveLength = 0;
        return next.result;
    }
    // On entry *receiveLength is the buffer's capacity, on success the number of bytes written. An
    // answer too long for it copies nothing, yet has already left the script.
    if (static_cast<DWORD>(next.bytes.size()) > *receiveLength)
        return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(receiveBuffer, next.bytes.constData(), static_cast<std::size_t>(next.bytes.size()));
    *receiveLength = static_cast<DWORD>(next.bytes.size());
    return SCARD_S_SUCCESS;
}
