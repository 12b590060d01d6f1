/*
 * Builds command requests, sends them through the dispatcher and takes the replies apart for the
 * command tests. A reply is read twice: QJsonDocument decides whether the text is valid JSON, then
 * FlatReader collects the pairs in the order they were written. The reader relies on that first
 * pass and only adds the demand for a flat array of string members. Lookups on the resulting items
 * search the pairs in order, and two further helpers deal with nonces and the text masked with
 * them.
 */
#include "commands-test-support.h"

#include <QJsonDocument>

#include "kxsigner-dispatch.h"

namespace tolvane::test {

namespace {

// A small reader for the flat shape [{"k": "v",...},...]; QJsonObject forgets the order.
class FlatReader {
public:
    explicit FlatReader(const QString &text) : text_(text) {}

    // On failure the items read so far stay in the vector; parseReply drops them. A comma must be
    // followed by another object, so a trailing one is refused.
    bool read(std::vector<ReplyItem> *items)
    {
        skipBlanks();
        if (!take('['))
            return false;
        skipBlanks();
        if (take(']'))
            return atEnd();
        do {
            ReplyItem item;
            if (!object(&item))
                return false;
            items->push_back(item);
            skipBlanks();
        } while (take(','));
        return take(']') && atEnd();
    }

private:
    // Only string values pass: a number, true, null or a nested object fails at the opening quote.
    bool object(ReplyItem *item)
    {
        skipBlanks();
        if (!take('{'))
            return false;
        skipBlanks();
        if (take('}'))
            return true;
        do {
            QString key, value;
            skipBlanks();
            if (!string(&key))
                return false;
            skipBlanks();
            if (!take(':'))
                return false;
            skipBlanks();
            if (!string(&value))
                return false;
            // A repeated key is kept twice: keys() shows both, while value() returns the first.
            item->pairs.emplace_back(key, value);
            skipBlanks();
        } while (take(','));
        return take('}');
    }

    bool string(QString *out)
    {
        if (!take('"'))
            return false;
        while (pos_ < text_.size()) {
            const QChar c = text_[pos_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out->append(c);
                continue;
            }
            if (pos_ >= text_.size())
                return false;
            const QChar e = text_[pos_++];
            switch (e.unicode()) {
            case '"': out->append('"'); break;
            case '\\': out->append('\\'); break;
            case '/': out->append('/'); break;
            case 'b': out->append('\b'); break;
            case 'f': out->append('\f'); break;
            case 'n': out->append('\n'); break;
            case 'r': out->append('\r'); break;
            case 't': out->append('\t'); break;
            // Each escape yields one UTF-16 unit, so a character written as a surrogate pair of
            // two escapes comes together in the QString without extra work.
            case 'u': {
                bool ok = false;
                const ushort code = text_.mid(pos_, 4).toUShort(&ok, 16);
                if (!ok)
                    return false;
                out->append(QChar(code));
                pos_ += 4;
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    void skipBlanks()
    {
        while (pos_ < text_.size() && text_[pos_].isSpace())
            ++pos_;
    }
    // Moves on only when the character matches, so callers can use it to test for an optional one.
    bool take(char c)
    {
        if (pos_ < text_.size() && text_[pos_] == QLatin1Char(c)) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool atEnd()
    {
        skipBlanks();
        return pos_ == text_.size();
    }

    QString text_;
    int pos_ = 0;
};

} // namespace

QStringList ReplyItem::keys() const
{
    QStringList out;
    for (const auto &pair : pairs)
        out << pair.first;
    return out;
}

// An absent key and an empty value look the same here; has() tells them apart.
QString ReplyItem::value(const QString &key) const
{
    for (const auto &pair : pairs) {
        if (pair.first == key)
            return pair.second;
    }
    return QString();
}

bool ReplyItem::has(const QString &key) const
{
    return keys().contains(key);
}

QByteArray ReplyItem::decoded(const QString &key) const
{
    return QByteArray::fromBase64(value(key).toLatin1());
}

std::vector<ReplyItem> parseReply(const std::string &reply, std::string *error)
{
    QJsonParseError parseError;
    QJsonDocument::fromJson(QByteArray::fromStdString(reply), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = "not JSON: " + parseError.errorString().toStdString() + " in " + reply;
        return {};
    }
    std::vector<ReplyItem> items;
    if (!FlatReader(QString::fromStdString(reply)).read(&items)) {
        if (error)
            *error = "not an array of flat string objects: " + reply;
        return {};
    }
    return items;
}

QJsonObject commandRequest(const char *action, const QJsonObject &extra)
{
    QJsonObject request = extra;
    // Set after the copy, so the action argument wins over an "action" in extra, whereas a
    // "transactionUUID" given there is kept.
    request.insert("action", QString::fromLatin1(action));
    if (!request.contains("transactionUUID"))
        request.insert("transactionUUID", "tx-1");
    return request;
}

std::string dispatch(const QJsonObject &request)
{
    return velk::kxsigner::dispatchCommand(request, velk::kxsigner::hostDispatchStyle());
}

QString unmaskClientScript(const QString &nonce2, const QString &nonce)
{
    // Zero bytes are part of the text: the length is given.
    const QByteArray bytes = QByteArray::fromBase64(nonce2.toLatin1());
    const QString masked = QString::fromUtf8(bytes.constData(), bytes.size());
    QString script;
    for (int i = 0; i < masked.size(); ++i) {
        // Example: U+FF20 becomes 0x20, and XOR with the nonce character 'A' (0x41) gives 0x61,
        // 'a'. Units below U+FF00 go into the XOR as they are.
        ushort b = masked[i].unicode();
        if (b >= 0xFF00)
            b -= 0xFF00;
        // The nonce is reused from its start when the text is longer, so it must not be empty: the
        // remainder would divide by zero.
        script.append(QChar(ushort(b ^ nonce[i % nonce.size()].unicode())));
    }
    return script;
}

bool looksLikeNonce(const QString &nonce)
{
    if (nonce.size() != 141)
        return false;
    for (const QChar c : nonce) {
        if (!(c.isDigit() || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

} // namespace tolvane::test
