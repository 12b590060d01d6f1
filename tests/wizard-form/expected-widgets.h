#pragma once

#include <QRect>
#include <vector>

namespace tolvane::test::wizard {

enum class Format { Auto, Plain, Rich };

// One widget or layout of the wizard form as the product's description gives it.
struct ExpectedWidget {
    const char *name;
    const char *className;
    const char *text;        // nullptr: no text to compare; for html entries the visible lines
    const char *placeholder; // nullptr: no placeholder to compare
    int maxLength;           // 0: not compared
    Format format;           // the label's text format
    bool html;               // text is rich text: compare the visible lines
    QRect geometry;          // null: placed by a layout, not compared
};

const std::vector<ExpectedWidget> &expectedWidgets();

struct ExpectedPage {
    const char *name;
    const char *tabText;
};

// The pages in the order the wizard switches them by index.
const std::vector<ExpectedPage> &expectedPages();

} // namespace tolvane::test::wizard
