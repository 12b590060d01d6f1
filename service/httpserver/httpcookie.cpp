#include "httpcookie.h"

#include <QtDebug>

#include "velk-log-values.h"

namespace ostrelle {

HttpCookie::HttpCookie() = default;

HttpCookie::HttpCookie(const QByteArray name, const QByteArray value, const int maxAge, const QByteArray path,
                       const QByteArray comment, const QByteArray domain, const bool secure, const bool httpOnly)
    : name(name), value(value), comment(comment), domain(domain), maxAge(maxAge), path(path), secure(secure),
      httpOnly(httpOnly)
{
}

HttpCookie::HttpCookie(const QByteArray source)
{
    for (const QByteArray &part : splitCSV(source)) {
        QByteArray attributeName;
        QByteArray attributeValue;
        const int equals = part.indexOf('=');
        if (equals >= 0) {
            attributeName = part.left(equals).trimmed();
            attributeValue = part.mid(equals + 1).trimmed();
        } else {
            attributeName = part.trimmed();
        }
        if (attributeName == "Comment")
            comment = attributeValue;
        else if (attributeName == "Domain")
            domain = attributeValue;
        else if (attributeName == "Max-Age")
            maxAge = attributeValue.toInt();
        else if (attributeName == "Path")
            path = attributeValue;
        else if (attributeName == "Secure")
            secure = true;
        else if (attributeName == "HttpOnly")
            httpOnly = true;
        else if (attributeName == "Version")
            version = attributeValue.toInt();
        else if (name.isEmpty()) {
            name = attributeName;
            value = attributeValue;
        } else {
            qWarning("HttpCookie: Ignoring unknown %s=%s", velk::logging::loggableText(attributeName).c_str(),
                     velk::logging::loggableText(attributeValue).c_str());
        }
    }
}

QByteArray HttpCookie::toByteArray() const
{
    QByteArray buffer(name);
    buffer.append('=').append(value);
    if (!comment.isEmpty())
        buffer.append("; Comment=").append(comment);
    if (!domain.isEmpty())
        buffer.append("; Domain=").append(domain);
    if (maxAge != 0)
        buffer.append("; Max-Age=").append(QByteArray::number(maxAge));
    if (!path.isEmpty())
        buffer.append("; Path=").append(path);
    if (secure)
        buffer.append("; Secure");
    if (httpOnly)
        buffer.append("; HttpOnly");
    buffer.append("; Version=").append(QByteArray::number(version));
    return buffer;
}

QList<QByteArray> HttpCookie::splitCSV(const QByteArray source)
{
    QList<QByteArray> list;
    QByteArray buffer;
    bool inQuotes = false;
    const auto addPart = [&list, &buffer] {
        const QByteArray trimmed = buffer.trimmed();
        if (!trimmed.isEmpty())
            list.append(trimmed);
        buffer.clear();
    };
    for (const char c : source) {
        if (c == '"')
            inQuotes = !inQuotes;
        else if (c == ';' && !inQuotes)
            addPart();
        else
            buffer.append(c);
    }
    addPart();
    return list;
}

} // namespace ostrelle
