/*
 * Joins system properties and network hardware addresses into one text and hashes it, so a change
 * in one input gives a different fingerprint.
 */
#include "velk-computer.h"

#include <QCryptographicHash>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QStringList>
#include <QSysInfo>

namespace velk::device {

bool generateUniqueComputerFingerprint(QString &fingerprint)
{
    QStringList items{QSysInfo::productType(),    QSysInfo::productVersion(),
                      QSysInfo::kernelType(),     QSysInfo::kernelVersion(),
                      QSysInfo::currentCpuArchitecture(), QHostInfo::localHostName()};
    const auto interfaces = QNetworkInterface::allInterfaces();
    // Addresses are added in the order Qt lists the interfaces, unsorted, so the same set in
    // another order hashes differently.
    for (const QNetworkInterface &interface : interfaces) {
        const auto flags = interface.flags();
        // An interface going up or down between calls therefore changes the result too.
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        const QString address = interface.hardwareAddress();
        if (!address.isEmpty())
            items << address;
    }
    const QByteArray digest =
        QCryptographicHash::hash(items.join(QLatin1Char('|')).toUtf8(), QCryptographicHash::Sha256);
    fingerprint = QString::fromLatin1(digest.toHex());
    return true;
}

} // namespace velk::device
