// DER decoder on hexadecimal text: decoded trees, re-emitting, and hostile input.

#include "velk-asn1.h"

#include "der-test-helpers.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using tolvane::test::ParsedElement;
namespace asn1 = velk::asn1;

namespace {

using asn1::ASN1Element;

// Gives -1 for an absent list, so a test can tell "no list was made" from a list with no entries,
// which would give 0.
int childCount(const ASN1Element &node)
{
    return node.children ? int(node.children->size()) : -1;
}

// Visits a node before its children, in document order. The level is counted here from the value
// the caller passes in and does not rely on the depth stored in the nodes.
void forEachNode(const ASN1Element &node, int level, const std::function<void(const ASN1Element &, int)> &visit)
{
    visit(node, level);
    if (node.children) {
        for (const auto &child : *node.children)
            forEachNode(*child, level + 1, visit);
    }
}

TEST(DerDecoder, DescendsIntoConstructedElements)
{
    const QString text = QStringLiteral("3003020101");
    ASN1Element root;
    // The decoder keeps the depth the caller sets on the root and numbers the tree from it, so the
    // child below is expected at 5 + 1 = 6.
    root.depth = 5;
    EXPECT_EQ(asn1::decodeASN1Element(&text, &root, true), 0);
    EXPECT_EQ(root.tag, 0x30u);
    EXPECT_EQ(root.length, 3u);
    EXPECT_EQ(root.lengthHex, "03");
    // The value is hexadecimal text, two digits per octet: a length of 3 goes with the six digits
    // 020101. The header 3003 is not part of it.
    EXPECT_EQ(root.value, "020101");
    EXPECT_FALSE(root.isPrimitive);
    EXPECT_EQ(root.parent, nullptr);
    EXPECT_EQ(root.depth, 5);
    ASSERT_EQ(childCount(root), 1);
    const ASN1Element &child = *root.children->front();
    EXPECT_EQ(child.tag, 0x02u);
    EXPECT_EQ(child.length, 1u);
    EXPECT_EQ(child.value, "01");
    EXPECT_TRUE(child.isPrimitive);
    EXPECT_EQ(child.depth, 6);
    // The child points back at the caller's own root object, so the root has to stay where it is
    // for as long as the tree is used.
    EXPECT_EQ(child.parent, &root);
    EXPECT_EQ(childCount(child), -1);
}

TEST(DerDecoder, WhichElementsAreDescendedInto)
{
    // Whether a list of children appears depends on three things together: the flag passed in, the
    // constructed bit 0x20 of the tag, and content being present. A0 has that bit and is opened;
    // 80 lacks it and stays primitive although its content 020101 would parse.
    struct Case {
        const char *text;
        bool descend;
        uint32_t tag;
        bool isPrimitive;
        int children; // -1: absent
    } cases[] = {
        {"3003020101", false, 0x30, false, -1},   // flag off
        {"0403616263", true, 0x04, true, -1},     // OCTET STRING never, even when it wraps DER
        {"04033001ff", true, 0x04, true, -1},
        {"3100", true, 0x31, false, -1},          // length 0: no list at all
        {"31060201020500", true, 0x31, false, 2}, // SET
        {"a003020101", true, 0xA0, false, 1},     // context-specific constructed, lower-case digits
        {"A3050303000102", true, 0xA3, false, 1},
        {"8003020101", true, 0x80, true, -1},     // context-specific primitive
        {"FF020500", true, 0xFF, false, 1},
        {"3080", true, 0x30, false, -1},          // indefinite form reads as length 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromLatin1(c.text);
        ASN1Element root;
        asn1::decodeASN1Element(&text, &root, c.descend);
        EXPECT_EQ(root.tag, c.tag);
        EXPECT_EQ(root.isPrimitive, c.isPrimitive);
        EXPECT_EQ(childCount(root), c.children);
    }
}

TEST(DerDecoder, LengthFormsAndLetterCaseAreKept)
{
    // 131 octets are more than the 127 a single length octet can hold, so the header needs 81
    // followed by 83 (0x83 = 131). The trailing ffff lies beyond the declared length and must not
    // show up in the value.
    const QString content = QString("0a").repeated(131);
    const QString text = "308183" + content + "ffff";
    ASN1Element root;
    asn1::decodeASN1Element(&text, &root, false);
    EXPECT_EQ(root.length, 131u);
    EXPECT_EQ(root.lengthHex, "8183");
    EXPECT_EQ(root.value, content);

    uint64_t length = 0;
    // Starts with other text to show that the call replaces the string and does not append to it.
    QString lengthHex = "stale";
    EXPECT_EQ(asn1::getASN1Length(&text, &length, &lengthHex), 0);
    EXPECT_EQ(length, 131u);
    EXPECT_EQ(lengthHex, "8183");

    // Reads as 30 04 around 04 02 aBcD. The digits of the value are cut from the input as they
    // stand, so their letter case survives even one level down.
    const QString mixed = QStringLiteral("30040402aBcD");
    asn1::decodeASN1Element(&mixed, &root, true);
    ASSERT_EQ(childCount(root), 1);
    EXPECT_EQ(root.children->front()->value, "aBcD");
}

TEST(DerDecoder, ReEmitsInShortestFormFromTheValueText)
{
    // 82 0003 spells the length 3 in three octets where one is enough. The encoder works out the
    // length again from the value and does not reuse lengthHex, which is why 03 comes out.
    const QString longForm = QStringLiteral("04820003616263");
    ASN1Element node;
    asn1::decodeASN1Element(&longForm, &node, true);
    // The encoder appends to its output, so the prefix must survive. It is also why the string is
    // cleared before each later use in this test.
    QString out = QStringLiteral("prefix");
    EXPECT_EQ(asn1::encodeASN1Element(&node, &out), 0);
    EXPECT_EQ(out, "prefix0403616263");

    // Children are not visited: the value text is what gets written.
    const QString sequence = QStringLiteral("3003020101");
    asn1::decodeASN1Element(&sequence, &node, true);
    // Changes the child only. The root still holds 020101 as its own text and emits that, while
    // emitting the child itself gives the new 7F.
    node.children->front()->value = "7F";
    out.clear();
    asn1::encodeASN1Element(&node, &out);
    EXPECT_EQ(out, "3003020101");
    out.clear();
    asn1::encodeASN1Element(node.children->front().get(), &out);
    EXPECT_EQ(out, "02017F");
}

TEST(DerDecoder, WalksConcatenatedElements)
{
    const QString series = asn1::encodeNull() + asn1::encodeOctetString(QByteArray(200, 'a')) + asn1::encodeInteger(-129);
    QStringList emitted;
    for (int position = 0; position < series.size();) {
        // The remaining text still holds the elements that follow. Decoding reads only the first
        // one, and its declared length tells where it ends.
        const QString rest = series.mid(position);
        ASN1Element node;
        asn1::decodeASN1Element(&rest, &node, true);
        QString out;
        asn1::encodeASN1Element(&node, &out);
        emitted << out;
        // Positions count digits, not octets: two for the tag, then the length field and the
        // value. The NULL moves on by 2 + 2 + 0 = 4, the 200-octet string, with length field 81C8,
        // by 2 + 4 + 400 = 406.
        position += 2 + node.lengthHex.size() + node.value.size();
    }
    EXPECT_EQ(emitted, QStringList({asn1::encodeNull(), asn1::encodeOctetString(QByteArray(200, 'a')),
                                    asn1::encodeInteger(-129)}));
}

TEST(DerDecoder, DecodingAgainReplacesTheChildren)
{
    ASN1Element root;
    const QString two = QStringLiteral("300605000500020100");
    asn1::decodeASN1Element(&two, &root, true);
    EXPECT_EQ(childCount(root), 3);
    const QString primitive = QStringLiteral("0500");
    // Uses the same root object again. A primitive element has no list, so the list left by the
    // previous decode has to be gone and not merely be left unfilled.
    asn1::decodeASN1Element(&primitive, &root, true);
    EXPECT_EQ(childCount(root), -1);
}

// The decoded tree of a real certificate has the shape `openssl asn1parse` reports.
TEST(DerDecoder, CertificateTreeMatchesOpenssl)
{
    tolvane::test::TempDir dir;
    const std::string der = dir.file("certificate.der");
    std::string output;
    // Needs the openssl command line tool. Key and certificate are made anew on each run, so
    // nothing below may depend on particular bytes or sizes.
    ASSERT_EQ(tolvane::test::runCommand(
                  "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                      tolvane::test::shellQuote(dir.file("key.pem")) + " -outform DER -out " +
                      tolvane::test::shellQuote(der) +
                      " -days 30 -subj '/C=TR/O=Tolvane/serialNumber=12345678901/CN=Test Signer'"
                      " -addext 'keyUsage=critical,nonRepudiation'",
                  &output),
              0)
        << output;
    const QByteArray bytes = tolvane::test::readFile(der);
    std::vector<ParsedElement> expected;
    ASSERT_TRUE(tolvane::test::asn1parse(bytes, &expected, &output)) << output;

    // The re-emitted text is compared exactly at the end, so the letter case chosen here has to be
    // the one the encoder writes in its length digits.
    const QString text = QString::fromLatin1(bytes.toHex().toUpper());
    ASN1Element root;
    asn1::decodeASN1Element(&text, &root, true);

    std::vector<ParsedElement> actual;
    // Flattens the tree into the order asn1parse lists it, parent before children, and works out
    // the byte offsets that the nodes do not store. A std::function is used because the lambda
    // calls itself through the captured name.
    std::function<void(const ASN1Element &, long, int)> walk = [&](const ASN1Element &node, long offset, int depth) {
        ParsedElement element;
        element.offset = offset;
        element.depth = depth;
        // One identifier octet plus the length field, whose digits are halved to octets: 8183
        // gives 1 + 2 = 3.
        element.headerLength = 1 + node.lengthHex.size() / 2;
        element.length = long(node.length);
        element.constructed = !node.isPrimitive;
        actual.push_back(element);
        // The first child starts right after the header, and each later one after the full
        // encoding of its sibling. For 3003020101 at offset 0 the child is at 2, and a sibling
        // after it would be at 2 + 1 + 1 + 1 = 5.
        long childOffset = offset + element.headerLength;
        if (node.children) {
            for (const auto &child : *node.children) {
                walk(*child, childOffset, depth + 1);
                childOffset += 1 + child->lengthHex.size() / 2 + long(child->length);
            }
        }
    };
    walk(root, 0, 0);

    // Must stop the test on a mismatch, since the loop below indexes both lists with one counter.
    ASSERT_EQ(actual.size(), expected.size()) << output;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].summary());
        EXPECT_EQ(actual[i].offset, expected[i].offset);
        EXPECT_EQ(actual[i].depth, expected[i].depth);
        EXPECT_EQ(actual[i].headerLength, expected[i].headerLength);
        EXPECT_EQ(actual[i].length, expected[i].length);
        EXPECT_EQ(actual[i].constructed, expected[i].constructed);
    }
    // DER lengths are already in shortest form, so emitting the root again has to reproduce the
    // input in full.
    QString out;
    asn1::encodeASN1Element(&root, &out);
    EXPECT_EQ(out, text);
}

