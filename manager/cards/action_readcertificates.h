#pragma once

// Reads the certificates of one card on a thread of its own and reports once, whatever happens:
// AKIS cards over PC/SC (with the identity card's certificate when the card is one), every other
// card through its PKCS#11 module. The owner reads one card at a time.

#include <QMetaType>
#include <QString>
#include <QThread>

#include <vector>

#include "velk-certificate.h"
#include "velk-pcsc.h"
#include "velk-pkcs11.h"

struct ReadCardResult {
    velk::kxsigner::pcsc::SmartCard card;             // with the module path filled in when it was empty
    velk::kxsigner::pkcs11::PKCS11Card pkcs11Card;    // the same card as a PKCS#11 slot record
    std::vector<velk::x509::Certificate> certificates; // latest end of validity first
    QString error;                                     // empty on success
};

Q_DECLARE_METATYPE(ReadCardResult)

// Appends the national identity card's certificate of the card in the slot, when one is read.
void appendIdentityCardCertificate(int slot, std::vector<velk::x509::Certificate> *certificates);

class Action_ReadCertificatesForSmartCard : public QThread {
    Q_OBJECT
public:
    explicit Action_ReadCertificatesForSmartCard(const velk::kxsigner::pcsc::SmartCard &card,
                                                 QObject *parent = nullptr);

    static velk::kxsigner::pkcs11::PKCS11Card toPkcs11Card(const velk::kxsigner::pcsc::SmartCard &card);

signals:
    void completed(const ReadCardResult &result);

protected:
    void run() override;

private:
    velk::kxsigner::pcsc::SmartCard card;
};
