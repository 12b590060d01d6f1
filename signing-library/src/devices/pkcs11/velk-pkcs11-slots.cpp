// Token-present slots of a module, slot resolution and the certificates on a slot.

#include <cstdio>
#include <cstring>

#include <easylogging++.h>

#include "velk-commons.h"
#include "velk-log-values.h"
#include "velk-pkcs11-objects.h"
#include "velk-pkcs11-slots.h"

using velk::kxsigner::pkcs11::PKCS11Card;
using velk::kxsigner::pkcs11::SignerContext;

namespace {

// A module reporting more token-present slots than this is not believed.
constexpr CK_ULONG MAX_SLOTS = 4096;

// Token labels are fixed-width fields padded with blanks and without a terminating zero, so the
// width must be given. A label of nothing but padding gives an empty string.
std::string trimmedTokenLabel(const unsigned char *label, size_t width)
{
    // The explicit length of 5 is needed because the set starts with a zero byte; without it the
    // string would end there and nothing would be trimmed.
    static const std::string blanks("\0\t\n\r ", 5);
    const std::string text(reinterpret_cast<const char *>(label), width);
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(blanks);
    // For two blanks, "ABC" and padding, first is 2 and last is 4, so three characters are taken.
    return text.substr(first, last - first + 1);
}

// Trims white space at both ends and makes every run of blanks one blank.
QString normalisedLabel(const QString &label)
{
    // Each pass of the loop below turns pairs of blanks into one, so a run of four becomes two and
    // then one. Tabs inside the text stay.
    QString text = label.trimmed();
    while (text.contains(QLatin1String("  ")))
        text.replace(QLatin1String("  "), QLatin1String(" "));
    return text;
}

// Gets the token-present slot ids: 0, 224 when there are none, or the module's code.
CK_RV tokenPresentSlots(CK_FUNCTION_LIST_PTR functions, std::vector<CK_SLOT_ID> *ids)
{
    CK_ULONG count = 0;
    // A null list asks only for the number of slots.
    CK_RV rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK)
        return rv;
    if (count == 0)
        return velk::kxsigner::pkcs11::PKCS11_TOKEN_NOT_PRESENT;
    // Checked before the allocation, so a wild count cannot ask for a huge vector.
    if (count > MAX_SLOTS)
        return velk::kxsigner::pkcs11::PKCS11_GENERAL_ERROR;
    ids->assign(count, 0);
    rv = functions->C_GetSlotList(CK_TRUE, ids->data(), &count);
    // A token inserted between the two calls makes the list too short. The module then gives the
    // new count, which is checked against the limit again. There is one retry; a second failure
    // goes back to the caller as its code.
    if (rv == CKR_BUFFER_TOO_SMALL) {
        if (count > MAX_SLOTS)
            return velk::kxsigner::pkcs11::PKCS11_GENERAL_ERROR;
        ids->assign(count, 0);
        rv = functions->C_GetSlotList(CK_TRUE, ids->data(), &count);
    }
    if (rv != CKR_OK)
        return rv;
    // A token removed in between leaves fewer ids. Without the cut, the zeros at the end would be
    // taken for slot id 0.
    if (count < ids->size())
        ids->resize(count);
    return CKR_OK;
}

} // namespace

// Needs a loaded and initialised module. Once the arguments are accepted the list is emptied, so a
// failure never leaves old cards in it. A slot that cannot give its token information is left out,
// so a position in cards can differ from the position in the module's own list.
CK_RV listSlotsAfterLoadingLibrary(SignerContext *context, std::vector<PKCS11Card> *cards)
{
    if (!context || !cards || !context->functions)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    cards->clear();
    LOG(INFO) << "PKCS11 : " << "Executing listSlotsAfterLoadingLibrary for "
              << velk::logging::loggableText(context->library);
    CK_FUNCTION_LIST_PTR functions = context->functions;

    std::vector<CK_SLOT_ID> ids;
    const CK_RV rv = tokenPresentSlots(functions, &ids);
    if (rv != CKR_OK)
        return rv;

    for (size_t i = 0; i < ids.size(); ++i) {
        CK_SLOT_INFO slotInfo;
        std::memset(&slotInfo, 0, sizeof slotInfo);
        const CK_RV slotRv = functions->C_GetSlotInfo(ids[i], &slotInfo);
        CK_TOKEN_INFO tokenInfo;
        std::memset(&tokenInfo, 0, sizeof tokenInfo);
        if (functions->C_GetTokenInfo(ids[i], &tokenInfo) != CKR_OK)
            continue;

        PKCS11Card card;
        card.library = context->library;
        card.driverPath = context->driverPath;
        // The id is narrowed to 32 bits. An id of 2147483648 becomes negative, which
        // resolveSlotUsingListSlots refuses.
        card.slotId = static_cast<int32_t>(ids[i]);
        // A failed slot query costs only the terminal name; the card is still listed. The
        // description is a fixed-width field, hence the explicit size.
        if (slotRv == CKR_OK)
            card.terminal = removeNonAlphaNumericCharacters(
                std::string(reinterpret_cast<const char *>(slotInfo.slotDescription), sizeof slotInfo.slotDescription));
        card.tokenLabel = trimmedTokenLabel(tokenInfo.label, sizeof tokenInfo.label);
        LOG(INFO) << "PKCS11 : " << "Slot[" << i << "] CK_SLOT_ID=" << ids[i] << " tokenLabel="
                  << velk::logging::loggableText(card.tokenLabel)
                  << " driver=" << velk::logging::loggableText(context->library);
        cards->push_back(card);
    }
    return cards->empty() ? velk::kxsigner::pkcs11::PKCS11_TOKEN_NOT_PRESENT : CKR_OK;
}

