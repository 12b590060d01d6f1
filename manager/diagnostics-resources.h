#pragma once

// What the readiness window, the log viewer and the welcome wizard share: their pictures and
// the maker's contact values.
namespace tolvane::diagnostics {

// Registers the pictures (the static libraries' resources are linked only when referred to).
void initResources();

constexpr const char *SupportPhone = "444 08 65";
constexpr const char *MakerSite = "https://www.tolvane.com";
constexpr const char *MakerNotice = "© 2026 Tolvane Bilişim A.Ş.";

} // namespace tolvane::diagnostics
