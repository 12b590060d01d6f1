// "listCardTypeAndSlots", "listTCKKReaders" and "monitorSmartCardActivity".

#include <vector>

#include <easylogging++.h>

#include "kxsigner-certificate-item.h"
#include "kxsigner-commands.h"
#include "kxsigner-facade.h"
#include "kxsigner-listing.h"
#include "kxsigner-reply.h"
#include "velk-log-values.h"
#include "velk-pcsc.h"

namespace velk::kxsigner {

namespace {

// The flags are sent as words because base64Pair takes text: "true" goes out as "dHJ1ZQ==".
const char *flagText(bool value)
{
    return value ? "true" : "false";
}

// Answers both "no reader" and "no card". The code goes through compactPair, so no blank follows
// its colon, unlike the pairs written by responseCode(). reply() closes the single object into an
// array, so callers get the same outer shape as from replyList.
std::string noTerminalReply(const QString &jobUUID, const QString &transactionUUID)
{
    return ReplyObject()
        .compactPair("responseCode", std::to_string(codes::ERROR_NO_TERMINAL_FOUND))
        .nonce()
        .jobUUID(jobUUID)
        .transactionUUID(transactionUUID)
        .reply();
}

} // namespace

namespace detail {

// Works in two passes, because the "aetpkss1" entry may stand after the "akisp11" entry it makes
// redundant.
void removeCardsSeenTwice(std::vector<pkcs11::PKCS11Card> *cards)
{
    const pkcs11::PKCS11Card *lastAet = nullptr;
    for (const pkcs11::PKCS11Card &card : *cards) {
        if (card.library == "aetpkss1")
            lastAet = &card;
    }
    // Without an "aetpkss1" entry there is nothing to compare with, and the list stays as it is.
    if (!lastAet)
        return;
    // Only one terminal counts. With "aetpkss1" entries on A and then on B, an "akisp11" entry on
    // B goes and one on A stays.
    const std::string terminal = lastAet->terminal;
    std::vector<pkcs11::PKCS11Card> kept;
    for (const pkcs11::PKCS11Card &card : *cards) {
        if (card.library == "akisp11" && card.terminal == terminal) {
            LOG(INFO) << "KXSigner : " << "Removing smartcard with card type " << card.terminal << " and driver "
                      << card.library;
            continue;
        }
        kept.push_back(card);
    }
    *cards = std::move(kept);
}

} // namespace detail

// Goes from readers to PKCS#11 cards to one reply object per card. Finding no readers and finding
// no cards give the same reply, so a client cannot tell the two apart from the response code.
std::string listCardTypeAndSlotsAsJSON(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method listCardTypeAndSlots";
    const QString transactionUUID = request::text(request.object, "transactionUUID");
    const QString jobUUID = request::text(request.object, "jobUUID");

    std::vector<pcsc::SmartCard> readers;
    pcsc::listSmartCards(&readers);
    if (readers.empty()) {
        LOG(INFO) << "KXSigner : " << "No smartcard detected";
        return noTerminalReply(jobUUID, transactionUUID);
    }
    std::vector<pkcs11::PKCS11Card> cards;
    // The second step works on the readers found above and fills cards, which is what the reply is
    // built from; the readers themselves are not listed.
    retrievePKCS11CardsFromSmartCards2(&readers, &cards);
    if (cards.empty()) {
        LOG(INFO) << "KXSigner : " << "No smartcard detected";
        std::string reply = noTerminalReply(jobUUID, transactionUUID);
        LOG(INFO) << "KXSigner : " << "Completed action - listCardTypeAndSlots";
        return reply;
    }
    // Cannot empty the list, since the "aetpkss1" entry that causes a removal is itself kept. That
    // is why the check for no cards can stand before it.
    detail::removeCardsSeenTwice(&cards);

    std::vector<std::string> items;
    for (const pkcs11::PKCS11Card &card : cards) {
        LOG(INFO) << "KXSigner : " << card.terminal << " at slot ID " << card.slotId;
        // Each item carries its own response code, both identifiers and a freshly made nonce. It
        // ends with object() rather than reply(), because replyList adds the brackets around the
        // whole list. The terminal name is sent twice, as "terminal" and as "cardType".
        items.push_back(ReplyObject()
                            .base64Pair("terminal", card.terminal)
                            .base64Pair("slotId", std::to_string(card.slotId))
                            .responseCode(codes::RESPONSE_SUCCESSFUL)
                            .base64Pair("library", card.library)
                            .transactionUUID(transactionUUID)
                            .jobUUID(jobUUID)
                            .nonce()
                            .base64Pair("smartCardType", "token")
                            .base64Pair("providesPINReader", flagText(card.providesPINReader))
                            .base64Pair("isCardInserted", flagText(card.isCardInserted))
                            .base64Pair("cardType", card.terminal)
                            .object());
    }
    std::string reply = replyList(items);
    LOG(INFO) << "KXSigner : " << "Completed action - listCardTypeAndSlots";
    return reply;
}

// Builds its entries straight from the readers, with no PKCS#11 step and no removal of duplicates,
// so an entry has no "library" pair. Otherwise it carries the same keys as
// listCardTypeAndSlotsAsJSON, though in another order.
std::string listTCKKReadersAsJSON(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method listTCKKReadersAsJSON";
    const QString transactionUUID = request::text(request.object, "transactionUUID");
    const QString jobUUID = request::text(request.object, "jobUUID");

    std::vector<pcsc::SmartCard> readers;
    pcsc::listTCKKReaders(&readers);
    if (readers.empty()) {
        LOG(INFO) << "KXSigner : " << "No smartcard detected";
        return noTerminalReply(jobUUID, transactionUUID);
    }
    std::vector<std::string> items;
    for (const pcsc::SmartCard &reader : readers) {
        // The reader's name serves as "terminal" and as "cardType", and the fixed "smartCardType"
        // tells these entries from the "token" ones of the other listing.
        items.push_back(ReplyObject()
                            .responseCode(codes::RESPONSE_SUCCESSFUL)
                            .transactionUUID(transactionUUID)
                            .jobUUID(jobUUID)
                            .nonce()
                            .base64Pair("terminal", reader.readerName)
                            .base64Pair("slotId", std::to_string(reader.slotId))
                            .base64Pair("smartCardType", "tckk-standard-card-reader")
                            .base64Pair("providesPINReader", flagText(reader.providesPINReader))
                            .base64Pair("isCardInserted", flagText(reader.isCardInserted))
                            .base64Pair("cardType", reader.readerName)
                            .object());
    }
    std::string reply = replyList(items);
    LOG(INFO) << "KXSigner : " << "Completed action - listTCKKReadersAsJSON";
    return reply;
}

std::string monitorCardEventsAsJSON(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method monitorCardEventsAsJSON";
    const QString transactionUUID = request::text(request.object, "transactionUUID");
    const QString jobUUID = request::text(request.object, "jobUUID");

    // The duration is text from the request, so it passes through loggableText before it reaches
    // the log.
    const std::string duration = request::utf8(request.object, "duration");
    LOG(INFO) << "KXSigner : " << "Monitoring smartcard activity for " << velk::logging::loggableText(duration)
              << " seconds";
    // A single object, closed by reply() and not by replyList. The result goes through base64Pair
    // like the values of the listings, so "0" is sent as "MA==".
    std::string reply = ReplyObject()
                            .responseCode(codes::RESPONSE_SUCCESSFUL)
                            .transactionUUID(transactionUUID)
                            .nonce()
                            .jobUUID(jobUUID)
                            .base64Pair("monitoringResult", "0")
                            .reply();
    LOG(INFO) << "KXSigner : " << "Completed monitorCardEventsAsJSON";
    return reply;
}

} // namespace velk::kxsigner
