#pragma once

// The certificate wizard's card list, made on a thread of its own: the installed PKCS#11
// modules, the cards in the readers as PKCS#11 slot records, every card's certificates, and
// the pairs of card and certificate for the wizard's card carousel. The four lists belong to
// the caller, which must not touch them until actionCompleted has arrived.

#include <QList>
#include <QMetaType>
#include <QThread>

#include <cstdint>
#include <vector>

#include "velk-certificate.h"
#include "velk-pcsc.h"
#include "velk-pkcs11.h"
#include "velk-smartcard.h"

// One card of the card list and one of its certificates in the certificate list (-1: none).
struct SmartCardAndCertificate {
    qint64 cardIndex;
    qint32 certificateIndex;
};

Q_DECLARE_METATYPE(std::vector<velk::kxsigner::pcsc::SmartCard>)
Q_DECLARE_METATYPE(std::vector<velk::kxsigner::pkcs11::PKCS11Card>)
Q_DECLARE_METATYPE(std::vector<velk::x509::Certificate>)
Q_DECLARE_METATYPE(QList<SmartCardAndCertificate>)

class Action_ListDrivers : public QThread {
    Q_OBJECT
public:
    Action_ListDrivers(std::vector<velk::smartcard::SmartCard> *modules,
                       std::vector<velk::kxsigner::pkcs11::PKCS11Card> *cards,
                       std::vector<velk::x509::Certificate> *certificates, QList<SmartCardAndCertificate> *pairs,
                       QObject *parent = nullptr);

    // Appends one card's certificates, latest end of validity first, and their pairs; a card
    // without certificates gets the one pair (card, -1).
    static void appendCardCertificates(qint64 cardIndex, std::vector<velk::x509::Certificate> cardCertificates,
                                       std::vector<velk::x509::Certificate> *certificates,
                                       QList<SmartCardAndCertificate> *pairs);

signals:
    void actionCompleted();

protected:
    void run() override;

private:
    std::vector<velk::smartcard::SmartCard> *modules;
    std::vector<velk::kxsigner::pkcs11::PKCS11Card> *cards;
    std::vector<velk::x509::Certificate> *certificates;
    QList<SmartCardAndCertificate> *pairs;
};
