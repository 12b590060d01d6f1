#pragma once

// The pictures the readiness window, the log viewer and the welcome wizard share.
namespace tolvane::diagnostics {

// Registers the pictures (the static libraries' resources are linked only when referred to).
void initResources();

} // namespace tolvane::diagnostics
