/*
 * Puts text into title case with Turkish I/i rules: the whole text is lowered first, then split
 * into words, and the first letter of each word is raised. Lowering first lets capitals inside a
 * word end up small, so "İZMİR  ILICA" becomes "izmir ılıca" and then "İzmir Ilıca".
 */
#include "velk-computer.h"

#include <QStringList>
#include <QVector>

namespace velk::text {

namespace {

constexpr char32_t capitalDottedI = 0x0130;  // İ
constexpr char32_t smallDotlessI = 0x0131;   // ı

// Turkish casing of I/i is done here, so the result does not hang on the toolkit's
// locale support; everything else follows Unicode's default case mapping.
QString lowerTurkish(const QString &text)
{
    QString prepared;
    prepared.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('I'))
            prepared += QChar(smallDotlessI);
        else if (c.unicode() == capitalDottedI)
            prepared += QLatin1Char('i');
        else
            prepared += c;
    }
    return prepared.toLower();
}

QString upperTurkish(char32_t codePoint)
{
    if (codePoint == U'i')
        return QString(QChar(capitalDottedI));
    if (codePoint == smallDotlessI)
        return QStringLiteral("I");
    const uint ucs4 = codePoint;
    // Goes through a string because one code point may grow when raised, as ß becomes "SS".
    return QString::fromUcs4(&ucs4, 1).toUpper();
}

bool isNameLetter(char32_t codePoint)
{
    if (codePoint < 0x80)
        return (codePoint >= U'A' && codePoint <= U'Z') || (codePoint >= U'a' && codePoint <= U'z');
    return QChar::isLetter(codePoint);
}

QString capitaliseFirstLetter(const QString &word)
{
    for (int i = 0; i < word.size(); ++i) {
        char32_t codePoint = word.at(i).unicode();
        int length = 1;
        if (word.at(i).isHighSurrogate() && i + 1 < word.size() && word.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(word.at(i), word.at(i + 1));
            length = 2;
        }
        // Leading digits or punctuation are passed over, so "(ali" gives "(Ali"; a word without
        // letters comes back unchanged.
        if (isNameLetter(codePoint))
            return word.left(i) + upperTurkish(codePoint) + word.mid(i + length);
        // The loop adds one itself, so a surrogate pair advances by two in all.
        i += length - 1;
    }
    return word;
}

} // namespace

QString toTitleCaseSmart(const QString &text)
{
    // simplified() folds tabs, newlines and repeated spaces into single spaces; blank text yields
    // no words and an empty result.
    const QStringList words = lowerTurkish(text).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList titled;
    titled.reserve(words.size());
    for (const QString &word : words)
        titled << capitaliseFirstLetter(word);
    return titled.join(QLatin1Char(' '));
}

} // namespace velk::text
