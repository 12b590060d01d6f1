// The streamed canonical text of a whole document against the tree's, as the enveloped flow
// makes each: byte for byte, or the streamed one declines. Over every seed of the XAdES input
// and node-path fuzz targets, the benchmarks' documents and hand-made documents of the
// features where the two readers differ most.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "bench-documents.h"
#include "test-support.h"
#include "velk-xades-c14n.h"
#include "xpath-documents.h"

#include "formats/xades/velk-xades-c14n-stream.h"
#include "formats/xades/velk-xades-internal.h"

namespace xades = velk::kxsigner::xades;

namespace {

// The tree's canonical text as the enveloped flow digests the whole document (a declaration
// put in front when none was sent); false when the gate refuses the document.
bool treeText(const std::string &bytes, QByteArray *text)
{
    const QByteArray input = QByteArray::fromStdString(bytes);
    std::string copy;
    pugi::xml_document tree;
    xades::detail::Charset charset;
    if (!xades::detail::parseDocument(&input, xades::detail::ENVELOPED_PARSE, &copy, &tree, &charset))
        return false;
    if (tree.first_child().type() != pugi::node_declaration)
        tree.prepend_child(pugi::node_declaration).append_attribute("version") = "1.0";
    xades::C14NRules rules;
    rules.printer = xades::Printer::Raw;
    pugi::xml_node node = tree.first_child();
    *text = xades::canonicalText(&tree, &node, &rules);
    return true;
}

enum class Outcome { Refused, Declined, Agreed };

// Fails the test when the two differ; the digest is checked against OpenSSL's of the text.
Outcome compare(const std::string &bytes, const std::string &label)
{
    QByteArray tree;
    if (!treeText(bytes, &tree))
        return Outcome::Refused;
    const QByteArray streamed = xades::detail::streamedCanonicalText(bytes);
    const QByteArray digest = xades::detail::streamedDocumentDigest(bytes);
    if (streamed.isEmpty()) {
        EXPECT_TRUE(digest.isEmpty()) << label;
        return Outcome::Declined;
    }
    EXPECT_EQ(streamed.toStdString(), tree.toStdString()) << label;
    unsigned char expected[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(tree.constData()), size_t(tree.size()), expected);
    EXPECT_EQ(digest, QByteArray(reinterpret_cast<const char *>(expected), SHA256_DIGEST_LENGTH)) << label;
    return Outcome::Agreed;
}

std::vector<std::string> seedFiles(const std::string &target)
{
    const std::string directory = tolvane::test::sourcePath("fuzz/corpus/" + target);
    std::vector<std::string> files;
    if (DIR *listing = opendir(directory.c_str())) {
        while (const dirent *entry = readdir(listing)) {
            if (entry->d_name[0] != '.')
                files.push_back(directory + "/" + entry->d_name);
        }
        closedir(listing);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StreamedCanonicalText, AgreesWithTheTreeOverTheXadesInputSeeds)
{
    const std::vector<std::string> seeds = seedFiles("xades-input");
    ASSERT_GE(seeds.size(), 10u);
    int agreed = 0;
    for (const std::string &seed : seeds) {
        // The fuzz target's input: an expression on the first line, the document after it.
        const std::string input = fileText(seed);
        const size_t newline = input.find('\n');
        ASSERT_NE(newline, std::string::npos) << seed;
        agreed += compare(input.substr(newline + 1), seed) == Outcome::Agreed;
    }
    EXPECT_GE(agreed, 8);
}

TEST(StreamedCanonicalText, AgreesWithTheTreeOverTheNodePathSeeds)
{
    const std::vector<std::string> seeds = seedFiles("xpath-budget");
    ASSERT_GE(seeds.size(), 20u);
    int agreed = 0;
    for (const std::string &seed : seeds) {
        const std::string input = fileText(seed);
        const auto byte = [&](size_t i) { return i < input.size() ? unsigned(static_cast<unsigned char>(input[i])) : 0u; };
        const tolvane::test::BudgetInput shape = tolvane::test::budgetInput(byte(0), byte(1), byte(2));
        // Both sizes the fuzz target reads.
        for (size_t size : {shape.bytes, shape.bytes * 16})
            agreed += compare(tolvane::test::budgetDocument(shape, size), seed) == Outcome::Agreed;
    }
    EXPECT_GE(agreed, 20);
}

TEST(StreamedCanonicalText, AgreesWithTheTreeOverTheBenchDocuments)
{
    using tolvane::bench::InvoiceLayout;
    const struct {
        const char *name;
        QByteArray document;
    } documents[] = {
        {"invoices 20 MB", tolvane::bench::invoiceDocument(20 * 1000 * 1000)},
        {"UBL pretty-printed", tolvane::bench::ublInvoice(1000 * 1000, InvoiceLayout::PrettyPrinted)},
        {"UBL compact", tolvane::bench::ublInvoice(1000 * 1000, InvoiceLayout::Compact)},
        {"UBL mixed content", tolvane::bench::ublInvoice(1000 * 1000, InvoiceLayout::MixedContent)},
    };
    for (const auto &document : documents)
        EXPECT_EQ(compare(document.document.toStdString(), document.name), Outcome::Agreed) << document.name;
}

// libxml2 hands a long CDATA section over in pieces, whose ends fall between the line ends at
// one place or another: at every offset around the parser's own piece of 256 KiB.
TEST(StreamedCanonicalText, CDataLineEndsAcrossPiecesAgreeOrDecline)
{
    int agreed = 0;
    for (size_t shift = 0; shift < 8; ++shift) {
        const std::string head = "<r><![CDATA[" + std::string(256 * 1024 - 14 + shift, 'c');
        const std::string document = head + "\r\n\r\r\nd" + std::string(700, 'e') + "\r]]><![CDATA[\nf]]></r>";
        const Outcome outcome = compare(document, "shift " + std::to_string(shift));
        EXPECT_NE(outcome, Outcome::Refused);
        agreed += outcome == Outcome::Agreed;
    }
    // The two sections that part a CR from an LF are read alike by none: declined each time.
    EXPECT_EQ(agreed, 0);
}

struct Case {
    const char *name;
    const char *xml;
    Outcome outcome;
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

class StreamedDocument : public ::testing::TestWithParam<Case> {};

TEST_P(StreamedDocument, AgreesWithTheTreeOrDeclines)
{
    EXPECT_EQ(compare(GetParam().xml, GetParam().name), GetParam().outcome);
}

const Case CASES[] = {
    {"instructions_and_comments_around_the_element",
     "<?xml version=\"1.0\"?>\n<!--a--><?p  one  ?>\n<?q?><r><?i\r\nx\r?><!--c--></r><!--z--><?after x?>\n<?last ?>",
     Outcome::Agreed},
    {"no_declaration_and_a_byte_order_mark", "\xEF\xBB\xBF<r a=\"1\"/><?after?>", Outcome::Agreed},
    {"line_ends_raw_and_referenced",
     "<r a=\"x\r\ny\rz\n\tw\" b=\"&#13;&#10;&#9;\">t\r\nu\rv&#13;&#xD;\n<![CDATA[c\r\nd]]>&gt;]]&gt;</r>",
     Outcome::Agreed},
    {"references_and_escapes",
     "<r a='&lt;&amp;&gt;&quot;&apos;\"' b=\"&#x15E;&#350;\xC3\xA7\">&lt;&amp;&gt;&quot;&apos;&#65;\xC5\x9E</r>",
     Outcome::Agreed},
    {"namespaces_declared_again_and_undone",
     "<r xmlns=\"urn:d\" xmlns:b=\"urn:b\" xmlns:a=\"urn:a\"><a:x xmlns:a=\"urn:a\" xmlns:c=\"urn:c\">"
     "<y xmlns=\"\"><z xmlns=\"urn:d\"/></y></a:x><w xmlns:a=\"urn:b\"/></r>",
     Outcome::Agreed},
    {"attributes_in_namespace_order",
     "<r xmlns:z=\"urn:a\" xmlns:a=\"urn:z\" b=\"1\" a:b=\"2\" z:c=\"3\" xml:lang=\"tr\" z:a=\"4\" a=\"5\" "
     "xml:space=\"preserve\"><e xml:lang=\"en\" a:a=\"\"/></r>",
     Outcome::Agreed},
    {"xml_prefix_declared", "<r xmlns:xml=\"http://www.w3.org/XML/1998/namespace\" xml:lang=\"a\"/>", Outcome::Agreed},
    {"cdata_sections_apart", "<r><![CDATA[a\r]]><![CDATA[\nb\r\nc]]><![CDATA[d\r]]>x<![CDATA[\ne]]></r>",
     Outcome::Declined},
    {"cdata_sections_with_line_ends", "<r><![CDATA[a\r\nb\rc]]>\n<![CDATA[\r]]>x<![CDATA[\ne]]></r>",
     Outcome::Agreed},
    {"blank_text_kept", "<r>\n  <a> </a>\n\t<b/>\n</r>\n", Outcome::Agreed},
    {"document_type", "<!DOCTYPE r [<!ATTLIST r a CDATA #IMPLIED>]><r a=\"1\"/>", Outcome::Declined},
    {"version_1_1", "<?xml version=\"1.1\"?><r/>", Outcome::Declined},
    {"attribute_named_like_a_declaration", "<r xmlnsa=\"1\"/>", Outcome::Declined},
    {"refused_by_the_gate", "<r><a></r>", Outcome::Refused},
};

INSTANTIATE_TEST_SUITE_P(Documents, StreamedDocument, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
