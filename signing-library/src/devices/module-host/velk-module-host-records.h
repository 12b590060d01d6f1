#pragma once

// The records that cross the channel: slots and certificates, written by the host and read by
// the service, each read under the bounds below.

#include <string>
#include <vector>

#include <QString>

#include "velk-certificate.h"
#include "velk-module-host-frames.h"
#include "velk-pkcs11.h"

namespace velk::kxsigner::modulehost {

// Bounds of what the host may send.
constexpr int LONGEST_LIST = 1024;           // slots or certificates
constexpr int LONGEST_TEXT = 4096;           // a label, serial number or description
constexpr int LONGEST_DER = 256 * 1024;      // one certificate
constexpr int LONGEST_SIGNATURE = 4096;

void writeCards(FrameWriter *writer, const std::vector<velk::kxsigner::pkcs11::PKCS11Card> &cards);
// The slots, with the module's path and library name given by the reader (not by the host).
bool readCards(FrameReader *reader, const QString &driverPath, const std::string &library,
               std::vector<velk::kxsigner::pkcs11::PKCS11Card> *cards);

void writeCertificates(FrameWriter *writer, const std::vector<velk::x509::Certificate> &certificates);
bool readCertificates(FrameReader *reader, std::vector<velk::x509::Certificate> *certificates);

} // namespace velk::kxsigner::modulehost
