#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QString>

// The smart-card configuration: card types by ATR, PKCS#11 module paths per operating system.
// One process-wide document, loaded once at start-up (configure), then only read; the lookups
// may run on several threads at once. No function here throws.
namespace velk::smartcard {

// The resource compiled into the library.
constexpr const char *CONFIG_RESOURCE_PATH = ":/new/rs/smartcard-config.xml";

// One installed PKCS#11 module.
struct SmartCard {
    std::string driverPath;       // UTF-8 absolute path of the module file
    std::wstring driverPathWide;  // the same path
    std::string libraryName;      // `name` of the `library` element
};

// Parses the whole configuration (NUL-terminated UTF-8), replacing the document.
// 0 when the text parsed, 1 on a parse error.
int configure(const char *xml);

// Loads the configuration file at the path, replacing the document, and logs its ATRs.
// 0 or 1 as above.
int configure(const wchar_t *path);

// Makes sure the compiled-in resource is registered (the library is static) and returns its
// text, empty when it cannot be read.
QString configResourceText();

// configure() with configResourceText(), as every program does at start-up.
int configureFromResource();

// The configuration's key of an operating-system code ("Linux_x64" for 6); empty when it has none.
QString operatingSystemKey(int operatingSystem);

// Absolute module path of `library` for the operating-system code (1 Windows_x86, 2 Windows_x64,
// 3 and 4 MacOSX_64, 6 Linux_x64); "{app}" stands for the executable's folder. Set only when
// exactly one driver matches; otherwise *path is left as it was. The file may not exist. The
// name is compared whole: one that holds a NUL names no library.
void findDriverPathOfLibrary(int operatingSystem, std::string_view library, QString *path);
// A C string would lose what follows a NUL in the name: pass it with its length.
void findDriverPathOfLibrary(int operatingSystem, const char *library, QString *path) = delete;

// Appends one entry per module of the running operating system whose file exists.
void listInstalledSmartCardDrivers(std::vector<SmartCard> *drivers);

// Library (first `lib` of the one card type listing the ATR; exact, case-sensitive match).
void findDriverForATR(const std::string &atr, std::string *libraryName);

// Name of the one card type listing the ATR.
void findCardTypeForATR(const std::string &atr, std::string *cardType);

// `digestSHA256` / `downloadLink` of the one matching driver (no key for code 6).
void findDriverDigestSHA256OfLibrary(int operatingSystem, const char *library, std::string *digest);
void findDownloadLinkOfLibrary(int operatingSystem, const char *library, std::string *link);

} // namespace velk::smartcard
