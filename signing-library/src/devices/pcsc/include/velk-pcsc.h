#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QMetaType>

#include <winscard.h>

#include "velk-apdu.h"

namespace velk::kxsigner::pcsc {

// Result codes of the reader layer besides PC/SC codes (pcscResult form) and status words.
constexpr int ERROR_CANNOT_INITIALIZE_SIGNER = 2;   // no context or no reader list
constexpr int ERROR_NO_TERMINAL_FOUND = 8;          // no reader at the slot, or no usable protocol
constexpr int ERROR_UNDEFINED_SIGNER_EXCEPTION = 12;

// One PC/SC reader and what is known of its card. A new record is all false, zero and empty.
// The slot is the reader's 1-based position in the PC/SC reader list, every reader counted.
struct SmartCard {
    bool firstFlag = false;          // no lister sets it
    bool isCardInserted = false;     // listTCKKReaders: a card answered the connection
    bool providesPINReader = false;  // listTCKKReaders: the reader verifies PINs on its own keypad
    bool isTCKK = false;             // listSmartCards: the card answered SELECT MF and the 3D10 check
    std::int32_t slotId = 0;
    std::string atrHex;              // upper-case hexadecimal, no separators
    std::string cardType;            // from the smart-card configuration; empty when the ATR is unknown
    std::string driverPath;          // UTF-8 absolute module path; empty for "akisp11"
    std::wstring driverPathWide;     // the same path
    std::string readerName;
    std::string libraryName;         // from the smart-card configuration; empty when the ATR is unknown
    std::string deviceId;            // no lister sets it
};

// Appends every reader whose card the system can serve (ATR, card type, library, module path,
// isTCKK). A reader whose library is not "akisp11" is kept only when its module file exists.
// Returns 0 after the walk, 2 without context or reader list, 12 after a caught exception.
int listSmartCards(std::vector<SmartCard> *out);

// The ATR the configuration knows the card by: SafeNet eToken readers and ATRs with a run of
// zero digits report ATRs of their own. Logs a replacement.
std::string fixReaderAtr(const std::string &readerName, const std::string &reportedAtr);

// Appends the readers holding a national identity card, and a record with isCardInserted false
// and slotId 0 for each reader without a card. Returns 0; 2 without context or reader list; the
// PC/SC code of a failed context release.
int listTCKKReaders(std::vector<SmartCard> *out);

// Waits up to timeoutMs for a change of the first reader's state: 1 changed, 0 time-out, 2 failure.
int checkCardEvent(int timeoutMs);

// ---- Owned PC/SC handles --------------------------------------------------------------------

// A system-scope PC/SC context, released when the object goes (unless released before).
class PcscContext {
public:
    PcscContext() = default;
    ~PcscContext();
    PcscContext(const PcscContext &) = delete;
    PcscContext &operator=(const PcscContext &) = delete;

    long establish();         // pcscResult of SCardEstablishContext(SCARD_SCOPE_SYSTEM)
    long release();           // pcscResult of SCardReleaseContext; 0 when there was none
    bool isValid() const { return valid_; }
    SCARDCONTEXT get() const { return context_; }

private:
    SCARDCONTEXT context_ = 0;
    bool valid_ = false;
};

// An exclusive connection (T=0 or T=1) to the card in one reader, left in place on disconnection.
class CardHandle {
public:
    CardHandle() = default;
    ~CardHandle();
    CardHandle(const CardHandle &) = delete;
    CardHandle &operator=(const CardHandle &) = delete;

    long connect(SCARDCONTEXT context, const std::string &readerName);  // pcscResult
    long disconnect();        // pcscResult of SCardDisconnect(SCARD_LEAVE_CARD); 0 when not connected
    bool isConnected() const { return connected_; }
    SCARDHANDLE get() const { return card_; }
    DWORD activeProtocol() const { return protocol_; }
    // SCARD_PCI_T0 / SCARD_PCI_T1 for the active protocol; nullptr for any other protocol.
    const SCARD_IO_REQUEST *sendPci() const;

private:
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
    bool connected_ = false;
};

// Reads the reader list (length first, then the names). SCARD_E_NO_READERS_AVAILABLE gives an
// empty list and 0. Returns the pcscResult of the failing call otherwise.
long listReaderNames(SCARDCONTEXT context, std::vector<std::string> *names);

// The reader's PC/SC part 10 feature list (CM_IOCTL_GET_FEATURE_REQUEST, at most 264 bytes).
// Returns the pcscResult of SCardControl; *features holds what came back (empty on failure).
long readerFeatures(SCARDHANDLE card, QByteArray *features);

// Control code of FEATURE_VERIFY_PIN_DIRECT (tag 0x06) in a feature list, 0 when absent.
// Whole 6-byte entries only; the last entry with tag 0x06 wins.
std::uint32_t verifyPinDirectControlCode(const QByteArray &features);

// Upper-case hexadecimal of the bytes, two digits each, no separators.
std::string toUpperHex(const unsigned char *bytes, std::size_t length);

// ---- The card session ----------------------------------------------------------------------
// The one way every slot operation reaches its card: context, reader list, the reader at the
// slot, exclusive connection, the operation's APDU steps, disconnection, release. Every handle
// is released on every path, a thrown exception included (which then leaves runCardSession).

// Wording of the per-reader lines.
enum class SessionWording {
    Plain,            // "Skipping smartcard reader " name;  "Connecting to the smart card:" name
    SlotAndIterator,  // skip line + " slotID: " slot ", iterator: " counter
    AtSlot,           // skip line + " at slot " counter;   connect line + " at slot " slot
};

struct CardSessionOptions {
    SessionWording wording = SessionWording::Plain;
    // The PC/SC code of a failed connection becomes the session's result (else it is only logged).
    bool connectionFailureIsResult = true;
    // "Sharing violation occurred" for SCARD_E_SHARING_VIOLATION, and a logged failed
    // disconnection (the AKIS certificate listing).
    bool reportSharingViolation = false;
    bool logDisconnectFailure = false;
};

// What the operation's APDU steps work with.
struct CardConnection {
    SCARDHANDLE card;
    const SCARD_IO_REQUEST *sendPci;  // T=0 or T=1
    const SmartCard &reader;          // readerName set
};

// The APDU steps: return 0 for success or the operation's code.
using CardSteps = std::function<long(const CardConnection &)>;

// Runs the steps on the card in the reader at `slot`. Result:
//   2  no context or no reader list;
//   8  no reader at the slot (slot 0, beyond the list, empty list) or a protocol other than T=0/T=1;
//   the PC/SC code of a failed connection (when connectionFailureIsResult);
//   the steps' result when not 0;
//   else the pcscResult of releasing the context (0).
long runCardSession(int slot, const CardSteps &steps, const CardSessionOptions &options = {});

// For a slot operation's catch (...) block: logs the current exception with the operation's
// words, as "<action> - PCSC failed with code <n> - <text>" (int), "<action> - PCSC failed due to
// <text>" (C string) or "<action> due to an undefined error", and returns `pending` when it is
// not 0, else 12. Example action: "Cannot perform Reset PIN".
long resultAfterException(const char *action, long pending);

} // namespace velk::kxsigner::pcsc

// Carried by value in queued signals of the tray manager.
Q_DECLARE_METATYPE(velk::kxsigner::pcsc::SmartCard)
