/*
 * Loads the smart card configuration and answers lookups in it by ATR or by library name. One
 * shared document holds the data: configure fills it, and the lookups query it through select with
 * XPath variables. Before a successful configure they find nothing. A lookup writes its output
 * only when exactly one entry matches, so a miss leaves the caller's value as it was.
 */
#include <easylogging++.h>

#include "velk-smartcard-internal.h"
#include "velk-smartcard.h"

namespace velk::smartcard {

namespace detail {

// Created on first use and shared by the whole process. No lock guards its content, so configure
// must not run while another thread is querying.
pugi::xml_document &document()
{
    static pugi::xml_document configXMLDoc;
    return configXMLDoc;
}

const char *operatingSystemKey(int code)
{
    switch (code) {
    case 1:
        return "Windows_x86";
    case 2:
        return "Windows_x64";
    // Codes 3 and 4 share one key; codes without a case, such as 5, have none, and callers must
    // expect nullptr.
    case 3:
    case 4:
        return "MacOSX_64";
    case 6:
        return "Linux_x64";
    default:
        return nullptr;
    }
}

const char *operatingSystemKeyForDownloads(int code)
{
    // Code 6 is hidden here, so digest and download-link lookups for it find nothing even though
    // driver paths do exist for that key.
    return code == 6 ? nullptr : operatingSystemKey(code);
}

// The nodes returned point into the shared document, so they must not be used after the next
// configure. A caller cannot tell a failed evaluation from a query without matches, as both give
// an empty set.
pugi::xpath_node_set select(const char *expression,
                            std::initializer_list<std::pair<const char *, std::string_view>> variables)
{
    try {
        pugi::xpath_variable_set set;
        for (const auto &[name, value] : variables) {
            // The query reads a variable as a C string, which would end at the NUL.
            if (value.find('\0') != std::string_view::npos)
                return {};
            // A string_view need not end in NUL, so it is copied into a string first; the variable
            // set keeps its own copy of the text.
            set.set(name, std::string(value).c_str());
        }
        // The variables must be set before this, because the expression is compiled against the
        // set and an unknown variable raises an exception.
        pugi::xpath_query query(expression, &set);
        return query.evaluate_node_set(document());
    } catch (...) {
        return {};
    }
}

} // namespace detail

namespace {

pugi::xpath_node_set selectCardTypes(const std::string &atr)
{
    // The comparison is by exact text, so the ATR must use the same letter case as the
    // configuration. A card type with several atr children matches if one of them is equal, and is
    // still returned once.
    return detail::select("/smartcard-config//card-type[atr/@value = $atr]", {{"atr", atr}});
}

// The one `driver` child element (digestSHA256 / downloadLink) of the library for the system.
pugi::xpath_node_set selectDriverDetail(int operatingSystem, const char *library, const char *expression)
{
    const char *key = detail::operatingSystemKeyForDownloads(operatingSystem);
    if (!key)
        return {};
    return detail::select(expression, {{"library", library}, {"operatingSystem", key}});
}

} // namespace

// Takes the XML text itself, unlike the overload for a path. Loading replaces the document, so
// text that fails to parse also discards the earlier configuration; a null pointer returns before
// that and leaves it in place.
int configure(const char *xml)
{
    LOG(INFO) << "SmartCard : " << "----- Configuring supported smart cards ----";
    if (!xml)
        return 1;
    const pugi::xml_parse_result result = detail::document().load_string(xml, pugi::parse_default);
    return result ? 0 : 1;
}

// Takes a file path and lets pugixml detect the encoding. As with the text overload, a failed load
// leaves no earlier configuration behind.
int configure(const wchar_t *path)
{
    LOG(INFO) << "SmartCard : " << "----- Configuring supported smart cards ----";
    if (!path)
        return 1;
    const pugi::xml_parse_result result =
        detail::document().load_file(path, pugi::parse_default, pugi::encoding_auto);
    if (!result)
        return 1;
    // Only for the log: this counts atr elements at one fixed place, while selectCardTypes finds
    // card types at any depth.
    const pugi::xpath_node_set atrs = detail::select("/smartcard-config/card-types/card-type/atr", {});
    LOG(INFO) << "SmartCard : " << "Supported Smart Cards: " << atrs.size();
    for (const pugi::xpath_node &atr : atrs)
        LOG(INFO) << "SmartCard : " << "ATR: " << atr.node().attribute("value").value();
    return 0;
}

// With several matching card types no library is chosen and nothing is logged, in contrast to
// findCardTypeForATR, which logs that case as an error.
void findDriverForATR(const std::string &atr, std::string *libraryName)
{
    const pugi::xpath_node_set cardTypes = selectCardTypes(atr);
    if (cardTypes.empty()) {
        LOG(ERROR) << "SmartCard : " << "No library is defined for the ATR " << atr;
        return;
    }
    if (cardTypes.size() != 1)
        return;
    *libraryName = cardTypes.first().node().child("lib").attribute("name").value();
    LOG(INFO) << "SmartCard : " << "Library for ATR " << atr << " is: " << *libraryName;
}

void findCardTypeForATR(const std::string &atr, std::string *cardType)
{
    const pugi::xpath_node_set cardTypes = selectCardTypes(atr);
    if (cardTypes.empty()) {
        LOG(ERROR) << "SmartCard : " << "No card type is defined for the ATR " << atr;
        return;
    }
    if (cardTypes.size() != 1) {
        LOG(ERROR) << "SmartCard : " << "Multiple card type definitions for the  ATR " << atr;
        return;
    }
    *cardType = cardTypes.first().node().attribute("name").value();
    LOG(INFO) << "SmartCard : " << "Cardtype for ATR " << atr << " is: " << *cardType;
}

// Reads the text inside the digestSHA256 element of the one matching driver. A null library is
// searched as an empty name. Several matches leave the output alone without a log line; none at
// all, or a system without a download key, logs an error.
void findDriverDigestSHA256OfLibrary(int operatingSystem, const char *library, std::string *digest)
{
    const char *name = library ? library : "";
    const pugi::xpath_node_set found = selectDriverDetail(
        operatingSystem, name,
        "/smartcard-config//library[@name = $library]/driver[@operatingSystem = $operatingSystem]/digestSHA256");
    if (found.empty()) {
        LOG(ERROR) << "SmartCard : " << "No digest is defined for " << name;
        return;
    }
    if (found.size() != 1)
        return;
    *digest = found.first().node().child_value();
    LOG(INFO) << "SmartCard : " << "digest of library " << name << " is: " << *digest;
}

// Follows the same rules as the digest lookup, but reads the downloadLink element.
void findDownloadLinkOfLibrary(int operatingSystem, const char *library, std::string *link)
{
    const char *name = library ? library : "";
    const pugi::xpath_node_set found = selectDriverDetail(
        operatingSystem, name,
        "/smartcard-config//library[@name = $library]/driver[@operatingSystem = $operatingSystem]/downloadLink");
    if (found.empty()) {
        LOG(ERROR) << "SmartCard : " << "No download link is defined for " << name;
        return;
    }
    if (found.size() != 1)
        return;
    *link = found.first().node().child_value();
    LOG(INFO) << "SmartCard : " << "download link of library " << name << " is: " << *link;
}

} // namespace velk::smartcard
