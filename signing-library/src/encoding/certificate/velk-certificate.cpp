/*
 * Copies, moves and orders certificate records. The plain values live in a base class that copies
 * and moves itself, while the ckaId buffer is raw malloc memory with one owning record, so the
 * special members are written out by hand. Copies duplicate the buffer, moves hand it over, and
 * the destructor frees it.
 */
#include "velk-certificate.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace velk::x509 {

namespace {

// Null stands for empty input and for failed allocation alike.
unsigned char *copyBytes(const unsigned char *bytes, unsigned long length)
{
    if (!bytes || length == 0)
        return nullptr;
    auto *copy = static_cast<unsigned char *>(std::malloc(length));
    if (copy)
        std::memcpy(copy, bytes, length);
    return copy;
}

} // namespace

Certificate::Certificate(const Certificate &other)
    : detail::CertificateValues(other), ckaId(copyBytes(other.ckaId, other.ckaIdLength)),
      ckaIdLength(ckaId ? other.ckaIdLength : 0)
{
}

// The values' own moves leave the source's texts, lists and byte arrays empty and keep its numbers.
Certificate::Certificate(Certificate &&other) noexcept
    : detail::CertificateValues(std::move(other)), ckaId(std::exchange(other.ckaId, nullptr)),
      ckaIdLength(std::exchange(other.ckaIdLength, 0))
{
}

// A failed copy of the id is not reported; the record then has no id and length 0.
Certificate &Certificate::operator=(const Certificate &other)
{
    if (this != &other) {
        detail::CertificateValues::operator=(other);
        setCkaId(other.ckaId, other.ckaIdLength);
    }
    return *this;
}

Certificate &Certificate::operator=(Certificate &&other) noexcept
{
    if (this != &other) {
        // Toolkit byte arrays swap on move assignment; moving through a temporary empties the source.
        Certificate taken(std::move(other));
        detail::CertificateValues::operator=(std::move(static_cast<detail::CertificateValues &>(taken)));
        // The old buffer passes to the temporary, whose destructor frees it.
        std::swap(ckaId, taken.ckaId);
        std::swap(ckaIdLength, taken.ckaIdLength);
    }
    return *this;
}

Certificate::~Certificate()
{
    std::free(ckaId);
}

// Copies before freeing, so bytes may point into the current id. False means only that memory ran
// out, and the old id is gone then too. Null or empty input clears the id and counts as success.
bool Certificate::setCkaId(const unsigned char *bytes, unsigned long length)
{
    unsigned char *copy = copyBytes(bytes, length);
    std::free(ckaId);
    ckaId = copy;
    ckaIdLength = copy ? length : 0;
    return copy || !bytes || length == 0;
}

// A record with an identity number ranks above one without, whatever their dates; otherwise the
// later notAfterMs wins.
bool Certificate::operator>(const Certificate &other) const
{
    const bool hasNumber = !subjectIdentityNumber.empty();
    const bool otherHasNumber = !other.subjectIdentityNumber.empty();
    if (hasNumber != otherHasNumber)
        return hasNumber;
    return notAfterMs > other.notAfterMs;
}

} // namespace velk::x509
