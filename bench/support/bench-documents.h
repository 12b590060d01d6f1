#pragma once

// The documents the XML benchmarks sign, also read by the canonicalisers' agreement test:
// Qt Core only, built whether or not the benchmarks are.

#include <QByteArray>

namespace tolvane::bench {

// An XML document of invoices (about 330 bytes each, non-ASCII text and an entity among them)
// of at most `size` bytes.
QByteArray invoiceDocument(qint64 size);

// A UBL-like invoice of at most `size` bytes, its lines (non-ASCII text and an entity among
// them) until the size is reached: each element on a line of its own and indented, all on one
// line, or with text between the elements of each invoice line as well.
enum class InvoiceLayout { PrettyPrinted, Compact, MixedContent };
QByteArray ublInvoice(qint64 size, InvoiceLayout layout);

} // namespace tolvane::bench