namespace velk::kxsigner::pkcs11 {

// Ranks how well a label fits the hint, ignoring case and extra blanks. The hint "My  Token"
// scores 100 against "my token", and "token" scores 80 because one contains the other. A shared
// vendor word alone gives 50, and 0 means no match.
int tokenLabelScore(const QString &hint, const QString &label)
{
    const QString a = normalisedLabel(hint).toLower();
    const QString b = normalisedLabel(label).toLower();
    // An empty string is contained in every string, so without this test a token without a label
    // would score 80 for any hint.
    if (a.isEmpty() || b.isEmpty())
        return 0;
    if (a == b)
        return 100;
    if (a.contains(b) || b.contains(a))
        return 80;
    if (a.contains(QLatin1String("safenet")) && b.contains(QLatin1String("safenet")))
        return 50;
    return 0;
}

} // namespace velk::kxsigner::pkcs11

// Picks a card by label first and by position second, and stores its id in context->slotId. The
// module must be loaded and initialised. On failure slotId keeps its earlier value.
CK_RV resolveSlotUsingListSlots(SignerContext *context)
{
    if (!context)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    std::vector<PKCS11Card> cards;
    const CK_RV rv = listSlotsAfterLoadingLibrary(context, &cards);
    if (rv != CKR_OK)
        return rv;

    const int count = static_cast<int>(cards.size());
    // The position hint counts from 1 within the listed cards. With three cards a hint of 2 picks
    // cards[1], while 0 or 4 falls back to cards[0].
    const bool indexInRange = context->slotIndexHint >= 1 && context->slotIndexHint <= count;
    size_t chosen = indexInRange ? static_cast<size_t>(context->slotIndexHint - 1) : 0;
    // Tested after normalising, so a hint of only blanks counts as no label and the position
    // decides.
    if (!normalisedLabel(context->tokenLabelHint).isEmpty()) {
        int best = 0;
        size_t bestSlot = 0;
        for (size_t i = 0; i < cards.size(); ++i) {
            const int score = velk::kxsigner::pkcs11::tokenLabelScore(
                context->tokenLabelHint, QString::fromUtf8(cards[i].tokenLabel.c_str()));
            // Strictly greater, so of several cards with the same score the first one listed is
            // kept.
            if (score > best) {
                best = score;
                bestSlot = i;
            }
        }
        // No label matches at all: the position decides, as without a label.
        if (best > 0)
            chosen = bestSlot;
    }
    // cards[chosen] exists because a successful listing holds at least one card.
    if (cards[chosen].slotId < 0)
        return velk::kxsigner::pkcs11::PKCS11_GENERAL_ERROR;
    context->slotId = cards[chosen].slotId;
    LOG(INFO) << "PKCS11 : " << "Resolved PKCS#11 slotID=" << context->slotId
              << " tokenLabelHint=" << context->tokenLabelHint.toUtf8().toStdString()
              << " slotIndexHint=" << context->slotIndexHint;
    return CKR_OK;
}

