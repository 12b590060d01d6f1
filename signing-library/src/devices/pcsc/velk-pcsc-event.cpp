/*
 * Waits on the first listed reader until its state becomes changed-and-unknown or timeoutMs runs
 * out. A context and the reader list come first. The loop then feeds each reported state back as
 * the known one, so that PC/SC blocks until something differs. Failures at any stage give
 * ERROR_CANNOT_INITIALIZE_SIGNER, and those inside the loop are reported only after the context is
 * released.
 */
#include <QElapsedTimer>

#include <easylogging++.h>

#include "velk-pcsc-internal.h"

namespace velk::kxsigner::pcsc {

using velk::tolvane::apdu::pcscErrorText;
using velk::tolvane::apdu::pcscResult;
using velk::tolvane::apdu::PCSC_E_NO_READERS_AVAILABLE;
using velk::tolvane::apdu::PCSC_SUCCESS;

namespace {

// pcsc-lite keeps an event counter in the high 16 bits of the event state.
constexpr DWORD STATE_BITS = 0xFFFF;
constexpr DWORD CHANGED_AND_EMPTY = SCARD_STATE_CHANGED | SCARD_STATE_EMPTY;      // 18
constexpr DWORD CHANGED_AND_UNKNOWN = SCARD_STATE_CHANGED | SCARD_STATE_UNKNOWN;  // 6

} // namespace

int checkCardEvent(int timeoutMs)
{
    LOG(INFO) << "PCSC: " << "Establishing SmartCard Context";
    PcscContext context;
    if (context.establish() != PCSC_SUCCESS) {
        LOG(ERROR) << "PCSC: " << "Cannot establish SmartCard context";
        return ERROR_CANNOT_INITIALIZE_SIGNER;
    }
    std::vector<std::string> names;
    long rv = listReaderNames(context.get(), &names);
    // listReaderNames treats a system without readers as success with no names, so that case is
    // turned back into an error here; names.front() below needs at least one entry.
    if (rv == PCSC_SUCCESS && names.empty())
        rv = PCSC_E_NO_READERS_AVAILABLE;
    if (rv != PCSC_SUCCESS) {
        const std::string text = pcscErrorText(rv);
        LOG(ERROR) << "PCSC: " << text;
        return ERROR_CANNOT_INITIALIZE_SIGNER;
    }

    SCARD_READERSTATE state{};
    // PC/SC reads the name through this pointer on each call, so names must stay alive and
    // unchanged while the loop runs.
    state.szReader = names.front().c_str();
    // SCARD_STATE_UNAWARE makes the first call return at once with the present state, which
    // becomes the baseline for the next wait.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    QElapsedTimer timer;
    timer.start();
    long failure = PCSC_SUCCESS;
    while (timer.elapsed() < timeoutMs) {
        const auto remaining = static_cast<DWORD>(timeoutMs - timer.elapsed());
        const long waited = pcscResult(SCardGetStatusChange(context.get(), remaining, &state, 1));
        // A PC/SC timeout is no failure: the loop condition ends the wait by the clock. The
        // constant goes through pcscResult too, so that both sides are compared in the same form.
        if (waited != PCSC_SUCCESS && waited != pcscResult(SCARD_E_TIMEOUT)) {
            failure = waited;
            break;
        }
        // The counter must be masked off before comparing: 0x00010012 becomes 0x12, which is 18,
        // an empty reader. The next known state is then 0x00010010, with the counter kept and only
        // the changed bit cleared.
        const DWORD event = state.dwEventState & STATE_BITS;
        if (event == CHANGED_AND_EMPTY) {
            LOG(INFO) << "PCSC: " << "No Change: " << state.dwCurrentState;
        } else if (event == CHANGED_AND_UNKNOWN) {
            LOG(INFO) << "PCSC: " << "Current State: " << state.dwCurrentState;
            LOG(INFO) << "PCSC: " << "Event State: " << state.dwEventState;
            break;
        } else if (waited == PCSC_SUCCESS) {
            LOG(INFO) << "PCSC: " << "Undefined Status: " << state.dwEventState;
        }
        // Wait for the next change, not for the state just reported (else every call returns at once).
        state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
    context.release();
    if (failure != PCSC_SUCCESS) {
        const std::string text = pcscErrorText(failure);
        LOG(ERROR) << "PCSC: " << text;
        return ERROR_CANNOT_INITIALIZE_SIGNER;
    }
    if (timer.elapsed() >= timeoutMs) {
        LOG(INFO) << "PCSC: " << "Completed monitoring with timeout";
        return 0;
    }
    LOG(INFO) << "PCSC: " << "Card is removed or inserted";
    return 1;
}

} // namespace velk::kxsigner::pcsc
