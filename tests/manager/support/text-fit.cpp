#include "text-fit.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>

namespace tolvane::test {

namespace {

QString describe(const QWidget *widget, const QString &text, int needed, int room, const char *what)
{
    return QStringLiteral("%1 \"%2\": %3 %4 px, room %5 px")
        .arg(widget->objectName(), text, QLatin1String(what))
        .arg(needed)
        .arg(room);
}

// Null when the label's text fits.
QString labelCut(const QLabel *label)
{
    const QString text = label->text();
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    if (label->wordWrap() || rich) {
        const int needed = label->heightForWidth(label->width());
        if (needed > label->height())
            return describe(label, text, needed, label->height(), "needs a height of");
        if (!label->wordWrap() && label->sizeHint().width() > label->width())
            return describe(label, text, label->sizeHint().width(), label->width(), "needs a width of");
        return {};
    }
    // The label's own measure of one line: the text's extent plus its margins, frame and indent.
    const int needed = label->sizeHint().width();
    if (needed > label->width())
        return describe(label, text, needed, label->width(), "needs a width of");
    return {};
}

QString buttonCut(const QAbstractButton *button)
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
        int needed = push->fontMetrics().horizontalAdvance(shown);
        if (!push->icon().isNull())
            needed += push->iconSize().width() + 4;
        if (needed > contents.width())
            return describe(push, text, needed, contents.width(), "needs a width of");
        return {};
    }
    const int needed = button->sizeHint().width();
    if ((qobject_cast<const QCheckBox *>(button) || qobject_cast<const QRadioButton *>(button)) &&
        needed > button->width())
        return describe(button, text, needed, button->width(), "needs a width of");
    return {};
}

} // namespace

QStringList cutTexts(QWidget *window, const QStringList &skipped)
{
    QStringList cut;
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(window) || skipped.contains(widget->objectName()))
            continue;
        QString problem;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            if (!label->text().trimmed().isEmpty())
                problem = labelCut(label);
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            if (!button->text().trimmed().isEmpty())
                problem = buttonCut(button);
        }
        if (!problem.isEmpty())
            cut << problem;
    }
    return cut;
}

} // namespace tolvane::test
