// The certificate record as a value: defaults, copies, moves and the ordering of lists.
#include <algorithm>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "velk-certificate.h"

namespace {

// Takes the certificate record through construction, copying, moving, self-assignment, vector
// growth and sorting, and checks its values and who owns the CKA_ID buffer. Most tests start from
// filled(), which gives a record known values, and then compare it with expectSameValues() or
// expectMovedFrom(). The CKA_ID is a raw pointer with a length, so the tests compare both
// addresses and bytes: a copy must have a different address with equal bytes, a move must keep the
// address. The bytes below are the reference for those comparisons.
const unsigned char someId[] = {0xCA, 0xFE, 0x00, 0x01};

// The serial goes into both the label and the serial number, so records built with different
// serials can be told apart. expectMovedFrom() repeats the version, end time and index set here,
// and the move test repeats the DER size of 600, so change them together.
velk::x509::Certificate filled(const std::string &serial)
{
    velk::x509::Certificate record;
    record.label = "label " + serial;
    record.setCkaId(someId, sizeof someId);
    record.version = 3;
    record.serialNumber = serial;
    record.subject = "Ali Veli ";
    record.notAfterMs = 1940630399000;
    record.publicKeySize = 2048;
    record.ocspUrls = {"http://ocsp.example.test"};
    record.crlUrls = {"http://crl.example.test/a.crl"};
    record.der = QByteArray(600, 'd');
    record.sha256Digest = QByteArray(32, 's');
    record.isExpired = false;
    record.index = 7;
    return record;
}

// Compares contents, not addresses, so two records with separate CKA_ID buffers pass when the
// bytes agree.
void expectSameValues(const velk::x509::Certificate &a, const velk::x509::Certificate &b)
{
    EXPECT_EQ(a.label, b.label);
    EXPECT_EQ(a.serialNumber, b.serialNumber);
    EXPECT_EQ(a.subject, b.subject);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.notAfterMs, b.notAfterMs);
    EXPECT_EQ(a.ocspUrls, b.ocspUrls);
    EXPECT_EQ(a.crlUrls, b.crlUrls);
    EXPECT_EQ(a.der, b.der);
    EXPECT_EQ(a.sha256Digest, b.sha256Digest);
    EXPECT_EQ(a.isExpired, b.isExpired);
    EXPECT_EQ(a.index, b.index);
    // Must be fatal: the next line reads as many bytes from b as a has, and would run past a
    // shorter buffer. With two empty CKA_IDs the range is empty and the comparison holds without
    // reading either pointer.
    ASSERT_EQ(a.ckaIdLength, b.ckaIdLength);
    EXPECT_TRUE(std::equal(a.ckaId, a.ckaId + a.ckaIdLength, b.ckaId));
}

// What a moved-from record keeps: its numbers, but no texts, lists, arrays or CKA_ID.
void expectMovedFrom(const velk::x509::Certificate &record)
{
    EXPECT_TRUE(record.label.empty());
    EXPECT_TRUE(record.serialNumber.empty());
    EXPECT_TRUE(record.subject.empty());
    EXPECT_TRUE(record.ocspUrls.empty());
    EXPECT_TRUE(record.crlUrls.empty());
    EXPECT_TRUE(record.der.isEmpty());
    EXPECT_TRUE(record.sha256Digest.isEmpty());
    // Pointer and length must be reset together; a length left at 4 beside a null pointer would
    // make the next reader follow null.
    EXPECT_EQ(record.ckaId, nullptr);
    EXPECT_EQ(record.ckaIdLength, 0u);
    // These three are the values filled() sets; a move copies plain numbers and leaves the
    // source's as they were.
    EXPECT_EQ(record.version, 3);
    EXPECT_EQ(record.notAfterMs, 1940630399000);
    EXPECT_EQ(record.index, 7);
}

TEST(CertificateRecordTest, FreshRecordIsEmptyAndExpired)
{
    const velk::x509::Certificate record;
    // A record counts as expired until something proves otherwise, so one that was never filled in
    // is not taken for a current certificate.
    EXPECT_TRUE(record.isExpired);
    EXPECT_EQ(record.version, 0);
    EXPECT_EQ(record.index, -1);
    EXPECT_EQ(record.notAfterMs, 0);
    EXPECT_TRUE(record.serialNumber.empty());
    EXPECT_TRUE(record.ocspUrls.empty());
    EXPECT_TRUE(record.crlUrls.empty());
    EXPECT_TRUE(record.der.isEmpty());
    EXPECT_EQ(record.ckaId, nullptr);
    EXPECT_EQ(record.ckaIdLength, 0u);
}

