// Names and ASN.1 strings of a parsed certificate.
#include "velk-certificate.h"

#include "velk-certificate-openssl.h"

#include <cstring>

namespace velk::x509 {

namespace {

constexpr char hexbytes[] = "0123456789ABCDEF";

std::string mapValue(const std::map<std::string, std::string> &map, const char *key)
{
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

std::string shortName(const X509_NAME_ENTRY *entry)
{
    // OBJ_nid2sn(NID_undef) is OpenSSL's placeholder "UNDEF" for an unknown type.
    const char *name = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    return name ? std::string(name) : std::string();
}

void appendUpperHex(const unsigned char *bytes, size_t length, std::string *text)
{
    text->reserve(text->size() + length * 2);
    for (size_t i = 0; i < length; ++i) {
        *text += hexbytes[bytes[i] >> 4];
        *text += hexbytes[bytes[i] & 0x0F];
    }
}

const X509_NAME *issuerOf(const X509 *certificate)
{
    return certificate ? X509_get_issuer_name(certificate) : nullptr;
}

const X509_NAME *subjectOf(const X509 *certificate)
{
    return certificate ? X509_get_subject_name(certificate) : nullptr;
}

// The value with RFC 4514's escapes; other bytes, UTF-8 letters among them, stay as they are.
// Control characters (C0 and DEL) go as \HH, NUL as \00: XML can carry none of them, and a raw
// CR would be read back as LF.
std::string rfc4514Value(const std::string &value)
{
    std::string text;
    text.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            text += '\\';
            appendUpperHex(&byte, 1, &text);
            continue;
        }
        const bool special = std::strchr(",+\"\\<>;", c) != nullptr;
        const bool leading = i == 0 && (c == '#' || c == ' ');
        const bool trailing = i + 1 == value.size() && c == ' ';
        if (special || leading || trailing)
            text += '\\';
        text += c;
    }
    return text;
}

// RFC 4514's own keywords; every other type is written by its dotted OID, which every reader
// takes, where OpenSSL's short names (or "UNDEF" for a type it does not know) are not.
std::string rfc4514Type(const X509_NAME_ENTRY *entry)
{
    const ASN1_OBJECT *type = X509_NAME_ENTRY_get_object(entry);
    switch (OBJ_obj2nid(type)) {
    case NID_commonName:
        return "CN";
    case NID_localityName:
        return "L";
    case NID_stateOrProvinceName:
        return "ST";
    case NID_organizationName:
        return "O";
    case NID_organizationalUnitName:
        return "OU";
    case NID_countryName:
        return "C";
    case NID_streetAddress:
        return "STREET";
    case NID_domainComponent:
        return "DC";
    case NID_userId:
        return "UID";
    default:
        break;
    }
    // Asked for its length first: an OID has no bound on its length.
    const int length = OBJ_obj2txt(nullptr, 0, type, 1);
    if (length <= 0)
        return std::string();
    std::string dotted(static_cast<size_t>(length) + 1, '\0');
    if (OBJ_obj2txt(&dotted[0], length + 1, type, 1) != length)
        return std::string();
    dotted.resize(static_cast<size_t>(length));
    return dotted;
}

bool isStringType(int type)
{
    return type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING || type == V_ASN1_IA5STRING ||
           type == V_ASN1_T61STRING || type == V_ASN1_BMPSTRING || type == V_ASN1_UNIVERSALSTRING;
}

// The DER of the attribute's value (tag, length, contents) as '#' and upper-case hex: the
// entry's encoding past its SEQUENCE header and its type's OID.
std::string rfc4514HexValue(const X509_NAME_ENTRY *entry)
{
    const QByteArray der = detail::encodeDer(entry, i2d_X509_NAME_ENTRY);
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
    const long size = der.size();
    const unsigned char *cursor = bytes;
    long length = 0;
    int tag = 0;
    int objectClass = 0;
    if (size == 0 || (ASN1_get_object(&cursor, &length, &tag, &objectClass, size) & 0x80) || tag != V_ASN1_SEQUENCE)
        return std::string();
    const unsigned char *end = cursor + length;
    if ((ASN1_get_object(&cursor, &length, &tag, &objectClass, end - cursor) & 0x80) || tag != V_ASN1_OBJECT)
        return std::string();
    cursor += length;
    if (cursor >= end)
        return std::string();
    std::string text = "#";
    appendUpperHex(cursor, static_cast<size_t>(end - cursor), &text);
    return text;
}

// A value of a string type as escaped text; any other value, or a string whose characters do
// not convert, as its DER so that two different values never read as one.
std::string rfc4514AttributeValue(const X509_NAME_ENTRY *entry)
{
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
    if (value && isStringType(ASN1_STRING_type(value))) {
        unsigned char *utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        detail::OpenSslBuffer owner(utf8);
        if (length == 0)
            return std::string();
        if (length > 0 && utf8)
            return rfc4514Value(std::string(reinterpret_cast<const char *>(utf8), length));
    }
    return rfc4514HexValue(entry);
}

std::string rfc4514Attribute(const X509_NAME_ENTRY *entry)
{
    return rfc4514Type(entry) + "=" + rfc4514AttributeValue(entry);
}

std::string shortNameAttribute(const X509_NAME_ENTRY *entry)
{
    return shortName(entry) + "=" + asn1string(X509_NAME_ENTRY_get_data(entry));
}

// "type=value" from the last attribute to the first. As RFC 4514 writes a name, the attributes
// of one multi-valued part (side by side, one set number) are joined with '+'; otherwise every
// attribute is a part of its own.
std::string lastPartFirst(const X509_NAME *name, bool rfc4514)
{
    std::string text;
    if (!name)
        return text;
    const int count = X509_NAME_entry_count(name);
    for (int i = count - 1; i >= 0; --i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        if (i < count - 1) {
            const bool sameSet = X509_NAME_ENTRY_set(entry) == X509_NAME_ENTRY_set(X509_NAME_get_entry(name, i + 1));
            text += rfc4514 && sameSet ? '+' : ',';
        }
        text += rfc4514 ? rfc4514Attribute(entry) : shortNameAttribute(entry);
    }
    return text;
}

} // namespace

