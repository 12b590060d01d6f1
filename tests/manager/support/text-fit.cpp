#include "text-fit.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtMath>
#include <QTime>

namespace tolvane::test {

namespace {

// Null when the widget lacks no more than `allowed` pixels.
QString describe(const QWidget *widget, const QString &text, int needed, int room, const char *what, int allowed)
{
    if (needed - room <= allowed)
        return {};
    return QStringLiteral("%1 \"%2\": %3 %4 px, room %5 px")
        .arg(widget->objectName(), text, QLatin1String(what))
        .arg(needed)
        .arg(room);
}

// Where the lines of a rich text stand when laid out as the label lays it out (no document
// margin, the label's font and alignment), `width` wide or unwrapped.
struct RichExtent {
    qreal documentHeight = 0;
    qreal bottom = 0; // of the last line with text
    qreal right = 0;  // of the widest line's last glyph
};

RichExtent richExtent(const QLabel *label, int width)
{
    QTextDocument document;
    document.setDocumentMargin(0);
    document.setDefaultFont(label->font());
    QTextOption option = document.defaultTextOption();
    option.setAlignment(label->alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
    document.setDefaultTextOption(option);
    document.setHtml(label->text());
    document.setTextWidth(label->wordWrap() ? width : -1);
    RichExtent extent;
    extent.documentHeight = document.size().height();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block.text().trimmed().isEmpty()) // an empty paragraph shows nothing
            continue;
        const QTextLayout *layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            extent.bottom = qMax(extent.bottom, layout->position().y() + line.y() + line.height());
            extent.right = qMax(extent.right, layout->position().x() + line.x() + line.naturalTextWidth());
        }
    }
    return extent;
}

// The rectangle the label draws its text in: its contents less its margin and, when it has a
// frame and no indent of its own, half an "x" on its aligned sides (as the label computes it).
QRect textRect(const QLabel *label)
{
    QRect rect = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    int indent = label->indent();
    if (indent < 0 && label->frameWidth())
        indent = label->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - label->margin();
    if (indent > 0) {
        const Qt::Alignment align = label->alignment();
        rect.adjust(align & Qt::AlignLeft ? indent : 0, align & Qt::AlignTop ? indent : 0,
                    align & Qt::AlignRight ? -indent : 0, align & Qt::AlignBottom ? -indent : 0);
    }
    return rect;
}

// Null when the label's text fits.
QString labelCut(const QLabel *label, int allowed)
{
    const QString text = label->text();
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    const QRect room = textRect(label);
    const Qt::Alignment vertical = label->alignment() & Qt::AlignVertical_Mask;
    if (rich) {
        // The label lowers or centres the document only while it has room; the lines with text
        // must end within the room, the paragraphs' outer spacing may not.
        const RichExtent extent = richExtent(label, room.width());
        const qreal spare = room.height() - extent.documentHeight;
        const qreal offset = vertical == Qt::AlignBottom    ? qMax(spare, 0.0)
                             : vertical == Qt::AlignVCenter ? qMax(spare / 2, 0.0)
                                                            : 0.0;
        const QString tall = describe(label, text, qCeil(offset + extent.bottom - 0.5), room.height(),
                                      "needs a height of", allowed);
        return tall.isEmpty() ? describe(label, text, qCeil(extent.right - 0.5), room.width(), "needs a width of", allowed)
                              : tall;
    }
    const QFontMetricsF font(label->font());
    if (label->wordWrap()) {
        const QRectF lines = font.boundingRect(QRectF(0, 0, room.width(), 100000), Qt::TextWordWrap | label->alignment(), text);
        return describe(label, text, qCeil(lines.height() - 0.5), room.height(), "needs a height of", allowed);
    }
    // Where each line's ink falls once the label has placed the line by its alignment: within
    // the label (its padding may take a glyph's overhang), or clipped.
    const Qt::Alignment horizontal = label->alignment() & Qt::AlignHorizontal_Mask;
    qreal overflow = 0;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const qreal advance = font.horizontalAdvance(line);
        const QRectF ink = font.boundingRect(line);
        const qreal start = room.left() + (horizontal & Qt::AlignRight     ? room.width() - advance
                                           : horizontal & Qt::AlignHCenter ? (room.width() - advance) / 2
                                                                            : 0);
        overflow = qMax(overflow, qMax(-(start + ink.left()), start + ink.right() - label->width()));
    }
    // The ink's rectangle is rounded outwards to whole pixels: one pixel beyond is rounding.
    return describe(label, text, label->width() + qMax(qCeil(overflow) - 1, 0), label->width(), "needs a width of", allowed);
}

