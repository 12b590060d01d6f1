#pragma once

// The maker's contact values, shown by the certificate wizard and the diagnostics windows alike.
namespace tolvane::forms {

constexpr const char *SupportPhone = "444 08 65";
constexpr const char *MakerSite = "https://www.tolvane.com";
constexpr const char *MakerNotice = "© 2026 Tolvane Bilişim A.Ş.";

} // namespace tolvane::forms
