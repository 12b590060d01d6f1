// Pages of the flows that are completed elsewhere: here each only switches to its page.

#include "certificateinfomodal.h"

#include <easylogging++.h>

#include "wizard-form.h"

void CertificateInfoModal::viewVerifyPIN() { showPage(PageVerifyPin); }
void CertificateInfoModal::viewCertificateRenewalSuccessful(const QByteArray &) { showPage(PageStoreKeyPairCertSucc); }

