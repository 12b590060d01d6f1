/*
 * Finds a SoftHSM token's slot and reads signed XML by plain text search instead of a parser, so
 * element names must carry the prefix the document uses.
 */
#include "xades-test-support.h"

#include <QRegularExpression>

#include "token-slots.h"

namespace tolvane::test {

int32_t softHsmSlotOfToken(const std::string &tokenLabel)
{
    return slotOfTokenLabel(QStringLiteral("/usr/lib/softhsm/libsofthsm2.so"), tokenLabel);
}

std::string elementText(const QByteArray &xml, const std::string &name, int skip)
{
    // The space or '>' after the name keeps a search for ds:Sig from matching ds:Signature.
    const QRegularExpression start("<" + QRegularExpression::escape(QString::fromStdString(name)) + "[ >]");
    const QString text = QString::fromUtf8(xml);
    int at = -1;
    for (int i = 0; i <= skip; ++i) {
        at = text.indexOf(start, at + 1);
        if (at < 0)
            return std::string();
    }
    const int open = text.indexOf('>', at);
    const int end = text.indexOf(QString::fromStdString("</" + name + ">"), open);
    if (open < 0 || end < 0)
        return std::string();
    return text.mid(open + 1, end - open - 1).toStdString();
}

int countOf(const QByteArray &text, const QByteArray &part)
{
    int count = 0;
    // The search resumes past the whole match, so "aa" counts twice in "aaaa", not three times.
    for (int at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + part.size()))
        ++count;
    return count;
}

} // namespace tolvane::test
