// Two threads working on one SoftHSM2 module at once: one signs, the other lists the token's
// objects and certificates. The module cycles must not finalise the module under each other.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "token-test-support.h"
#include "velk-pkcs11-admin.h"
#include "velk-pkcs11-slots.h"
#include "velk-signer.h"

using namespace tolvane::test;
namespace p11 = velk::kxsigner::pkcs11;

namespace {

// Rounds per thread, and also the number of signatures expected at the end.
constexpr int ROUNDS = 8;

TEST(TokenThreads, SigningAndListingAtOnceBothSucceed)
{
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    // Looked up once, before the threads start, as both use the same slot.
    const int32_t slot = slotOfTokenLabel(softHsmPath(), "Tolvane Test");
    ASSERT_GE(slot, 0);
    const std::string serial = hsm.signerCertificate().serialDecimal;

    // No lock is needed: each vector is filled by one thread only and read by the main thread
    // after both joins.
    std::vector<std::string> signingFailures, listingFailures;
    std::vector<QByteArray> signatures;
    std::thread signer([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            QByteArray signature;
            // An exception leaving a thread's function would terminate the whole test program, so
            // thrown codes become text here and the remaining rounds still run.
            try {
                p11::signPKCS1_Padding_1_5("softhsm", softHsmPath(), "1234", serial, slot, randomBytes(32), &signature);
                signatures.push_back(signature);
            } catch (int code) {
                signingFailures.push_back("int " + std::to_string(code));
            } catch (unsigned long code) {
                signingFailures.push_back("unsigned long " + std::to_string(code));
            }
        }
    });
    std::thread lister([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            try {
                // Each round starts with new contexts, so nothing set in one carries over to the
                // next.
                p11::SignerContext objects;
                prepareContext(&objects, softHsmPath(), slot, "1234");
                const int listed = p11::listAllObjectsWithLogin(&objects);
                if (listed != 0)
                    listingFailures.push_back("objects " + std::to_string(listed));

                p11::SignerContext certificates;
                // The certificates are listed with an empty PIN, unlike the objects above, which
                // are listed with a login.
                prepareContext(&certificates, softHsmPath(), slot, "");
                std::vector<velk::x509::Certificate> found;
                p11::listCertificatesOnSmartCardSlot(&certificates, &found);
                // The listing must find exactly two certificates in each round, so a partial
                // result counts as a failure even when nothing is thrown.
                if (found.size() != 2)
                    listingFailures.push_back("certificates " + std::to_string(found.size()));
            } catch (int code) {
                listingFailures.push_back("int " + std::to_string(code));
            } catch (unsigned long code) {
                listingFailures.push_back("unsigned long " + std::to_string(code));
            }
        }
    });
    // Both joins must come before the checks, which read what the threads wrote.
    signer.join();
    lister.join();

    // Puts all failures into one message: "int 5" and "int 7" become "int 5; int 7; ".
    auto joined = [](const std::vector<std::string> &texts) {
        std::string all;
        for (const std::string &text : texts)
            all += text + "; ";
        return all;
    };
    EXPECT_TRUE(signingFailures.empty()) << joined(signingFailures);
    EXPECT_TRUE(listingFailures.empty()) << joined(listingFailures);
    // A signature is stored only when the call returned without throwing, so the full count means
    // that every round signed.
    ASSERT_EQ(signatures.size(), static_cast<size_t>(ROUNDS));
    // A PKCS #1 v1.5 signature is as long as the RSA modulus: 2048 bits / 8 = 256 bytes.
    for (const QByteArray &signature : signatures)
        EXPECT_EQ(signature.size(), 256);
}

} // namespace
