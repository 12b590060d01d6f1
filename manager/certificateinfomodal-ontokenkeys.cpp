// Renewal with a key pair the token generates itself: the portal names the CKA_ID, the token
// makes the keys under it, and the portal issues the certificate for the new public key.

#include "certificateinfomodal.h"

#include <easylogging++.h>

#include "wizard-form.h"

using wizardportal::Answer;
using wizardportal::Envelope;

void CertificateInfoModal::serverResponse_GenerateCkaId(QNetworkReply *reply)
{
    const Answer answer = readAnswer(reply, Envelope::standard(), QStringLiteral("CKA_ID Generated"));
    if (reportedDownloadFailure(answer))
        return;
}

void CertificateInfoModal::serverResponse_GenerateCertificateWithPublicKey(QNetworkReply *reply)
{
    const Answer answer = readAnswer(reply, Envelope::standard(), QStringLiteral("Certificate With Public Key Generated"));
    if (reportedDownloadFailure(answer))
        return;
}
