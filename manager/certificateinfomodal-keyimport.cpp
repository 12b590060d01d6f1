// Renewal of an "akisp11" card: the portal makes the key pair and the wizard imports it.

#include "certificateinfomodal.h"

#include <easylogging++.h>

#include "wizard-form.h"

using wizardportal::Answer;
using wizardportal::Envelope;

void CertificateInfoModal::serverResponse_CreateRsaKeyPairForDunvale(QNetworkReply *reply)
{
    importServerKeyPair(readAnswer(reply, Envelope::standard(), QStringLiteral("Key Pair Created"), true));
}

void CertificateInfoModal::serverResponse_CreateRsaKeyPairForOthers(QNetworkReply *reply)
{
    importServerKeyPair(readAnswer(reply, Envelope::standard(), QStringLiteral("Key Pair Created"), true));
}

void CertificateInfoModal::importServerKeyPair(const Answer &answer)
{
    if (reportedDownloadFailure(answer))
        return;
}
