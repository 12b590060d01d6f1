// Slot and certificate listing of the facade.

#include <set>
#include <stdexcept>

#include <easylogging++.h>

#include "kxsigner-facade.h"
#include "velk-signer.h"

using velk::kxsigner::pkcs11::PKCS11Card;
using velk::kxsigner::pkcs11::SignerContext;

namespace velk::kxsigner {

namespace {

// Builds the slot record from what the reader listing already knows, without opening a PKCS#11
// module. No token is asked for its label, so the reader's name stands in both name fields.
PKCS11Card slotOfAkisReader(const velk::kxsigner::pcsc::SmartCard &reader)
{
    PKCS11Card slot;
    slot.terminal = reader.readerName;
    slot.tokenLabel = reader.readerName;
    slot.driverPath = QString::fromLatin1(reader.driverPath.data(), int(reader.driverPath.size()));
    slot.library = reader.libraryName;
    slot.slotId = reader.slotId;
    slot.firstFlag = reader.firstFlag;
    slot.isCardInserted = reader.isCardInserted;
    slot.providesPINReader = reader.providesPINReader;
    slot.isTCKK = reader.isTCKK;
    return slot;
}

// The slots reach *cards only after the whole module has been listed. A listing that throws
// therefore adds nothing, not a part of its slots.
void listModule(const velk::smartcard::SmartCard &module, std::vector<PKCS11Card> *cards)
{
    SignerContext context;
    context.library = module.libraryName;
    context.driverPath = QString::fromStdWString(module.driverPathWide);
    // The layer empties the list it fills: each module gets its own.
    std::vector<PKCS11Card> moduleCards;
    velk::kxsigner::pkcs11::listModuleSlots(&context, &moduleCards);
    cards->insert(cards->end(), moduleCards.begin(), moduleCards.end());
}

} // namespace

void retrievePKCS11CardsFromSmartCards(std::vector<velk::smartcard::SmartCard> *modules,
                                       std::vector<PKCS11Card> *cards)
{
    LOG(INFO) << "KXSigner : " << "Retrieving slotIDs for the smart cards";
    if (!modules || !cards)
        return;
    for (const velk::smartcard::SmartCard &module : *modules) {
        // The try sits inside the loop so that the modules after a failing one are still listed.
        // Thrown types are matched without number conversions, hence separate handlers for int and
        // unsigned long codes.
        try {
            listModule(module, cards);
        } catch (int code) {
            LOG(ERROR) << "KXSigner : " << "Runtime error occurred " << code;
        } catch (unsigned long code) {
            LOG(ERROR) << "KXSigner : " << "Runtime error occurred " << code;
        } catch (const char *text) {
            LOG(ERROR) << "KXSigner : " << "Runtime error occurred " << (text ? text : "");
        } catch (const std::runtime_error &error) {
            LOG(ERROR) << "KXSigner : " << "Runtime error occurred " << error.what();
        } catch (...) {
            LOG(ERROR) << "KXSigner : " << "Unknown error occurred";
        }
    }
}

// One pass sorts the readers. For AKIS, type A, type A and type B, *cards first gets the AKIS
// slot, *readers keeps the other three, and two modules are listed: that of the first A reader and
// that of B.
void retrievePKCS11CardsFromSmartCards2(std::vector<velk::kxsigner::pcsc::SmartCard> *readers,
                                        std::vector<PKCS11Card> *cards)
{
    if (!readers || !cards)
        return;
    std::vector<velk::smartcard::SmartCard> modules;
    std::set<std::string> cardTypes;
    for (auto reader = readers->begin(); reader != readers->end();) {
        if (reader->libraryName == velk::kxsigner::pkcs11::AKIS_LIBRARY) {
            // The record has to be taken before the erase destroys the reader. The erase returns
            // the next element, so this branch must not advance the iterator again.
            cards->push_back(slotOfAkisReader(*reader));
            reader = readers->erase(reader);
            continue;
        }
        // The insert reports true only for a card type not seen before, so two readers of one type
        // do not list the same slots twice.
        if (cardTypes.insert(reader->cardType).second) {
            velk::smartcard::SmartCard module;
            module.libraryName = reader->libraryName;
            module.driverPathWide = reader->driverPathWide;
            modules.push_back(module);
        }
        ++reader;
    }
    // With AKIS readers alone there is nothing left to list, and the retrieval record is not
    // written.
    if (!modules.empty())
        retrievePKCS11CardsFromSmartCards(&modules, cards);
}

// Sets the slot number and leaves the two hints at their defaults; the overload below does the
// opposite. Codes thrown by the layer below are not caught in either.
void listCertificatesOnProvidedSlot(const QString &driverPath, int slotId,
                                    std::vector<velk::x509::Certificate> *certificates, const std::string &library)
{
    SignerContext context;
    context.library = library;
    context.driverPath = driverPath;
    context.slotId = slotId;
    velk::kxsigner::pkcs11::listModuleCertificates(&context, certificates);
}

void listCertificatesOnProvidedSlot(const QString &driverPath, int slotIndexHint, const QString &tokenLabelHint,
                                    std::vector<velk::x509::Certificate> *certificates)
{
    SignerContext context;
    context.driverPath = driverPath;
    context.slotIndexHint = slotIndexHint;
    context.tokenLabelHint = tokenLabelHint;
    velk::kxsigner::pkcs11::listModuleCertificates(&context, certificates);
}

} // namespace velk::kxsigner
