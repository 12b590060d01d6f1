/*
 * Collects what the card carousel shows and links it by index. The worker thread fills the
 * caller's lists in a fixed order: drivers, readers, the card records made from those readers,
 * then the certificates of one card after another. A pair holds positions in the card and
 * certificate lists, so neither list may be reordered or shortened once pairs exist. The
 * completion signal comes last, when nothing writes to the lists any more.
 */
#include "listdriversaction.h"

#include <QDebug>

#include <algorithm>
#include <mutex>

#include <easylogging++.h>

#include "action_readcertificates.h"
#include "kxsigner-facade.h"
#include "velk-akis.h"

namespace {

const char *const logPrefix = "SmartCardAction: ";

// A card's certificates; a card whose listing throws a code is entered without certificates,
// since the wizard waits for the list whatever happens.
std::vector<velk::x509::Certificate> readCardCertificates(const velk::kxsigner::pkcs11::PKCS11Card &card)
{
    std::vector<velk::x509::Certificate> list;
    try {
        // Cards of the akisp11 library are listed through the PC/SC function by slot; the others
        // go through the PKCS#11 module at their driver path.
        if (card.library != "akisp11") {
            velk::kxsigner::listCertificatesOnProvidedSlot(card.driverPath, card.slotId, &list);
            return list;
        }
        velk::kxsigner::pcsc::listAKISCertificates(card.slotId, &list);
        if (card.isTCKK) {
            LOG(INFO) << logPrefix << "----------------- Trying to read TCKK certificate --------------------";
            appendIdentityCardCertificate(card.slotId, &list);
            LOG(INFO) << logPrefix << "----------------- Completed reading TCKK certificate --------------------";
        }
    } catch (int code) {
        LOG(WARNING) << logPrefix << "Cannot list the certificates of " << card.tokenLabel << ": " << code;
        // Certificates read before the throw are dropped too, so a card is entered with its full
        // list or with none; this includes AKIS certificates already listed when the identity card
        // step throws.
        list.clear();
    } catch (unsigned long code) {
        LOG(WARNING) << logPrefix << "Cannot list the certificates of " << card.tokenLabel << ": " << code;
        list.clear();
    } catch (...) {
        LOG(WARNING) << logPrefix << "Cannot list the certificates of " << card.tokenLabel;
        list.clear();
    }
    return list;
}

} // namespace

Action_ListDrivers::Action_ListDrivers(std::vector<velk::smartcard::SmartCard> *modules,
                                       std::vector<velk::kxsigner::pkcs11::PKCS11Card> *cards,
                                       std::vector<velk::x509::Certificate> *certificates,
                                       QList<SmartCardAndCertificate> *pairs, QObject *parent)
    : QThread(parent), modules(modules), cards(cards), certificates(certificates), pairs(pairs)
{
    // Signals that cross threads in a queued connection need their argument types registered by
    // name. Once per process is enough, however many workers are created.
    static std::once_flag registered;
    std::call_once(registered, [] {
        qRegisterMetaType<std::vector<velk::kxsigner::pcsc::SmartCard>>(
            "std::vector<velk::kxsigner::pcsc::SmartCard>");
        qRegisterMetaType<std::vector<velk::kxsigner::pkcs11::PKCS11Card>>(
            "std::vector<velk::kxsigner::pkcs11::PKCS11Card>");
        qRegisterMetaType<std::vector<velk::x509::Certificate>>("std::vector<velk::x509::Certificate>");
        qRegisterMetaType<QList<SmartCardAndCertificate>>("QList<SmartCardAndCertificate>");
    });
}

void Action_ListDrivers::appendCardCertificates(qint64 cardIndex, std::vector<velk::x509::Certificate> cardCertificates,
                                                std::vector<velk::x509::Certificate> *certificates,
                                                QList<SmartCardAndCertificate> *pairs)
{
    // Keeps a card without certificates visible in the pairs; without this entry the loop below
    // would add nothing for it.
    if (cardCertificates.empty()) {
        pairs->append({cardIndex, -1});
        return;
    }
    // By the instant of the end of validity, so that no local-time reading of the text reorders them.
    std::stable_sort(cardCertificates.begin(), cardCertificates.end(),
                     [](const velk::x509::Certificate &a, const velk::x509::Certificate &b) {
                         // Descending order; the stable sort leaves certificates with the same end
                         // in the order the card gave them. The vector was taken by value, so the
                         // caller's own list is not reordered.
                         return a.notAfterMs > b.notAfterMs;
                     });
    // Taken before anything is appended, as the offset of this card's certificates: with 3 already
    // in the list, card 1 with two certificates gets the pairs (1, 3) and (1, 4).
    const auto base = static_cast<qint32>(certificates->size());
    for (size_t j = 0; j < cardCertificates.size(); ++j) {
        certificates->push_back(cardCertificates[j]);
        pairs->append({cardIndex, base + static_cast<qint32>(j)});
    }
}

void Action_ListDrivers::run()
{
    velk::smartcard::listInstalledSmartCardDrivers(modules);
    std::vector<velk::kxsigner::pcsc::SmartCard> readers;
    velk::kxsigner::pcsc::listSmartCards(&readers);
    // Counted before the reader list is handed on by pointer, so the log shows what the listing
    // itself found.
    const size_t readerCount = readers.size();
    qInfo().nospace() << "Plugged-in cards " << readerCount;
    velk::kxsigner::retrievePKCS11CardsFromSmartCards2(&readers, cards);

    for (size_t i = 0; i < cards->size(); ++i)
        appendCardCertificates(static_cast<qint64>(i), readCardCertificates((*cards)[i]), certificates, pairs);

    LOG(INFO) << logPrefix << "--> Plugged-in cards " << readerCount;
    LOG(INFO) << logPrefix << "--> List of cards and certificates: " << pairs->size();
    emit actionCompleted();
}
