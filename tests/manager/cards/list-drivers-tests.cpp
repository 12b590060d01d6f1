// How the wizard's card list pairs cards with their certificates (certificates made by openssl).
// Listing real readers needs the card rig.

#include <gtest/gtest.h>

#include "listdriversaction.h"
#include "manager-cards-test-support.h"

using namespace tolvane::test;

namespace {

// The name becomes the certificate's common name, by which the test recognises it later; the days
// count from the moment it is made.
velk::x509::Certificate certificateValidFor(const TempDir &dir, const std::string &name, int days)
{
    velk::x509::Certificate certificate;
    EXPECT_EQ(velk::x509::buildCertificateFromData(makeCertificate(dir, name, "/CN=" + name, "1", days), &certificate),
              0);
    return certificate;
}

std::vector<std::string> names(const std::vector<velk::x509::Certificate> &certificates)
{
    std::vector<std::string> result;
    for (const auto &certificate : certificates)
        result.push_back(certificate.subjectNameSurname);
    return result;
}

// Turns the pairs into standard ones, which the test can compare with a literal list.
std::vector<std::pair<qint64, qint32>> plain(const QList<SmartCardAndCertificate> &pairs)
{
    std::vector<std::pair<qint64, qint32>> result;
    for (const auto &pair : pairs)
        result.emplace_back(pair.cardIndex, pair.certificateIndex);
    return result;
}

TEST(CardCertificatePairs, CertificatesLatestFirstAndOnePairForACardWithout)
{
    TempDir dir;
    const auto soon = certificateValidFor(dir, "soon", 30);
    const auto later = certificateValidFor(dir, "later", 800);
    const auto middle = certificateValidFor(dir, "middle", 400);
    const auto other = certificateValidFor(dir, "other", 10);

    // Both lists are shared by the three calls and only grow, so a pair's certificate index counts
    // from the start of the whole list, not from its card.
    std::vector<velk::x509::Certificate> certificates;
    QList<SmartCardAndCertificate> pairs;
    Action_ListDrivers::appendCardCertificates(0, {soon, later}, &certificates, &pairs);
    Action_ListDrivers::appendCardCertificates(1, {}, &certificates, &pairs);
    Action_ListDrivers::appendCardCertificates(2, {other, soon, middle}, &certificates, &pairs);

    // Sorting stays within a card: "middle" (400 days) comes after card 0's "soon" (30 days). A
    // certificate found on two cards is listed twice.
    EXPECT_EQ(names(certificates), (std::vector<std::string>{"later", "soon", "middle", "soon", "other"}));
    // Card 0 fills places 0 and 1, card 1 has no certificate and gets the index -1 without using a
    // place, so card 2 begins at 2.
    EXPECT_EQ(plain(pairs),
              (std::vector<std::pair<qint64, qint32>>{{0, 0}, {0, 1}, {1, -1}, {2, 2}, {2, 3}, {2, 4}}));
}

} // namespace
