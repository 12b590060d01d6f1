/*
 * Turns lists of slots and certificates into frame fields and back. A list is its count followed
 * by its records, and each writer must put the fields in the order its reader takes them. The
 * readers append to the caller's list as they go, so after a false return it may hold the first
 * records, and callers should pass a list they can drop.
 */
#include "velk-module-host-records.h"

namespace velk::kxsigner::modulehost {

using velk::kxsigner::pkcs11::PKCS11Card;
using velk::x509::Certificate;

namespace {

// A count over LONGEST_LIST fails before any record is read, which also bounds the loops that use
// it.
bool readCount(FrameReader *reader, std::uint64_t *count)
{
    return reader->number(count) && *count <= std::uint64_t(LONGEST_LIST);
}

void writeCertificate(FrameWriter *writer, const Certificate &certificate)
{
    writer->bytes(certificate.der).text(certificate.label);
    writer->bytes(QByteArray(reinterpret_cast<const char *>(certificate.ckaId), int(certificate.ckaIdLength)));
}

// The certificate is read again from its DER: the host's own fields are not taken on trust.
bool readCertificate(FrameReader *reader, Certificate *certificate)
{
    QByteArray der;
    std::string label;
    QByteArray id;
    if (!reader->bytes(&der, LONGEST_DER) || !reader->text(&label, LONGEST_TEXT) || !reader->bytes(&id, LONGEST_TEXT))
        return false;
    if (velk::x509::buildCertificateFromData(der, certificate) != 0)
        return false;
    // Label and id are not part of the DER, so they are set from the host's fields once the
    // certificate has been built.
    certificate->label = label;
    return certificate->setCkaId(reinterpret_cast<const unsigned char *>(id.constData()),
                                 static_cast<unsigned long>(id.size()));
}

} // namespace

void writeCards(FrameWriter *writer, const std::vector<PKCS11Card> &cards)
{
    writer->number(cards.size());
    // A slot id is sent as its 32-bit pattern, so -1 goes out as 4294967295.
    for (const PKCS11Card &card : cards)
        writer->text(card.terminal).text(card.tokenLabel).number(std::uint32_t(card.slotId));
}

bool readCards(FrameReader *reader, const QString &driverPath, const std::string &library,
               std::vector<PKCS11Card> *cards)
{
    std::uint64_t count = 0;
    if (!readCount(reader, &count))
        return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        PKCS11Card card;
        std::uint64_t slot = 0;
        // The writer cannot produce a slot above 32 bits, so a larger one marks a broken record;
        // without the check the cast below would cut it to some other slot.
        if (!reader->text(&card.terminal, LONGEST_TEXT) || !reader->text(&card.tokenLabel, LONGEST_TEXT) ||
            !reader->number(&slot) || slot > 0xFFFFFFFFu)
            return false;
        card.slotId = std::int32_t(std::uint32_t(slot));
        card.driverPath = driverPath;
        card.library = library;
        cards->push_back(std::move(card));
    }
    return true;
}

void writeCertificates(FrameWriter *writer, const std::vector<Certificate> &certificates)
{
    writer->number(certificates.size());
    for (const Certificate &certificate : certificates)
        writeCertificate(writer, certificate);
}

bool readCertificates(FrameReader *reader, std::vector<Certificate> *certificates)
{
    std::uint64_t count = 0;
    if (!readCount(reader, &count))
        return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        Certificate certificate;
        if (!readCertificate(reader, &certificate))
            return false;
        certificates->push_back(std::move(certificate));
    }
    return true;
}

} // namespace velk::kxsigner::modulehost
