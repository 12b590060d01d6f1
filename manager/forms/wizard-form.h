#pragma once

#include "ui_certificateinfomodal.h"

namespace tolvane::wizardform {

// Registers the pictures the form names; a static library's resources are not linked in
// until something refers to them. Call before the first setupUi; later calls do nothing.
void initResources();

} // namespace tolvane::wizardform
