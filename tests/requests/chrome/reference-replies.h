#pragma once

// Replies kept as reference files (reference-replies/ next to this file), shared by the host's
// and the service's tests: the fixed requests, the test credential kept in the tree, the
// environment that holds the clock and the fresh values still, the masks and the comparison.
//
// The programs run with TOLVANE_TEST_FIXED_CLOCK (a test build's hook: the nonce, the signing
// times and the XAdES Ids then come from it) and TZ=UTC. XAdES Ids are counted from the
// program's start, so a program gets the cases of one table in the table's order.
//
// To write the references anew after an intended change of a reply, run the tests named
// RepliesMatchTheReferences with TOLVANE_WRITE_REFERENCE_REPLIES=1 (by hand, never in CI), read
// the difference, check the signatures in them, and commit them with the change.

#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "softhsm-fixture.h"

namespace tolvane::test {

// The environment both programs get on top of the test's.
std::vector<std::pair<std::string, std::string>> referenceEnvironment();

// The credential of the references: an RSA 2048 key and its certificate (valid 2020 to 9999)
// issued by a CA whose certificate is kept too.
std::string referenceCaCertificate();      // PEM
std::string referenceSignerCertificate();  // PEM
std::string referenceSignerKey();          // PEM
std::string referenceSignerSerial();       // decimal
QByteArray referenceSignerDer();

// What the signing cases sign: the token's document, the invoice of the XAdES cases and the
// cards' document.
QByteArray referenceDocument();
QByteArray referenceInvoice();
QByteArray referenceCardDocument();

// A SoftHSM2 token "Reference Token" (user PIN 1234) holding the credential ("signer", id 01).
class ReferenceToken {
public:
    ReferenceToken();
    int slot() const { return slot_; }
    SoftHsmFixture &hsm() { return hsm_; }

private:
    SoftHsmFixture hsm_;
    int slot_ = -1;
};

struct ReferenceCase {
    std::string name;      // file name without ".json"
    QJsonObject request;
    bool sameInBoth;       // one reference for the host and the service
};

// The token's cases, in the order a program gets them.
std::vector<ReferenceCase> tokenReferenceCases(int slot);

// The cards of the card references, both holding the credential: an AKIS card (PIN 1234) in rig
// reader 0 and an identity card (PIN 583920) in rig reader 1. Needs the card rig.
struct ReferenceCards {
    ReferenceCards();
    int akisSlot = 0;
    int identitySlot = 0;
};

// The cards' cases, in the order a program gets them.
std::vector<ReferenceCase> cardReferenceCases(const ReferenceCards &cards);
// Their slots replaced by "(AKIS slot)" and "(identity card slot)" (see maskedSlot).
std::string maskedSlots(std::string reply, const ReferenceCards &cards);

// The reply with the slot id the test's token or reader happens to have (the "slotId" value,
// Base64 of the decimal text) replaced by the mask.
std::string maskedSlot(std::string reply, int slot, const std::string &mask = "(slot)");

// Compares the reply byte for byte with reference-replies/<name>.json, or
// <name>.<program>.json when the programs answer differently; writes it instead when
// TOLVANE_WRITE_REFERENCE_REPLIES is set.
::testing::AssertionResult matchesReference(const ReferenceCase &c, const char *program, const std::string &reply);

} // namespace tolvane::test
