/*
 * Watches the PC/SC readers from a worker thread and turns the differences between successive
 * snapshots into insertion and removal signals. A poll lists the readers, notes which hold a card,
 * compares that by reader name with the last good snapshot and sleeps. A failed poll leaves the
 * last good snapshot alone, so a later one still finds the change. The worker creates, replaces
 * and releases the PC/SC context; the thread that stops it shares the running flag, the context
 * and the sleep condition with it.
 */
#include "cardpollingmonitor.h"

#include <QMetaObject>
#include <QMetaType>

#include <cstdint>

#include "velk-commons.h"
#include "velk-smartcard.h"

using velk::kxsigner::pcsc::SmartCard;
using velk::tolvane::apdu::pcscResult;

namespace {

using Clock = std::chrono::steady_clock;

// Event states for which only a connection tells whether a card is in.
constexpr DWORD DoubtfulStates = SCARD_STATE_IGNORE | SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_MUTE;

// PC/SC results as the signed 32-bit numbers the messages show.
QString codeText(long rv)
{
    // Where long has 64 bits, 0x8010001D would print as 2148532253; the cast gives -2146435043.
    return QString::number(static_cast<std::int32_t>(rv));
}

// Takes a code as pcsc-lite returns it or in pcscResult form (the reader listing's).
bool isBrokenContext(long rv)
{
    const long code = pcscResult(rv);
    // These codes make listReaders set up a new context; other failures keep the present one.
    return code == pcscResult(SCARD_F_INTERNAL_ERROR) || code == pcscResult(SCARD_E_INVALID_HANDLE)
           || code == pcscResult(SCARD_E_NO_SERVICE) || code == pcscResult(SCARD_E_SERVICE_STOPPED);
}

} // namespace

bool CardPollingMonitor::Throttle::allows(long code, Clock::time_point now)
{
    // Only a repeat of the last reported code within the interval is held back; a different code
    // passes at once and becomes the one remembered.
    if (code == lastCode && now - lastReport < ErrorReportInterval)
        return false;
    lastCode = code;
    lastReport = now;
    return true;
}

CardPollingMonitor::CardPollingMonitor(QObject *parent) : QObject(parent)
{
    // The name must match the type name in report's Q_ARG, since the queued call copies the card
    // by its registered type.
    qRegisterMetaType<SmartCard>("velk::kxsigner::pcsc::SmartCard");
}

CardPollingMonitor::~CardPollingMonitor()
{
    // The worker uses this object's members, so it must have ended before they are destroyed;
    // destroying a std::thread that is still joinable would also terminate the program.
    stopMonitoring();
}

bool CardPollingMonitor::startMonitoring(unsigned int intervalMs)
{
    // The exchange lets one caller start the thread. A call while it runs returns true and its
    // interval is not used.
    if (running.exchange(true))
        return true;
    try {
        workerThread = std::thread(&CardPollingMonitor::worker, this, intervalMs);
    } catch (...) {
        running = false; // a later start tries again
        throw;
    }
    return true;
}

void CardPollingMonitor::stopMonitoring()
{
    if (!running.exchange(false))
        return;
    if (const SCARDCONTEXT current = context.load())
        SCardCancel(current);
    {
        // Taking the mutex after clearing the flag closes a gap: the worker may have just seen the
        // flag set without waiting yet. Once the lock is obtained, it is either waiting and gets
        // the notification, or will see the cleared flag. Without this, the join could last a
        // whole interval.
        std::lock_guard<std::mutex> lock(sleepMutex);
    }
    sleepCondition.notify_all();
    if (workerThread.joinable())
        workerThread.join();
}

bool CardPollingMonitor::isFilteredReader(const std::string &readerName)
{
    for (const char *word : {"Virtual", "VMware", "Remote", "Redirected"}) {
        if (readerName.find(word) != std::string::npos)
            return true;
    }
    // The words above match anywhere in the name, this one only at its start: "Shared Reader" is
    // filtered, "My Shared Reader" is not.
    return readerName.rfind("Shared ", 0) == 0;
}

SmartCard CardPollingMonitor::makeSmartCardFromReader(const std::string &readerName, int index, bool present,
                                                      const std::string &atr)
{
    SmartCard card;
    card.isCardInserted = present;
    for (const char *word : {"OMNIKEY", "TRV-310", "TRV-320"}) {
        if (readerName.find(word) != std::string::npos)
            card.providesPINReader = true;
    }
    card.slotId = index;
    card.readerName = readerName;
    // Without an ATR neither card type nor driver can be looked up; the card then carries just its
    // reader, slot and presence.
    if (atr.empty())
        return card;
    card.atrHex = velk::kxsigner::pcsc::fixReaderAtr(readerName, atr);
    velk::smartcard::findCardTypeForATR(card.atrHex, &card.cardType);
    velk::smartcard::findDriverForATR(card.atrHex, &card.libraryName);
    if (!card.libraryName.empty()) {
        QString path;
        velk::smartcard::findDriverPathOfLibrary(getOperatingSystem(), card.libraryName, &path);
        card.driverPath = path.toStdString();
        card.driverPathWide = path.toStdWString();
    }
    return card;
}

