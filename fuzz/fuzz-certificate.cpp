// Arbitrary bytes into the DER certificate reader.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <easylogging++.h>

#include "velk-certificate.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Wraps the input without copying it, so der is usable only while data is.
    const QByteArray der = QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<int>(size));
    velk::x509::Certificate record;
    if (velk::x509::buildCertificateFromData(der, &record) == 0) {
        // Runs copying, then assignment over an object that already holds parsed values; 0 above
        // means the reader accepted the input.
        velk::x509::Certificate copy(record);
        copy = std::move(record);
        (void)velk::x509::calculateRemainingDaysToExpiration(copy);
    }
    // Tried on input the reader refused as well.
    QByteArray subject, issuer, serial;
    (void)velk::x509::extractSubjectIssuerSerialDerFromCertDer(der, subject, issuer, serial);
    return 0;
}
