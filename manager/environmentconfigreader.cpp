/*
 * Parses the given text as XML and keeps only the success flag and error message; the parsed
 * document is gone after the call.
 */
#include "environmentconfigreader.h"

#include <pugixml.hpp>

bool EnvironmentConfigReader::loadFromContents(const QString &xml)
{
    pugi::xml_document document;
    const QByteArray text = xml.toUtf8();
    const pugi::xml_parse_result result = document.load_buffer(text.constData(), size_t(text.size()));
    loaded = bool(result);
    error = loaded ? QString() : QStringLiteral("XML parse error: %1").arg(QString::fromUtf8(result.description()));
    return loaded;
}