void CardPollingMonitor::reportError(const QString &message)
{
    // Queued, so the signal is emitted in the thread this object lives in and not in the worker.
    QMetaObject::invokeMethod(this, "errorOccurred", Qt::QueuedConnection, Q_ARG(QString, message));
}

void CardPollingMonitor::report(const char *signal, const SmartCard &card)
{
    QMetaObject::invokeMethod(this, signal, Qt::QueuedConnection, Q_ARG(velk::kxsigner::pcsc::SmartCard, card));
}

void CardPollingMonitor::releaseContext()
{
    // The exchange empties the member before the release, so a handle is released once, however
    // often this is called.
    if (const SCARDCONTEXT current = context.exchange(0))
        SCardReleaseContext(current);
}

bool CardPollingMonitor::establishContext(Throttle *throttle)
{
    releaseContext();
    SCARDCONTEXT fresh = 0;
    long rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &fresh);
    // The user scope is tried only when the system scope fails, and the code reported below is
    // then the second attempt's.
    if (rv != SCARD_S_SUCCESS)
        rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &fresh);
    if (rv == SCARD_S_SUCCESS) {
        context.store(fresh);
        return true;
    }
    // A stopped service fails here at every poll: it is reported like a failing listing.
    if (throttle->allows(rv, Clock::now()))
        reportError(QStringLiteral("SCardEstablishContext failed: %1").arg(codeText(rv)));
    return false;
}

long CardPollingMonitor::listReaders(std::vector<Reader> *readers, Throttle *establishThrottle)
{
    readers->clear();
    std::vector<std::string> names;
    long rv = velk::kxsigner::pcsc::listReaderNames(context.load(), &names);
    // A broken context is replaced and the listing repeated once. If no new context can be had,
    // the caller gets the listing's first code.
    if (isBrokenContext(rv)) {
        const long first = rv;
        if (!establishContext(establishThrottle))
            return first;
        names.clear();
        rv = velk::kxsigner::pcsc::listReaderNames(context.load(), &names);
    }
    if (rv != SCARD_S_SUCCESS)
        return rv;
    int index = 0;
    for (const std::string &name : names) {
        // Filtered readers are counted too, so a slot number is the reader's place in the full
        // listing: with a virtual reader first and a real one second, the real one keeps 2.
        ++index;
        if (!isFilteredReader(name))
            readers->push_back({name, index});
    }
    return SCARD_S_SUCCESS;
}

// Tells through `holds` whether a card is in, and returns an error only for a broken context. An
// unresponsive or unpowered card, or one another program holds exclusively, refuses the connection
// but is still there. Other failures count as no card.
long CardPollingMonitor::probeCard(const std::string &readerName, bool *holds)
{
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const long rv = SCardConnect(context.load(), readerName.c_str(), SCARD_SHARE_SHARED,
                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    // The card is left as it is, without a reset, because other programs may be using it at the
    // same time.
    if (rv == SCARD_S_SUCCESS)
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    *holds = rv == SCARD_S_SUCCESS || rv == SCARD_W_UNRESPONSIVE_CARD || rv == SCARD_W_UNPOWERED_CARD
             || rv == SCARD_E_SHARING_VIOLATION;
    return isBrokenContext(rv) ? rv : SCARD_S_SUCCESS;
}

long CardPollingMonitor::snapshotReaders(const std::vector<Reader> &readers, Snapshot *snapshot)
{
    snapshot->present.clear();
    snapshot->atrs.clear();
    snapshot->indexes.clear();
    // No readers is a valid, empty snapshot, which lets the worker report the cards of vanished
    // readers as removed.
    if (readers.empty())
        return SCARD_S_SUCCESS;
    std::vector<SCARD_READERSTATE> states(readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i) {
        snapshot->indexes[readers[i].name] = readers[i].index;
        states[i] = SCARD_READERSTATE{};
        states[i].szReader = readers[i].name.c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // With a zero timeout and every reader marked unaware, the call returns the present states at
    // once instead of waiting for a change.
    const long status = SCardGetStatusChange(context.load(), 0, states.data(), static_cast<DWORD>(states.size()));
    if (isBrokenContext(status))
        return status;
    // The joint query failed though the context still works, so each reader is asked by itself.
    // This way yields presence but no ATRs.
    if (status != SCARD_S_SUCCESS) {
        for (const Reader &reader : readers) {
            bool holds = false;
            if (const long rv = probeCard(reader.name, &holds))
                return rv;
            if (holds)
                snapshot->present.insert(reader.name);
        }
        return SCARD_S_SUCCESS;
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const SCARD_READERSTATE &state = states[i];
        bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        // The probe's answer replaces the present bit: a mute card that answers with
        // SCARD_W_UNRESPONSIVE_CARD counts as present.
        if (state.dwEventState & DoubtfulStates) {
            if (const long rv = probeCard(readers[i].name, &present))
                return rv;
        }
        const DWORD atrLength = std::min<DWORD>(state.cbAtr, sizeof state.rgbAtr);
        if (atrLength != 0)
            snapshot->atrs[readers[i].name] = velk::kxsigner::pcsc::toUpperHex(state.rgbAtr, atrLength);
        if (present)
            snapshot->present.insert(readers[i].name);
    }
    return SCARD_S_SUCCESS;
}

void CardPollingMonitor::pause(unsigned int intervalMs)
{
    std::unique_lock<std::mutex> lock(sleepMutex);
    // The condition is checked again at each wake-up, so a spurious one does not shorten the
    // pause, while a stop ends it early.
    sleepCondition.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return !running.load(); });
}

