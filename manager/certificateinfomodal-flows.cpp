// Pages of the flows that are completed elsewhere: here each only switches to its page.

#include "certificateinfomodal.h"

#include <easylogging++.h>

#include "wizard-form.h"

void CertificateInfoModal::viewActivateCertificate() { showPage(PageNotPersonalized); }
void CertificateInfoModal::viewCustomerApplication() { showPage(PageCustomerInfo); }
void CertificateInfoModal::viewCheckTckn() { showPage(PageCheckTckn); }
void CertificateInfoModal::viewChooseIdVerification() { showPage(PageIdVerificationMethods); }
void CertificateInfoModal::viewMobileKYCInfo() { showPage(PageMobileKycInfo); }
void CertificateInfoModal::viewVerifyPIN() { showPage(PageVerifyPin); }


void CertificateInfoModal::startRenewalIdentityCheck(const velk::kxsigner::pkcs11::PKCS11Card &,
                                                     const velk::x509::Certificate &certificate)
{
    LOG(INFO) << "Renewal identity check for the certificate " << certificate.serialNumber;
    viewCustomerApplication();
}