QString buttonCut(const QAbstractButton *button, int allowed)
{
    const QString text = button->text();
    QString shown = text;
    shown.remove(QLatin1Char('&'));
    if (auto *push = qobject_cast<const QPushButton *>(button)) {
        QStyleOptionButton option;
        option.initFrom(push);
        option.text = text;
        option.icon = push->icon();
        option.iconSize = push->iconSize();
        if (push->isFlat())
            option.features |= QStyleOptionButton::Flat;
        const QRect contents = push->style()->subElementRect(QStyle::SE_PushButtonContents, &option, push);
        int needed = 0;
        for (const QString &line : shown.split(QLatin1Char('\n')))
            needed = qMax(needed, push->fontMetrics().horizontalAdvance(line));
        if (!push->icon().isNull())
            needed += push->iconSize().width() + 4;
        if (needed > contents.width())
            return describe(push, text, needed, contents.width(), "needs a width of", allowed);
        return {};
    }
    const int needed = button->sizeHint().width();
    if ((qobject_cast<const QCheckBox *>(button) || qobject_cast<const QRadioButton *>(button)) &&
        needed > button->width())
        return describe(button, text, needed, button->width(), "needs a width of", allowed);
    return {};
}

} // namespace

QStringList cutTexts(QWidget *window, const QStringList &skipped, const QMap<QString, int> &allowance)
{
    QStringList cut;
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(window) || skipped.contains(widget->objectName()))
            continue;
        QString problem;
        const int allowed = allowance.value(widget->objectName(), 0);
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            if (!label->text().trimmed().isEmpty())
                problem = labelCut(label, allowed);
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            if (!button->text().trimmed().isEmpty())
                problem = buttonCut(button, allowed);
        }
        if (!problem.isEmpty())
            cut << problem;
    }
    return cut;
}

QString widest(const QFontMetrics &font, const QStringList &candidates)
{
    QString found;
    int width = -1;
    for (const QString &candidate : candidates) {
        const int advance = font.horizontalAdvance(candidate);
        if (advance > width) {
            width = advance;
            found = candidate;
        }
    }
    return found;
}

QString widestTime(const QFontMetrics &font)
{
    QStringList times;
    for (int second = 0; second < 24 * 3600; ++second)
        times << QTime(0, 0).addSecs(second).toString(QStringLiteral("HH:mm:ss"));
    return widest(font, times);
}

QString widestDateTime(const QFontMetrics &font)
{
    // The date and the time are written side by side: the widest of each makes the widest whole.
    QStringList dates;
    for (QDate day(2000, 1, 1); day.year() < 2100; day = day.addDays(1))
        dates << day.toString(QStringLiteral("dd/MM/yyyy"));
    return widest(font, dates) + QLatin1Char(' ') + widestTime(font);
}

QStringList remainingTimes(const std::function<QString(const QDate &, const QDate &)> &text)
{
    QStringList texts;
    for (QDate today(2026, 1, 1); today.year() == 2026; today = today.addDays(1)) {
        for (int days = 0; days <= 3 * 365 + 31; ++days)
            texts << text(today.addDays(days), today);
    }
    texts.removeDuplicates();
    return texts;
}

void setWidest(QLabel *label, const QStringList &candidates)
{
    label->ensurePolished();
    label->setText(widest(label->fontMetrics(), candidates));
}

} // namespace tolvane::test
