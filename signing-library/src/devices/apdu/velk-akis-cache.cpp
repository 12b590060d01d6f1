/*
 * Keeps certificates in one process-wide map keyed by serial number, so that a repeated lookup
 * need not go back to the card. The accessors below take the same mutex and copy certificates in
 * and out, so no caller holds a reference into the map once the lock is released.
 */
#include "velk-akis.h"

#include <map>
#include <mutex>

namespace velk::tolvane::apdu::akis {

namespace {

std::mutex &cacheMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Serial number (decimal text) -> certificate, keys ordered by byte comparison.
std::map<std::string, velk::x509::Certificate> &cachedCertificates()
{
    static std::map<std::string, velk::x509::Certificate> certificates;
    return certificates;
}

} // namespace

bool findCachedCertificate(const std::string &serialNumber, velk::x509::Certificate *certificate)
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    const auto found = cachedCertificates().find(serialNumber);
    if (found == cachedCertificates().end())
        return false;
    *certificate = found->second;
    return true;
}

void cacheCertificate(const velk::x509::Certificate &certificate)
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    // A serial number already present has its certificate replaced, so the count does not grow.
    cachedCertificates()[certificate.serialNumber] = certificate;
}

void clearCachedCertificates()
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    cachedCertificates().clear();
}

std::size_t cachedCertificateCount()
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    return cachedCertificates().size();
}

} // namespace velk::tolvane::apdu::akis