std::string asn1string(const ASN1_STRING *value)
{
    if (!value)
        return std::string();
    const unsigned char *data = ASN1_STRING_get0_data(value);
    const int length = ASN1_STRING_length(value);
    if (ASN1_STRING_type(value) == V_ASN1_UTF8STRING)
        return data && length > 0 ? std::string(reinterpret_cast<const char *>(data), length) : std::string();
    unsigned char *utf8 = nullptr;
    const int utf8Length = ASN1_STRING_to_UTF8(&utf8, value);
    detail::OpenSslBuffer owner(utf8);
    if (utf8Length <= 0 || !utf8)
        return std::string();
    return std::string(reinterpret_cast<const char *>(utf8), utf8Length);
}

std::string asn1int(const ASN1_STRING *value)
{
    std::string text;
    if (!value)
        return text;
    const unsigned char *data = ASN1_STRING_get0_data(value);
    const int length = ASN1_STRING_length(value);
    if (!data || length <= 0)
        return text;
    appendUpperHex(data, static_cast<size_t>(length), &text);
    return text;
}

std::string X509NameAsString(const X509_NAME *name)
{
    std::string text;
    if (!name)
        return text;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        text += asn1string(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
        text += ' ';
    }
    return text;
}

std::map<std::string, std::string> X509NameAsMap(const X509_NAME *name)
{
    std::map<std::string, std::string> map;
    if (!name)
        return map;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        map[shortName(entry)] = asn1string(X509_NAME_ENTRY_get_data(entry));
    }
    return map;
}

std::string getIssuer(const X509 *certificate)
{
    const X509_NAME *name = issuerOf(certificate);
    detail::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!name || !bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return std::string();
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return data && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string getIssuerAsOneLine(const X509 *certificate)
{
    return X509NameAsString(issuerOf(certificate));
}

std::string getSubjectAsOneLine(const X509 *certificate)
{
    return X509NameAsString(subjectOf(certificate));
}

std::string getIssuerAsOneLineFormatted(const X509 *certificate)
{
    return lastPartFirst(issuerOf(certificate), false);
}

std::string getIssuerAsRfc4514(const X509 *certificate)
{
    return lastPartFirst(issuerOf(certificate), true);
}

std::map<std::string, std::string> getIssuerAsMap(const X509 *certificate)
{
    return X509NameAsMap(issuerOf(certificate));
}

std::map<std::string, std::string> getSubjectAsMap(const X509 *certificate)
{
    return X509NameAsMap(subjectOf(certificate));
}

std::string getIssuerCountryName(const X509 *certificate)
{
    return mapValue(getIssuerAsMap(certificate), "C");
}

std::string getIssuerOrganizationName(const X509 *certificate)
{
    return mapValue(getIssuerAsMap(certificate), "O");
}

std::string getIssuerOrganizationalUnitName(const X509 *certificate)
{
    return mapValue(getIssuerAsMap(certificate), "OU");
}

std::string getIssuerCommonName(const X509 *certificate)
{
    return mapValue(getIssuerAsMap(certificate), "CN");
}

std::string getSubjectIdentityNumber(const X509 *certificate)
{
    return mapValue(getSubjectAsMap(certificate), "serialNumber");
}

std::string getSubjectNameSurname(const X509 *certificate)
{
    return mapValue(getSubjectAsMap(certificate), "CN");
}

void getIssuerAttributesDataAsHex(const X509 *certificate, unsigned char **der, int *length)
{
    if (!der || !length)
        return;
    *der = nullptr;
    *length = 0;
    const X509_NAME *name = issuerOf(certificate);
    if (!name)
        return;
    unsigned char *buffer = nullptr;
    const int size = i2d_X509_NAME(name, &buffer);
    if (size <= 0 || !buffer) {
        OPENSSL_free(buffer);
        return;
    }
    *der = buffer;
    *length = size;
}

std::string getIssuerAttributesDataAsHexString(const X509 *certificate)
{
    const QByteArray der = detail::encodeDer(issuerOf(certificate), i2d_X509_NAME);
    return detail::lowerHex(reinterpret_cast<const unsigned char *>(der.constData()), der.size());
}

} // namespace velk::x509
