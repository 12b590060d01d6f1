/*
 * Completes one card's record, reads its certificates and hands the outcome over in a single
 * signal. The thread works on a copy of the card: the check fills in a missing module path and
 * names the first thing that rules out a read, the library name then decides between the AKIS and
 * the PKCS#11 way, and the list is sorted before it is sent. Failed checks and exceptions travel
 * as text in the same result.
 */
#include "action_readcertificates.h"

#include <QDebug>
#include <QFileInfo>

#include <algorithm>
#include <exception>

#include "kxsigner-facade.h"
#include "velk-akis.h"
#include "velk-commons.h"
#include "velk-smartcard.h"
#include "velk-tckk.h"

namespace {

QString utf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// The first check that fails, or an empty text.
QString checkCard(velk::kxsigner::pcsc::SmartCard *card)
{
    const QString label = utf8(card->readerName).trimmed();
    const QString driver = utf8(card->libraryName).trimmed();
    if (label.isEmpty())
        return QStringLiteral("SmartCard.label is empty");
    if (driver.isEmpty())
        return QStringLiteral("SmartCard.driver is empty for reader '%1'").arg(label);
    // The resolved path is written back into the caller's card, in both its narrow and wide form,
    // so the read and the reported result use the same module.
    if (card->driverPath.empty()) {
        QString path;
        velk::smartcard::findDriverPathOfLibrary(getOperatingSystem(), card->libraryName, &path);
        card->driverPath = path.toStdString();
        card->driverPathWide = path.toStdWString();
    }
    const QString path = utf8(card->driverPath).trimmed();
    // AKIS cards are read by slot number alone, so a missing module path does not stop them.
    if (driver != QLatin1String("akisp11")) {
        if (path.isEmpty())
            return QStringLiteral("driverPath is empty after resolution (reader='%1', driver='%2')")
                .arg(label, utf8(card->libraryName));
        if (!QFileInfo::exists(path))
            return QStringLiteral("driverPath does not exist: '%1' (reader='%2', driver='%3')")
                .arg(path, label, utf8(card->libraryName));
    }
    // Slots count from 1, as the polling monitor numbers its readers; its 0 stands for a reader it
    // has no number for and is refused here.
    if (card->slotId < 1)
        return QStringLiteral("slotID is invalid (%1) for reader '%2'").arg(card->slotId).arg(label);
    return QString();
}

std::vector<velk::x509::Certificate> readCertificates(const velk::kxsigner::pcsc::SmartCard &card)
{
    std::vector<velk::x509::Certificate> list;
    // This must stay the same trimmed comparison as in checkCard: a name exempted from the path
    // checks there but not matched here would reach the PKCS#11 call with an unchecked path.
    if (utf8(card.libraryName).trimmed() == QLatin1String("akisp11")) {
        qInfo() << "[card-read] akisp11 listAKISCertificates slot=" << card.slotId;
        velk::kxsigner::pcsc::listAKISCertificates(card.slotId, &list);
        if (card.isTCKK)
            appendIdentityCardCertificate(card.slotId, &list);
        return list;
    }
    const QString path = utf8(card.driverPath).trimmed();
    qInfo() << "[card-read] pkcs11 listCertificatesOnProvidedSlot" << "slot=" << card.slotId << "driverPath=" << path;
    velk::kxsigner::listCertificatesOnProvidedSlot(path, card.slotId, utf8(card.readerName), &list);
    return list;
}

} // namespace

void appendIdentityCardCertificate(int slot, std::vector<velk::x509::Certificate> *certificates)
{
    QByteArray der;
    velk::kxsigner::pcsc::retrieveTCKKCertificate(slot, &der);
    // No bytes means no certificate was read, and the list stays as it was.
    if (der.isEmpty())
        return;
    velk::x509::Certificate certificate;
    velk::x509::buildCertificateFromData(der, &certificate);
    certificates->push_back(certificate);
}

Action_ReadCertificatesForSmartCard::Action_ReadCertificatesForSmartCard(const velk::kxsigner::pcsc::SmartCard &card,
                                                                         QObject *parent)
    : QThread(parent), card(card)
{
    // The signal is emitted on the worker thread, and a queued delivery to a receiver on another
    // thread can copy its argument only if the type is registered.
    qRegisterMetaType<ReadCardResult>("ReadCardResult");
}

velk::kxsigner::pkcs11::PKCS11Card
Action_ReadCertificatesForSmartCard::toPkcs11Card(const velk::kxsigner::pcsc::SmartCard &card)
{
    velk::kxsigner::pkcs11::PKCS11Card slot;
    slot.terminal = card.cardType;
    slot.tokenLabel = card.readerName;
    slot.driverPath = utf8(card.driverPath);
    slot.library = card.libraryName;
    slot.slotId = card.slotId;
    slot.firstFlag = card.firstFlag;
    slot.isCardInserted = card.isCardInserted;
    slot.providesPINReader = card.providesPINReader;
    slot.isTCKK = card.isTCKK;
    return slot;
}

void Action_ReadCertificatesForSmartCard::run()
{
    ReadCardResult result;
    velk::kxsigner::pcsc::SmartCard working = card;
    // Set before the checks, so that a result built after an exception still names the card.
    result.card = working;
    try {
        const QString failure = checkCard(&working);
        result.card = working;
        result.pkcs11Card = toPkcs11Card(working);
        if (!failure.isEmpty()) {
            result.error = failure;
            emit completed(result);
            return;
        }
        qInfo() << "[card-read] start" << "label=" << utf8(working.readerName) << "slot=" << working.slotId
                << "driver=" << utf8(working.libraryName) << "driverPath=" << utf8(working.driverPath);
        std::vector<velk::x509::Certificate> list = readCertificates(working);
        // Descending by end of validity: ends of 100, 300 and 200 come out as 300, 200, 100.
        std::sort(list.begin(), list.end(), [](const velk::x509::Certificate &a, const velk::x509::Certificate &b) {
            return a.notAfterMs > b.notAfterMs;
        });
        result.certificates = std::move(list);
    } catch (const std::exception &exception) {
        // An exception leaving a thread's run would end the program, so it becomes an error text
        // with an empty list.
        result.certificates.clear();
        result.error = QStringLiteral("std::exception: %1").arg(QString::fromLocal8Bit(exception.what()));
    } catch (...) {
        result.certificates.clear();
        result.error = QStringLiteral("Unknown exception");
    }
    emit completed(result);
}
