// Pages of the flows that are completed elsewhere: here each only switches to its page.

#include "certificateinfomodal.h"

#include <easylogging++.h>

#include "wizard-form.h"

void CertificateInfoModal::viewCustomerApplication() { showPage(PageCustomerInfo); }
void CertificateInfoModal::viewVerifyPIN() { showPage(PageVerifyPin); }
void CertificateInfoModal::viewCertificateRenewalSuccessful(const QByteArray &) { showPage(PageStoreKeyPairCertSucc); }


void CertificateInfoModal::startRenewalIdentityCheck(const velk::kxsigner::pkcs11::PKCS11Card &,
                                                     const velk::x509::Certificate &certificate)
{
    LOG(INFO) << "Renewal identity check for the certificate " << certificate.serialNumber;
    viewCustomerApplication();
}
