// Many AKIS operations in a row leave no PC/SC context, card connection or descriptor behind.

#include <gtest/gtest.h>

#include "akis-rig.h"
#include "card-simulator-client.h"
#include "velk-akis.h"
#include "velk-certificate.h"

using namespace tolvane::test;

// Lists the certificates of a simulated card and signs with one of them hundreds of times, then
// compares the open descriptors of the process with the count taken after a short warm-up. Rounds
// alternate between the RSA key, which is given a DigestInfo, and the EC key, which is given the
// bare digest. Only descriptors are counted, so a leftover context or connection shows up here
// only if it holds one.
TEST(AkisSoak, FiveHundredListingsAndSignaturesLeakNothing)
{
    ASSERT_TRUE(CardSimulator::isRunning()) << "the card simulator of the rig is not running";
    CardSimulator::resetAll();
    TempDir dir;
    const Credential rsa = makeCredential(dir, "soak-rsa", KeyKind::Rsa2048, "77001");
    const Credential ec = makeCredential(dir, "soak-ec", KeyKind::P256, "77002");
    CardSimulator::insert(0, akisCard({rsa, ec}));
    const int slot = slotOfRigReader(0);
    ASSERT_GT(slot, 0);
    const QByteArray data = sha256DigestInfo("soak");

    auto round = [&](int i) {
        std::vector<velk::x509::Certificate> certificates;
        ASSERT_EQ(velk::kxsigner::pcsc::listAKISCertificates(slot, &certificates), 0) << i;
        ASSERT_EQ(certificates.size(), 2u) << i;
        QByteArray signature;
        const bool useRsa = i % 2 == 0;
        ASSERT_EQ(velk::kxsigner::pcsc::signWithAKISCertificate(
                      slot, "1234", useRsa ? rsa.serial : ec.serial, useRsa ? "rsa-with-sha256" : "ecdsa-with-sha256",
                      useRsa ? data : sha256("soak"), &signature),
                  0u)
            << i;
        ASSERT_FALSE(signature.isEmpty()) << i;
        CardSimulator::clearLog(0);
    };

    // Whatever the first calls open once and keep must be part of the baseline, or it would count
    // as a leak.
    for (int i = 0; i < 3; ++i)
        round(i);
    const int before = openDescriptors();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 500; ++i) {
        round(i);
        // A failed ASSERT inside the lambda leaves only the lambda, so the loop has to stop
        // itself.
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(openDescriptors(), before);
}