// Expects the library to be loaded and initialises the module itself.
void printSlots(SignerContext *context)
{
    if (!context || !context->functions)
        return;
    initializePKCS11AfterLoadingLibrary(context);
    if (!context->initialized)
        return;
    CK_ULONG count = 0;
    CK_RV rv = context->functions->C_GetSlotList(CK_TRUE, nullptr, &count);
    checkReturnValue(rv, "get slot list");
    if (rv != CKR_OK || count > MAX_SLOTS)
        return;
    std::vector<CK_SLOT_ID> ids(count, 0);
    // With a count of 0 the second call is skipped and the output is a slot count of 0.
    if (count > 0 && context->functions->C_GetSlotList(CK_TRUE, ids.data(), &count) != CKR_OK)
        return;
    if (count < ids.size())
        ids.resize(count);
    std::printf("slot count: %d\n", static_cast<int>(ids.size()));
    for (CK_SLOT_ID id : ids) {
        CK_SLOT_INFO info;
        // Zeroed so that a failed query prints an empty description. The %.64s below stops at the
        // field's width, as the field need not end with a zero.
        std::memset(&info, 0, sizeof info);
        context->functions->C_GetSlotInfo(id, &info);
        std::printf("Slot ID: %lu Slot Description: %.64s\n", id, reinterpret_cast<const char *>(info.slotDescription));
    }
}

void printCertificates(SignerContext *) {}

std::string charToString2(unsigned char byte)
{
    // Built with a count, so a zero byte gives a string of one character instead of an empty one.
    return std::string(1, static_cast<char>(byte));
}

namespace velk::kxsigner::pkcs11 {

// Runs a whole cycle of its own, from loading to unloading the library, so the context needs only
// its driver details beforehand. The result tells of loading and unloading; a failed slot listing
// shows only in the empty list.
int listAvailablePKCS11Slots(SignerContext *context, std::vector<PKCS11Card> *cards)
{
    if (!context || !cards)
        return static_cast<int>(PKCS11_ARGUMENTS_BAD);
    ModuleCycle cycle(context);
    const std::string path = context->driverPath.toUtf8().toStdString();
    LOG(INFO) << "PKCS11 : " << velk::logging::loggableText(context->library)
              << " - Listing PKCS11 slots for the library " << path;
    if (loadPKCS11LibraryDynamically(context) != CKR_OK)
        return ERROR_CANNOT_LOAD_DRIVER;
    initializePKCS11AfterLoadingLibrary(context);
    if (!context->initialized)
        return static_cast<int>(unloadPKCS11LibraryDynamically(context));

    // A module without a token-present slot, or whose listing fails, shows as an empty list.
    listSlotsAfterLoadingLibrary(context, cards);
    finalize(context);
    const CK_RV unloaded = unloadPKCS11LibraryDynamically(context);
    // The function list lives in the library, so the pointer must not outlast the unloading.
    context->functions = nullptr;
    LOG(INFO) << "PKCS11 : " << "Successfully closed the signer context";
    LOG(INFO) << "PKCS11 : " << "Number of slots identified for driver " << path << " is " << cards->size();
    return static_cast<int>(unloaded);
}

// Runs a whole cycle from loading to unloading. Each failure it detects is thrown as the same
// error, so the cause is found only in the log. With neither hint set, context->slotId must
// already name the slot.
int listCertificatesOnSmartCardSlot(SignerContext *context, std::vector<velk::x509::Certificate> *certificates)
{
    if (!context || !certificates)
        throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    ModuleCycle cycle(context);
    if (loadPKCS11LibraryDynamically(context) != CKR_OK) {
        unloadPKCS11LibraryDynamically(context);
        throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    }
    initializePKCS11AfterLoadingLibrary(context);
    if (!context->initialized) {
        unloadPKCS11LibraryDynamically(context);
        throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    }
    // The hints choose among the token-present slots; without them the given slot is used.
    if (!context->tokenLabelHint.isEmpty() || context->slotIndexHint != 0) {
        // Runs after the initialisation, since it queries the module, and before the session is
        // opened, since it sets the slot the session uses. No session exists yet, so its failure
        // path only finalizes and unloads.
        const CK_RV rv = resolveSlotUsingListSlots(context);
        if (rv != CKR_OK) {
            LOG(ERROR) << "PKCS11 : " << "Cannot resolve slot via listSlotsAfterLoadingLibrary, rv=" << rv;
            finalize(context);
            unloadPKCS11LibraryDynamically(context);
            throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
        }
    }
    CK_RV rv = openSessionOnProvidedSlotOfSmartCard(context);
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cancelling list of certificates - Cannot start session on smart card due to "
                   << rv;
        endModuleCycle(context);
        throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    }
    LOG(INFO) << "PKCS11 : " << "Slot ID (0): " << context->slotId;
    LOG(INFO) << "PKCS11 : " << "Session handle (0): " << context->session;
    rv = getSigningCertificatesOnSlot(context, certificates);
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cancelling list of certificates - Cannot get signing certificates on slot due to "
                   << rv;
        endModuleCycle(context);
        throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    }
    // Closed in the reverse order of opening: the session, then the module, then the library.
    endSession(context);
    finalize(context);
    return static_cast<int>(unloadPKCS11LibraryDynamically(context));
}

} // namespace velk::kxsigner::pkcs11
