#pragma once

namespace tolvane::forms {

// Registers the pictures the forms name, the wizard's form and the other dialogs' alike; a static
// library's resources are not linked in until something refers to them. Call before the first
// setupUi; later calls do nothing.
void initPictures();

} // namespace tolvane::forms
