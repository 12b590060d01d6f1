/*
 * Talks to a rig reader through plain PC/SC, builds card objects for the simulator and handles DER
 * for the tests. RigCard connects on construction, so a card has to be in the reader by then, as
 * it is once CardSimulator::insert returns. transmit gives the data with the status word at its
 * end, which statusWord and responseData split. The functions that read DER rest on derHeader,
 * which checks an element against the end of its buffer before anything is cut out.
 */
#include "rig-card.h"

#include <stdexcept>

#include "verifiers.h"

namespace tolvane::test {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// SW1 is the high byte, so a response ending in 90 00 gives 0x9000. -1 stands for a response too
// short to hold a status word, a value two bytes cannot give. The casts keep bytes from 0x80 up
// from being sign-extended.
int statusWord(const QByteArray &response)
{
    if (response.size() < 2)
        return -1;
    return (static_cast<unsigned char>(response.at(response.size() - 2)) << 8)
        | static_cast<unsigned char>(response.at(response.size() - 1));
}

// Empty for a bare status word and for a response that is too short; statusWord tells the two
// apart.
QByteArray responseData(const QByteArray &response)
{
    return response.size() < 2 ? QByteArray() : response.left(response.size() - 2);
}

RigCard::RigCard(int reader)
{
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
    if (rv != SCARD_S_SUCCESS)
        throw std::runtime_error(std::string("SCardEstablishContext: ") + pcsc_stringify_error(rv));
    const QByteArray name = rigReaderName(reader).toLatin1();
    rv = SCardConnect(context_, name.constData(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                      &protocol_);
    if (rv != SCARD_S_SUCCESS) {
        // The destructor does not run when the constructor throws, so the context is released
        // here.
        SCardReleaseContext(context_);
        throw std::runtime_error("SCardConnect " + name.toStdString() + ": " + pcsc_stringify_error(rv));
    }
}

RigCard::~RigCard()
{
    // Leaves the card without a reset, and comes before the release of the context that the handle
    // belongs to.
    SCardDisconnect(card_, SCARD_LEAVE_CARD);
    SCardReleaseContext(context_);
}

QByteArray RigCard::transmit(const QByteArray &command)
{
    // A response of more than 4096 bytes, status word included, makes SCardTransmit fail and so
    // throws.
    unsigned char buffer[4096];
    DWORD length = sizeof buffer;
    const SCARD_IO_REQUEST *pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    const LONG rv = SCardTransmit(card_, pci, reinterpret_cast<const unsigned char *>(command.constData()),
                                  static_cast<DWORD>(command.size()), nullptr, buffer, &length);
    if (rv != SCARD_S_SUCCESS)
        throw std::runtime_error(std::string("SCardTransmit: ") + pcsc_stringify_error(rv));
    return QByteArray(reinterpret_cast<const char *>(buffer), static_cast<int>(length));
}

QByteArray RigCard::atr()
{
    unsigned char atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    DWORD state = 0;
    DWORD protocol = 0;
    char name[256];
    DWORD nameLength = sizeof name;
    const LONG rv = SCardStatus(card_, name, &nameLength, &state, &protocol, atr, &atrLength);
    if (rv != SCARD_S_SUCCESS)
        throw std::runtime_error(std::string("SCardStatus: ") + pcsc_stringify_error(rv));
    return QByteArray(reinterpret_cast<const char *>(atr), static_cast<int>(atrLength));
}

// Made on the first call. The credentials call this while they are initialised, so the folder is
// complete before them and is destroyed after them at exit.
TempDir &Credentials::folder()
{
    static TempDir dir;
    return dir;
}

const Credential &Credentials::rsa()
{
    // serial with its top bit set: its INTEGER carries a leading zero byte
    static const Credential c = makeCredential(folder(), "rsa", KeyKind::Rsa2048, "2546885287788354631560");
    return c;
}

const Credential &Credentials::rsaSecond()
{
    static const Credential c = makeCredential(folder(), "rsa2", KeyKind::Rsa2048, "258");
    return c;
}

const Credential &Credentials::ec256()
{
    static const Credential c = makeCredential(folder(), "ec256", KeyKind::P256, "9569");
    return c;
}

const Credential &Credentials::ec384()
{
    static const Credential c = makeCredential(folder(), "ec384", KeyKind::P384, "14401");
    return c;
}

// Keeps the order of the credentials. The pointers are dereferenced, so none may be null; an empty
// list gives a card with an empty "credentials" array.
QJsonObject akisCard(std::initializer_list<const Credential *> credentials)
{
    QJsonArray list;
    for (const Credential *c : credentials)
        list.append(credentialJson(*c));
    return QJsonObject{{"personality", "akis"}, {"credentials", list}};
}

QJsonObject tckkCard(const Credential &credential)
{
    return QJsonObject{{"personality", "tckk"}, {"credentials", QJsonArray{credentialJson(credential)}}};
}

namespace {

// header length and content length of the element at the start of data; -1 when malformed
bool derHeader(const QByteArray &data, int offset, int *header, int *length)
{
    // The tag is taken as a single byte, so the length starts at offset + 1.
    if (offset + 2 > data.size())
        return false;
    const int first = static_cast<unsigned char>(data.at(offset + 1));
    if (first < 0x80) {
        *header = 2;
        *length = first;
    } else {
        // The low seven bits count the length bytes that follow: 30 82 01 0A gives a count of 2, a
        // header of 4 and a length of 0x010A, which is 266.
        const int count = first & 0x7F;
        // A count of 0 is the indefinite form, which DER does not allow. Three bytes at most keep
        // the shift below from overflowing an int.
        if (count < 1 || count > 3 || offset + 2 + count > data.size())
            return false;
        *length = 0;
        for (int i = 0; i < count; ++i)
            *length = (*length << 8) | static_cast<unsigned char>(data.at(offset + 2 + i));
        *header = 2 + count;
    }
    // header and length are already written here even if the content runs past the end, so callers
    // may use them only after true.
    return offset + *header + *length <= data.size();
}

} // namespace

// Bytes after the element are ignored.
QByteArray derContent(const QByteArray &element)
{
    int header = 0, length = 0;
    if (!derHeader(element, 0, &header, &length))
        throw std::runtime_error("malformed DER element");
    return element.mid(header, length);
}

// For example 30 06 02 01 05 02 01 07 gives 02 01 05 and 02 01 07, each with its own header.
QList<QByteArray> derChildren(const QByteArray &element)
{
    return derElements(derContent(element));
}

// An element takes at least two bytes, so the offset always grows and the loop ends. Left-over
// bytes that form no element throw instead of being dropped.
QList<QByteArray> derElements(const QByteArray &content)
{
    QList<QByteArray> out;
    int offset = 0;
    while (offset < content.size()) {
        int header = 0, length = 0;
        if (!derHeader(content, offset, &header, &length))
            throw std::runtime_error("malformed DER child");
        out << content.mid(offset, header + length);
        offset += header + length;
    }
    return out;
}

// Cuts the input in the middle, so its size must be even and not zero.
QByteArray ecdsaRawToDer(const QByteArray &raw)
{
    // Gives the shortest DER INTEGER: leading zeros go, then one comes back if the top bit is set,
    // as the number would otherwise read as negative. 00 00 8F becomes 02 02 00 8F.
    auto integer = [](QByteArray value) {
        while (value.size() > 1 && value.at(0) == 0)
            value.remove(0, 1);
        if (static_cast<unsigned char>(value.at(0)) & 0x80)
            value.prepend('\0');
        return QByteArray(1, 0x02) + QByteArray(1, static_cast<char>(value.size())) + value;
    };
    const int half = raw.size() / 2;
    const QByteArray body = integer(raw.left(half)) + integer(raw.mid(half));
    QByteArray out(1, 0x30);
    // From 128 bytes on the length needs a byte 81 in front: two 66-byte integers make a body of
    // 136 bytes, written 30 81 88.
    if (body.size() >= 0x80)
        out.append(static_cast<char>(0x81));
    out.append(static_cast<char>(body.size()));
    return out + body;
}

::testing::AssertionResult opensslVerifies(const std::string &arguments, const Credential &credential,
                                           const QByteArray &message, const QByteArray &signature)
{
    return opensslDgstVerifies(credential.publicKey, arguments, message, signature);
}

} // namespace tolvane::test
