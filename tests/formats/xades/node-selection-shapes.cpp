#include "node-selection-shapes.h"

#include "xpath-refused-shapes.h"

namespace tolvane::test {

namespace {

#define DS "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\""

} // namespace

QByteArray organPipeDocument(qint64 size, const QByteArray &leaf)
{
    const QByteArray start = "<r " DS ">";
    const QByteArray end = "</r>";
    const qint64 perLevel = 2 * leaf.size() + 14; // <a></a><b></b>
    const int levels = int((size - start.size() - end.size() - 4) / perLevel);
    return start + ("<a>" + leaf).repeated(levels) + QByteArray("</a>").repeated(levels) + "<t/>" +
           QByteArray("<b>").repeated(levels) + (leaf + "</b>").repeated(levels) + end;
}

const std::vector<NodeSelectionShape> &nodeSelectionShapes()
{
    static const std::vector<NodeSelectionShape> shapes = {
        // The reference would name the text while the digest covered <b> alone.
        {"FirstNodeIsText", "<r>Bu <b>kal\xC4\xB1n</b> metin</r>", "/r", "//text()", "52"},
        {"FirstNodeIsAComment", "<r><!-- not signed --><b/></r>", "/r", "/r/node()[1]", "52"},
        {"FirstNodeIsAProcessingInstruction", "<r><?page 2?><b/></r>", "/r", "/r/node()[1]", "52"},
        {"FirstNodeIsTheDeclaration", "<?xml version=\"1.0\"?><r><b/></r>", "/r", "/node()[1]", "52"},
        {"FirstNodeIsTheDocument", "<r><b/></r>", "/r", "/r/..", "52"},
        {"FirstNodeIsAnAttribute", "<r><b a=\"1\"/></r>", "/r", "//@a", "52"},
        {"ElementAmongText", "<r>a<b/>c</r>", "/r", "/r/node()[2]", "516"},
        // Selected after the signature is appended: the last child is the signature.
        {"LastChildIsTheNewSignature", "<Belge><a/></Belge>", "/Belge", "/Belge/*[last()]", "52"},
        // The new signature's ds:Object comes first, its parent (the signature) next: the
        // element that holds both comes before them in the document.
        {"AncestorOfTheNewSignatureFirst", "<r " DS "><p><t/><ds:Object/></p></r>", "/r/p/t", "//ds:Object/..",
         "516"},
        {"NewSignatureBeforeAParsedElement", "<r " DS "><t/><q><ds:Object/></q></r>", "/r/t", "//ds:Object/..",
         "52"},
        {"ParsedElementInTheTargetBeforeTheNewSignature", "<r " DS "><t><q><ds:Object/></q></t></r>", "/r/t",
         "//ds:Object/..", "516"},
        // Sorted, these sets held the service's slot 158 s (with the signature among them).
        {"OrganPipe", lazy([] { return organPipeDocument(SERVICE_DOCUMENT_BYTES, "<o/>"); }), "/r/t", "//o/..", "516"},
        {"OrganPipeWithTheNewSignature",
         lazy([] { return organPipeDocument(SERVICE_DOCUMENT_BYTES, "<ds:Object/>"); }), "/r/t",
         "//ds:Object/..", "516"},
    };
    return shapes;
}

QJsonObject nodeSelectionRequest(const NodeSelectionShape &shape, const QString &transaction)
{
    QJsonObject request = refusedXPathRequest(
        RefusedXPathShape{shape.name, shape.document, shape.signatureNodeXPath, shape.nodeToSignXPath}, transaction);
    request["library"] = "no-such-library";
    return request;
}

} // namespace tolvane::test
