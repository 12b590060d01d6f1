/*
 * Loads the bundled font files and makes the family name read from them the substitute for the
 * families listed below.
 */
#include "application-fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QString>
#include <QStringList>

namespace {

const char *const SansFontFiles[] = {
    "://fonts/LiberationSans/LiberationSans-Regular.ttf",
    "://fonts/LiberationSans/LiberationSans-Bold.ttf",
    "://fonts/LiberationSans/LiberationSans-Italic.ttf",
    "://fonts/LiberationSans/LiberationSans-BoldItalic.ttf",
};
const char *const ReplacedFamilies[] = {"Arial", "Segoe UI"};

} // namespace

void registerFormSansFont()
{
    QString family;
    for (const char *file : SansFontFiles) {
        const QStringList families = QFontDatabase::applicationFontFamilies(
            QFontDatabase::addApplicationFont(QString::fromLatin1(file)));
        // A file that fails to load yields an empty list, so the name comes from the first file
        // that did load.
        if (family.isEmpty() && !families.isEmpty())
            family = families.first();
    }
    // With no family loaded there is nothing to substitute, and font lookup stays as it was.
    if (family.isEmpty())
        return;
    for (const char *replaced : ReplacedFamilies)
        QFont::insertSubstitution(QString::fromLatin1(replaced), family);
}
