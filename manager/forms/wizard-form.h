#pragma once

#include "ui_certificateinfomodal.h"

namespace tolvane::wizardform {

// Registers the pictures the form names; a static library's resources are not linked in
// until something refers to them. Call once before the first setupUi.
void initResources();

} // namespace tolvane::wizardform