void CardPollingMonitor::worker(unsigned int intervalMs)
{
    Throttle establishThrottle;
    Throttle listThrottle;
    const Clock::time_point start = Clock::now();
    establishThrottle.lastReport = listThrottle.lastReport = start - std::chrono::seconds(10);

    Snapshot previous;
    std::vector<Reader> readers;
    // Without a context (no service yet) the start state stays empty and the polls retry.
    if (establishContext(&establishThrottle) && listReaders(&readers, &establishThrottle) == SCARD_S_SUCCESS
        && snapshotReaders(readers, &previous) != SCARD_S_SUCCESS)
        previous = Snapshot();
    // Posted even if the start state could not be read, and ahead of the loop's reports, so it
    // arrives before the first insertion or removal. Cards in the start state are not reported as
    // inserted.
    QMetaObject::invokeMethod(this, "startingStateTaken", Qt::QueuedConnection);

    int emptyListings = 0;
    Snapshot current;
    while (running.load()) {
        const long rv = listReaders(&readers, &establishThrottle);
        if (rv != SCARD_S_SUCCESS) {
            if (listThrottle.allows(rv, Clock::now()))
                reportError(QStringLiteral("SCardListReaders failed: %1").arg(codeText(rv)));
            pause(intervalMs);
            continue;
        }
        // A reader list that is empty for a moment (the service restarting) is not taken as
        // the removal of every card until the third poll in a row sees it.
        if (readers.empty() && !previous.present.empty()) {
            if (emptyListings++ < 2) {
                // The listing itself succeeded, so the next failure is reported at once, even with
                // the same code as before.
                listThrottle.lastCode = 0;
                pause(intervalMs);
                continue;
            }
        } else {
            emptyListings = 0;
        }

        // A service gone between the listing and the status query says nothing of the cards:
        // the next poll's listing finds the broken context and reports it.
        if (snapshotReaders(readers, &current) != SCARD_S_SUCCESS) {
            pause(intervalMs);
            continue;
        }
        // A removed card has no ATR any more and an unplugged reader no index. The older entries
        // fill these gaps, so the removal signal can still name type, driver and slot; insert does
        // not overwrite what this poll has read.
        for (const auto &entry : previous.atrs)
            current.atrs.insert(entry);
        for (const auto &entry : previous.indexes)
            current.indexes.insert(entry);

        auto indexOf = [&](const std::string &name) {
            const auto found = current.indexes.find(name);
            return found == current.indexes.end() ? 0 : found->second;
        };
        auto atrOf = [&](const std::string &name) {
            const auto found = current.atrs.find(name);
            return found == current.atrs.end() ? std::string() : found->second;
        };
        for (const std::string &name : current.present) {
            if (!previous.present.count(name))
                report("smartcardInserted", makeSmartCardFromReader(name, indexOf(name), true, atrOf(name)));
        }
        for (const std::string &name : previous.present) {
            if (!current.present.count(name))
                report("smartcardRemoved", makeSmartCardFromReader(name, indexOf(name), false, atrOf(name)));
        }
        // Only a completed poll gets here and becomes the base for the next comparison. The old
        // snapshot's storage is reused, as snapshotReaders clears it first.
        std::swap(previous, current);
        pause(intervalMs);
        listThrottle.lastCode = 0;
    }
    releaseContext();
}
