/*
 * Owns the PC/SC context and card connection, and turns raw PC/SC buffers into names, control
 * codes and hex text. Both handle classes pair a native handle with a flag saying whether it is
 * live, so each handle is given back once, either by an explicit call or by the destructor. The
 * free functions need a live handle from these classes but keep no state of their own.
 */
#include "velk-pcsc.h"

#include <algorithm>

#include <reader.h>

namespace velk::kxsigner::pcsc {

using velk::tolvane::apdu::pcscResult;
using velk::tolvane::apdu::PCSC_E_NO_READERS_AVAILABLE;
using velk::tolvane::apdu::PCSC_SUCCESS;

namespace {

// pcsc-lite allows 16 readers of at most 128 bytes each; anything far beyond is not a list.
constexpr DWORD LARGEST_READER_LIST = 64 * 1024;

// Room for 44 entries of FEATURE_ENTRY_SIZE bytes (264 / 6).
constexpr DWORD FEATURE_LIST_SIZE = 264;
constexpr unsigned char FEATURE_VERIFY_PIN_DIRECT_TAG = 0x06;
constexpr int FEATURE_ENTRY_SIZE = 6;

} // namespace

PcscContext::~PcscContext()
{
    release();
}

// Lets go of a context already held before asking for a new one. If that request fails, the object
// stays empty and a later release does nothing.
long PcscContext::establish()
{
    release();
    SCARDCONTEXT context = 0;
    const long rv = pcscResult(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context));
    if (rv == PCSC_SUCCESS) {
        context_ = context;
        valid_ = true;
    }
    return rv;
}

long PcscContext::release()
{
    if (!valid_)
        return PCSC_SUCCESS;
    // Cleared before the call, so a failed release is not tried again and the destructor makes no
    // second call on the same handle.
    valid_ = false;
    return pcscResult(SCardReleaseContext(context_));
}

CardHandle::~CardHandle()
{
    disconnect();
}

// Opens the card exclusively, so it fails while another connection to the card exists. Either
// protocol is accepted; the one PC/SC picked is stored because sendPci needs it to choose the
// matching header. An earlier connection is ended first, even if the new one then fails.
long CardHandle::connect(SCARDCONTEXT context, const std::string &readerName)
{
    disconnect();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const long rv = pcscResult(SCardConnect(context, readerName.c_str(), SCARD_SHARE_EXCLUSIVE,
                                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol));
    if (rv == PCSC_SUCCESS) {
        card_ = card;
        protocol_ = protocol;
        connected_ = true;
    }
    return rv;
}

long CardHandle::disconnect()
{
    if (!connected_)
        return PCSC_SUCCESS;
    connected_ = false;
    return pcscResult(SCardDisconnect(card_, SCARD_LEAVE_CARD));
}

const SCARD_IO_REQUEST *CardHandle::sendPci() const
{
    switch (protocol_) {
    case SCARD_PROTOCOL_T0:
        return SCARD_PCI_T0;
    case SCARD_PROTOCOL_T1:
        return SCARD_PCI_T1;
    default:
        return nullptr;
    }
}

// Asks twice: once for the size, once for the names. No readers counts as success with nothing
// added, also when the last reader disappears between the calls. Names are appended, so entries
// already in the vector stay.
long listReaderNames(SCARDCONTEXT context, std::vector<std::string> *names)
{
    DWORD length = 0;
    long rv = pcscResult(SCardListReaders(context, nullptr, nullptr, &length));
    if (rv == PCSC_E_NO_READERS_AVAILABLE)
        return PCSC_SUCCESS;
    if (rv != PCSC_SUCCESS)
        return rv;
    // The reported size is checked before it is used to allocate.
    if (length == 0 || length > LARGEST_READER_LIST)
        return pcscResult(SCARD_E_INSUFFICIENT_BUFFER);

    std::vector<char> buffer(length, '\0');
    rv = pcscResult(SCardListReaders(context, nullptr, buffer.data(), &length));
    if (rv == PCSC_E_NO_READERS_AVAILABLE)
        return PCSC_SUCCESS;
    if (rv != PCSC_SUCCESS)
        return rv;

    // Names end at NUL, the list at an empty name; never read beyond what was delivered.
    const std::size_t end = std::min<std::size_t>(length, buffer.size());
    std::size_t at = 0;
    // For "A", NUL, "B", NUL, NUL (length 5) the names start at 0 and 2, and the NUL at 4 ends the
    // list.
    while (at < end && buffer[at] != '\0') {
        std::size_t stop = at;
        while (stop < end && buffer[stop] != '\0')
            ++stop;
        names->emplace_back(buffer.data() + at, stop - at);
        at = stop + 1;
    }
    return PCSC_SUCCESS;
}

// Appends the raw feature list. On failure the array is left alone, which
// verifyPinDirectControlCode then reads as no feature when the array was empty.
long readerFeatures(SCARDHANDLE card, QByteArray *features)
{
    unsigned char buffer[FEATURE_LIST_SIZE];
    DWORD returned = 0;
    const long rv = pcscResult(
        SCardControl(card, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, buffer, sizeof(buffer), &returned));
    if (rv == PCSC_SUCCESS && returned <= sizeof(buffer))
        features->append(reinterpret_cast<const char *>(buffer), static_cast<int>(returned));
    return rv;
}

// Walks tag-length-value entries of 6 bytes; the length byte is not looked at and an incomplete
// last entry is ignored. The value is big-endian: 06 04 42 33 00 06 gives 0x42330006. If the tag
// occurs twice the last one counts, and 0 means it was not found.
std::uint32_t verifyPinDirectControlCode(const QByteArray &features)
{
    std::uint32_t code = 0;
    const int entries = features.size() / FEATURE_ENTRY_SIZE;
    for (int i = 0; i < entries; ++i) {
        const auto *entry = reinterpret_cast<const unsigned char *>(features.constData()) + i * FEATURE_ENTRY_SIZE;
        if (entry[0] != FEATURE_VERIFY_PIN_DIRECT_TAG)
            continue;
        code = (std::uint32_t(entry[2]) << 24) | (std::uint32_t(entry[3]) << 16) | (std::uint32_t(entry[4]) << 8) |
               std::uint32_t(entry[5]);
    }
    return code;
}

std::string toUpperHex(const unsigned char *bytes, std::size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // High half first, so the byte 0x3B becomes "3B" and every byte yields exactly two digits.
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

} // namespace velk::kxsigner::pcsc
