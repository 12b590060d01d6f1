#pragma once

#include <QDialog>

#include "velk-certificate.h"
#include "velk-pkcs11.h"

// The certificate wizard. This frame only opens it; its pages come with the wizard itself.
class CertificateInfoModal : public QDialog {
    Q_OBJECT
public:
    CertificateInfoModal(bool startCardListing, QWidget *parent);

    bool startsCardListing() const { return startCardListing; }
    void viewActivateCertificate() {}
    void viewCertificateExpired(const velk::kxsigner::pkcs11::PKCS11Card &, const velk::x509::Certificate &) {}
    void viewCertificateAlmostExpired(const velk::kxsigner::pkcs11::PKCS11Card &, const velk::x509::Certificate &) {}
    void viewSmartCardAndCertificateInfo(const velk::kxsigner::pkcs11::PKCS11Card &, const velk::x509::Certificate &) {}

private:
    bool startCardListing;
};