// Card data and files are untrusted: every case ends with bounded results.
TEST(DerDecoderHostile, ShortTextsLengthsAndStrayCharacters)
{
    // The expected length is what the text really holds, not what the header claims: 300A020101
    // claims ten octets and yields 3. Odd digits stay in the value but count only in pairs, so 616
    // is one octet. In nonHexContent, zz0101xx gives two children: zz as tag 0 with length 01 and
    // content 01, then xx as a tag alone.
    struct Case {
        const char *name;
        QString text;
        uint32_t tag;
        uint64_t length;
        const char *lengthHex;
        QString value;
        int children;
    } cases[] = {
        {"empty", "", 0, 0, "", "", -1},
        {"tagOnly", "30", 0x30, 0, "", "", -1},
        {"halfLength", "300", 0x30, 0, "0", "", -1},
        {"contentShort", "300A020101", 0x30, 3, "0A", "020101", 1},
        {"contentMissing", "0405", 0x04, 0, "05", "", -1},
        {"oddDigits", "0403616", 0x04, 1, "03", "616", -1},
        {"fourGigabytes", "0484FFFFFFFF6162", 0x04, 2, "84FFFFFFFF", "6162", -1},
        {"fourGigabytesNested", "3084FFFFFFFF0500", 0x30, 2, "84FFFFFFFF", "0500", 1},
        {"lengthOctetsCut", "3084FFFF", 0x30, 0, "84FFFF", "", -1},
        {"eightLengthOctets", "3088FFFFFFFFFFFFFFFF0500", 0x30, 2, "88FFFFFFFFFFFFFFFF", "0500", 1},
        {"longestLengthForm", "30FF" + QString("FF").repeated(127) + "0500", 0x30, 2,
         nullptr, "0500", 1},
        {"nonHexTag", "ZZ03616263", 0, 3, "03", "616263", -1},
        {"nonHexLength", "30ZZ0101", 0x30, 0, "ZZ", "", -1},
        {"nonHexLengthOctets", "30820G010500", 0x30, 0, "820G01", "", -1},
        {"nonHexContent", "3005zz0101xx", 0x30, 4, "05", "zz0101xx", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASN1Element root;
        EXPECT_EQ(asn1::decodeASN1Element(&c.text, &root, true), 0);
        EXPECT_EQ(root.tag, c.tag);
        EXPECT_EQ(root.length, c.length);
        // A null pointer leaves the comparison out, for the row whose length field runs to 256
        // digits: FF announces 127 further octets.
        if (c.lengthHex) {
            EXPECT_EQ(root.lengthHex, c.lengthHex);
        }
        EXPECT_EQ(root.value, c.value);
        EXPECT_EQ(childCount(root), c.children);
        // Starts from a value no row expects, so a call that left it unset would be noticed. The
        // separate length reader has to reach the same limited length and the same field text as
        // the full decoder.
        uint64_t length = 99;
        QString lengthHex;
        asn1::getASN1Length(&c.text, &length, &lengthHex);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(lengthHex, root.lengthHex);
    }
}

TEST(DerDecoderHostile, NestingBeyondTheLimitStaysUndecoded)
{
    const int levels = 1000;
    // Entry i is a NULL inside i sequences, so the vector keeps the exact text expected at each
    // level of the decoded tree.
    std::vector<QString> nested{asn1::encodeNull()};
    for (int i = 0; i < levels; ++i)
        nested.push_back(asn1::encodeSequence(nested.back()));
    const QString &text = nested.back();

    ASN1Element root;
    asn1::decodeASN1Element(&text, &root, true);
    const ASN1Element *node = &root;
    int level = 0;
    while (node->children) {
        ASSERT_EQ(node->children->size(), 1u);
        node = node->children->front().get();
        ++level;
        EXPECT_EQ(node->depth, level);
    }
    // The root is level 0, so the chain has MAX_DECODE_DEPTH + 1 nodes, and the last one has no
    // list although its tag is constructed.
    EXPECT_EQ(level, asn1::MAX_DECODE_DEPTH);
    // The deepest node holds the rest as text, still whole.
    EXPECT_FALSE(node->isPrimitive);
    // The root is nested[levels] and its value is nested[levels - 1]. Each step down lowers both
    // indexes by one, which leads to this index at the deepest node.
    EXPECT_EQ(node->value, nested[levels - asn1::MAX_DECODE_DEPTH - 1]);
    QString out;
    asn1::encodeASN1Element(node, &out);
    EXPECT_EQ(out, nested[levels - asn1::MAX_DECODE_DEPTH]);
}

TEST(DerDecoderHostile, RandomTextGivesABoundedTree)
{
    // The fixed seed gives the same texts on each run, so a failing round can be repeated.
    std::mt19937 random(1101);
    // Characters are drawn one by one. Repeating digits such as 3, 0, 8 and A makes constructed
    // tags and long lengths more likely, while G and the blank are not hexadecimal at all. The
    // terminating NUL is left out of the draw below.
    const char alphabet[] = "0123456789ABCDEFabcdef3030A0A18084FF G";
    for (int round = 0; round < 300; ++round) {
        QString text;
        const int size = int(random() % 3000);
        for (int i = 0; i < size; ++i)
            text.append(QLatin1Char(alphabet[random() % (sizeof alphabet - 1)]));
        // Constructed headers up front make the walk go deep.
        if (round % 2)
            text.prepend(QString("3082FFFF").repeated(int(random() % 100)));
        ASN1Element root;
        asn1::decodeASN1Element(&text, &root, true);
        long nodes = 0;
        long valueDigits = 0;
        forEachNode(root, 0, [&](const ASN1Element &node, int level) {
            ++nodes;
            valueDigits += node.value.size();
            EXPECT_LE(level, asn1::MAX_DECODE_DEPTH);
            // The length never claims more than the octets held.
            EXPECT_EQ(uint64_t(node.value.size()) / 2, node.length);
            QString out;
            asn1::encodeASN1Element(&node, &out);
        });
        // Each node uses up at least one character of its own for its header; the extra one covers
        // the root of an empty text.
        ASSERT_LE(nodes, text.size() + 1);
        // Values on one level are separate pieces of the text, so a level adds up to no more than
        // the text itself, and there are at most MAX_DECODE_DEPTH + 1 levels.
        ASSERT_LE(valueDigits, long(asn1::MAX_DECODE_DEPTH + 1) * (text.size() + 1));
    }
}

TEST(DerDecoderHostile, NullArgumentsAreIgnored)
{
    ASN1Element node;
    const QString text = QStringLiteral("0500");
    QString out;
    EXPECT_EQ(asn1::decodeASN1Element(nullptr, &node, true), 0);
    EXPECT_EQ(asn1::decodeASN1Element(&text, nullptr, true), 0);
    EXPECT_EQ(asn1::encodeASN1Element(nullptr, &out), 0);
    EXPECT_EQ(asn1::encodeASN1Element(&node, nullptr), 0);
    EXPECT_EQ(asn1::getASN1Length(nullptr, nullptr, nullptr), 0);
    // Only the call with a null element was given this string, and it must not have appended
    // anything.
    EXPECT_TRUE(out.isEmpty());
}

TEST(DerDecodeFile, LogsTheFirstIdentifierOctet)
{
    tolvane::test::TempDir dir;
    const std::string path = dir.file("element.der");
    // The file holds five raw bytes, unlike the other tests, which hand over hexadecimal text.
    tolvane::test::writeFile(path, QByteArray::fromHex("3003020101"));
    {
        tolvane::test::LogRecordCapture capture;
        asn1::decodeFile(path.c_str());
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].message, "asn1 : Processing file " + path);
        EXPECT_EQ(records[1].message, "asn1 : First item: 30");
        EXPECT_EQ(records[2].message, "asn1 : Completed processing of file " + path);
        for (const auto &record : records) {
            EXPECT_EQ(record.level, el::Level::Info);
            EXPECT_EQ(record.logger, "default");
        }
    }
    {
        tolvane::test::LogRecordCapture capture;
        const std::string missing = dir.file("missing.der");
        asn1::decodeFile(missing.c_str());
        const auto records = capture.records();
        // With no file to read, the opening message is still logged, but neither a first item nor
        // a completion follows.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, "asn1 : Processing file " + missing);
    }
}

} // namespace