TEST(CertificateRecordTest, CopiesOwnTheirCkaId)
{
    // Declared outside the block so that it outlives both records it gets its values from.
    velk::x509::Certificate copy;
    {
        const velk::x509::Certificate source = filled("1");
        // Copy construction here and copy assignment on the next line are separate paths, and both
        // must allocate a buffer of their own.
        velk::x509::Certificate constructed(source);
        copy = constructed;
        expectSameValues(constructed, source);
        // Equal bytes at different addresses show a deep copy. With a shared pointer, the end of
        // the block would leave the outer copy pointing at freed memory.
        EXPECT_NE(constructed.ckaId, source.ckaId);
        EXPECT_NE(copy.ckaId, constructed.ckaId);
    }
    // Both sources are gone; the copy's bytes must still be its own.
    ASSERT_EQ(copy.ckaIdLength, sizeof someId);
    EXPECT_TRUE(std::equal(someId, someId + sizeof someId, copy.ckaId));

    // Assigning over a record with its own CKA_ID releases the old one; a record without one
    // takes none.
    velk::x509::Certificate target = filled("2");
    target = velk::x509::Certificate();
    EXPECT_EQ(target.ckaId, nullptr);
    EXPECT_EQ(target.ckaIdLength, 0u);
}

TEST(CertificateRecordTest, MovesTransferEverything)
{
    velk::x509::Certificate source = filled("1");
    // Kept before the move, because afterwards the source holds null. Finding this same address in
    // the target shows that the buffer was handed over and not copied.
    const unsigned char *id = source.ckaId;
    velk::x509::Certificate moved(std::move(source));
    EXPECT_EQ(moved.ckaId, id);
    EXPECT_EQ(moved.serialNumber, "1");
    EXPECT_EQ(moved.der.size(), 600);
    expectMovedFrom(source);

    // Onto a record with values of its own: they are released, not handed to the source.
    velk::x509::Certificate target = filled("2");
    target = std::move(moved);
    EXPECT_EQ(target.ckaId, id);
    EXPECT_EQ(target.serialNumber, "1");
    expectMovedFrom(moved);
}

TEST(CertificateRecordTest, SelfAssignmentKeepsTheValues)
{
    velk::x509::Certificate record = filled("1");
    // An independent copy taken first; comparing the record with itself afterwards would prove
    // nothing.
    const velk::x509::Certificate expected = record;
    // Names the same object, so both assignments below have one record on both sides. Releasing
    // the old CKA_ID before reading the new one would destroy the bytes still needed.
    velk::x509::Certificate &alias = record;
    record = alias;
    expectSameValues(record, expected);
    record = std::move(alias);
    expectSameValues(record, expected);
    // The setter is given its own buffer as input, so it has to take the bytes before it lets go
    // of the old storage.
    record.setCkaId(record.ckaId, record.ckaIdLength);
    expectSameValues(record, expected);
}

TEST(CertificateRecordTest, RecordsSurviveVectorGrowth)
{
    // Nothing is reserved, so the vector reallocates as it grows and the records already in it are
    // moved or copied to new storage.
    std::vector<velk::x509::Certificate> records;
    for (int i = 0; i < 50; ++i)
        records.push_back(filled(std::to_string(i)));
    std::vector<velk::x509::Certificate> copies = records;
    // Destroys the originals, so the checks below would read freed memory if a copied vector
    // shared their CKA_IDs.
    records.clear();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(copies[i].serialNumber, std::to_string(i));
        EXPECT_TRUE(std::equal(someId, someId + sizeof someId, copies[i].ckaId));
    }
}

TEST(CertificateRecordTest, GreatestFirstOrdering)
{
    // Records with an identity number come first, then later end times. "plain late" has the
    // latest end, 900, yet lands fourth, behind "id early" with 100. Sorting by the number itself
    // from the greatest down would wrongly put "id early" first.
    const struct {
        const char *name;
        const char *identity;
        int64_t notAfterMs;
    } items[] = {
        {"plain late", "", 900}, {"id early", "12345678901", 100}, {"plain early", "", 100},
        {"id late", "10987654321", 800}, {"plain middle", "", 500}, {"id middle", "11111111111", 400},
    };
    std::vector<velk::x509::Certificate> records;
    for (const auto &item : items) {
        velk::x509::Certificate record;
        record.label = item.name;
        record.subjectIdentityNumber = item.identity;
        record.notAfterMs = item.notAfterMs;
        records.push_back(record);
    }
    // std::greater calls the record's operator>, which must be a strict ordering, or std::sort has
    // undefined behaviour.
    std::sort(records.begin(), records.end(), std::greater<>());
    std::vector<std::string> order;
    for (const auto &record : records)
        order.push_back(record.label);
    EXPECT_EQ(order, (std::vector<std::string>{"id late", "id middle", "id early", "plain late", "plain middle",
                                               "plain early"}));

    // Equal in both keys: neither is greater, whatever else differs.
    velk::x509::Certificate a, b;
    a.notAfterMs = b.notAfterMs = 5;
    a.serialNumber = "1";
    b.serialNumber = "2";
    EXPECT_FALSE(a > b);
    EXPECT_FALSE(b > a);
    EXPECT_FALSE(a > a);
    // Negative times compare as signed numbers.
    a.notAfterMs = -1;
    // Compared as unsigned, -1 would be the largest value and a would come before b with its 5.
    EXPECT_TRUE(b > a);
}

} // namespace
