#include "velk-platform-settings-text.h"

#include <QTextCodec>

namespace velk::platform {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The value's double quotes are closed; a backslash escapes the character after it.
bool quotesClosed(const QByteArray &value)
{
    bool quoted = false;
    for (int i = 0; i < value.size(); ++i) {
        if (value[i] == '\\')
            ++i;
        else if (value[i] == '"')
            quoted = !quoted;
    }
    return !quoted;
}

bool isSettingsLine(const QByteArray &line)
{
    int start = 0;
    while (start < line.size() && isBlank(line[start]))
        ++start;
    if (start == line.size() || line[start] == ';' || line[start] == '#')
        return true;
    int end = line.size();
    while (end > start && isBlank(line[end - 1]))
        --end;
    if (line[start] == '[')
        return line[end - 1] == ']' && end - start >= 2;
    const int equals = line.indexOf('=', start);
    if (equals < 0)
        return false;
    int nameEnd = equals;
    while (nameEnd > start && isBlank(line[nameEnd - 1]))
        --nameEnd;
    return nameEnd > start && quotesClosed(line.mid(equals + 1, end - equals - 1));
}

bool isUtf8(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

} // namespace

bool isSettingsText(const QByteArray &bytes)
{
    if (bytes.contains('\0') || !isUtf8(bytes))
        return false;
    QByteArray line;
    // A byte order mark in front is read past, as the toolkit does.
    for (int at = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0; at <= bytes.size();) {
        int end = at;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r')
            ++end;
        line += bytes.mid(at, end - at);
        // A backslash at the line's end goes on with the next line, as the toolkit reads it.
        int backslashes = 0;
        while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\')
            ++backslashes;
        const bool continued = backslashes % 2 == 1 && end < bytes.size();
        if (continued) {
            line.chop(1);
        } else {
            if (!isSettingsLine(line))
                return false;
            line.clear();
        }
        if (end >= bytes.size())
            break;
        at = end + (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2 : 1);
    }
    return true;
}

} // namespace velk::platform
