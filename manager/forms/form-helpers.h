#pragma once

#include <QString>

namespace tolvane::forms {

// Gives a widget or layout its object name and returns it.
template <typename T>
T *named(T *object, const char *name)
{
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

} // namespace tolvane::forms
