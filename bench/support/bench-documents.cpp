/*
 * Builds synthetic XML invoices in memory, with content that depends only on the arguments. Both
 * generators write a fixed opening, append numbered records until the next whole one plus the
 * closing tag would pass the requested size, then close the root. The UBL variant first lists its
 * markup as pairs of depth and text, which a single lambda turns into bytes, so its three layouts
 * share the same elements and differ only in what stands between them.
 */
#include "bench-documents.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::bench {

// Records are numbered from 1; a size with no room for the first one gives a root element without
// invoices.
QByteArray invoiceDocument(qint64 size)
{
    QByteArray document;
    document.reserve(int(size + 4096));
    document += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<inv:Invoices xmlns:inv=\"urn:example:invoice\" xmlns=\"urn:example:default\">\n";
    const QByteArray tail = "</inv:Invoices>\n";
    // The append below trusts the length snprintf reports, which counts the full text even when it
    // was cut, so a longer record needs a larger buffer.
    char record[512];
    for (int i = 1;; ++i) {
        // The escaped bytes are one UTF-8 letter. Invoice 150 gets the amount 1050.50.
        const int length = std::snprintf(record, sizeof record,
                                         "  <inv:Invoice id=\"%07d\" date=\"2024-03-05\">\n"
                                         "    <Customer>Customer %d Ltd. \xC5\x9E" "ti.</Customer>\n"
                                         "    <Line no=\"1\" unit=\"piece\">Widget number %d, with a description "
                                         "&amp; notes</Line>\n"
                                         "    <Amount currency=\"TRY\">%d.%02d</Amount>\n"
                                         "  </inv:Invoice>\n",
                                         i, i, i, i * 7, i % 100);
        if (document.size() + length + tail.size() > size)
            break;
        document.append(record, length);
    }
    return document + tail;
}

namespace {

// The markup of one UBL invoice line as (depth, piece) pairs; a piece at depth -1 is text of
// its parent that stands between elements.
std::vector<std::pair<int, std::string>> invoiceLine(int i, InvoiceLayout layout)
{
    const std::string number = std::to_string(i);
    const std::string amount = std::to_string(i * 7) + "." + std::to_string(10 + i % 90);
    const bool mixed = layout == InvoiceLayout::MixedContent;
    // Outside the mixed layout this yields an empty piece, which ublInvoice drops, so one list
    // serves all layouts.
    const auto text = [&](const char *words) { return std::pair<int, std::string>(-1, mixed ? words : ""); };
    // The name literal is split before "ekil" because e is a hex digit and would be read as part
    // of the escape.
    return {{1, "<cac:InvoiceLine>"},
            text("Line "),
            {2, "<cbc:ID>" + number + "</cbc:ID>"},
            text(" of "),
            {2, "<cbc:InvoicedQuantity unitCode=\"C62\">" + std::to_string(1 + i % 9) + "</cbc:InvoicedQuantity>"},
            text(" pieces, "),
            {2, "<cbc:LineExtensionAmount currencyID=\"TRY\">" + amount + "</cbc:LineExtensionAmount>"},
            text(" in all: "),
            {2, "<cac:Item>"},
            {3, "<cbc:Description>Widget number " + number + ", with a description &amp; notes</cbc:Description>"},
            {3, "<cbc:Name>\xC3\x96rnek \xC5\x9E" "ekil " + number + "</cbc:Name>"},
            {2, "</cac:Item>"},
            text(", delivered."),
            {1, "</cac:InvoiceLine>"}};
}

} // namespace

QByteArray ublInvoice(qint64 size, InvoiceLayout layout)
{
    const bool compact = layout == InvoiceLayout::Compact;
    // The line break goes before a piece, not after it: depth 2 gives a newline and four spaces.
    // Text at depth -1 joins directly onto what precedes it.
    const auto place = [&](QByteArray *out, int depth, const std::string &piece) {
        if (piece.empty())
            return;
        if (!compact && depth >= 0)
            out->append('\n').append(QByteArray(2 * depth, ' '));
        out->append(piece.data(), int(piece.size()));
    };
    QByteArray document;
    document.reserve(int(size + 4096));
    document += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\""
                " xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2\""
                " xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\""
                " xmlns:ext=\"urn:oasis:names:specification:ubl:schema:xsd:CommonExtensionComponents-2\">";
    for (const auto &[depth, piece] : std::vector<std::pair<int, std::string>>{
             {1, "<ext:UBLExtensions>"},
             {2, "<ext:UBLExtension>"},
             {3, "<ext:ExtensionContent/>"},
             {2, "</ext:UBLExtension>"},
             {1, "</ext:UBLExtensions>"},
             {1, "<cbc:UBLVersionID>2.1</cbc:UBLVersionID>"},
             {1, "<cbc:ID>INV-2024-000001</cbc:ID>"},
             {1, "<cbc:IssueDate>2024-03-05</cbc:IssueDate>"},
             {1, "<cbc:DocumentCurrencyCode>TRY</cbc:DocumentCurrencyCode>"}})
        place(&document, depth, piece);
    // Pieces end without a newline, so the indented layouts need one here to put the closing tag
    // on its own line.
    const QByteArray tail = compact ? "</Invoice>\n" : "\n</Invoice>\n";
    QByteArray line;
    for (int i = 1;; ++i) {
        line.clear();
        for (const auto &[depth, piece] : invoiceLine(i, layout))
            place(&line, depth, piece);
        // The invoice line is laid out separately first, so its exact size is known and no partial
        // one enters the document.
        if (document.size() + line.size() + tail.size() > size)
            break;
        document += line;
    }
    return document + tail;
}

} // namespace tolvane::bench
