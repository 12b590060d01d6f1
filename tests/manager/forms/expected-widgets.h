#pragma once

#include <QRect>
#include <QSize>
#include <QSizePolicy>
#include <vector>

namespace tolvane::test::wizard {

enum class Format { Auto, Plain, Rich };

// The font a widget is given; -1 or 0 where the form leaves a property to the toolkit.
struct Font {
    const char *family = nullptr;
    int bold = -1;
    int pointSize = 0;
    int strikeOut = -1;
};

// A size policy; -1 where the form leaves it to the toolkit.
struct Policy {
    int horizontal = -1;
    int vertical = -1;
};

// One widget or layout of the wizard form as the committed form (manager/forms/certificateinfomodal.ui) has it.
struct ExpectedWidget {
    const char *name;
    const char *className;
    const char *text;        // nullptr: no text to compare; for html entries the visible lines
    const char *placeholder; // nullptr: no placeholder to compare
    int maxLength;           // 0: not compared
    Format format;           // the label's text format; labels that show card, token or
                             // certificate data or an error (which may quote the portal) are plain
    bool html;               // text is rich text: compare the visible lines
    QRect geometry;          // null: placed by a layout, not compared
    Font font;
    int wordWrap;            // labels: 0 or 1; -1: not compared
    int alignment;           // Qt::Alignment; 0: not compared
    QSize minimumSize;       // a -1 component is not compared
    QSize maximumSize;
    Policy sizePolicy;
};

const std::vector<ExpectedWidget> &expectedWidgets();

struct ExpectedPage {
    const char *name;
    const char *tabText;
};

// The pages in the order the wizard switches them by index.
const std::vector<ExpectedPage> &expectedPages();

// A widget's style sheet with every blank and line break removed: the form leaves
// the spacing between a style sheet's tokens free.
struct ExpectedStyle {
    const char *name;
    const char *compactStyleSheet;
};

const std::vector<ExpectedStyle> &expectedStyleSheets();

// Siblings from bottom to top, where the form gives their stacking.
const std::vector<std::vector<const char *>> &expectedStackings();

} // namespace tolvane::test::wizard
