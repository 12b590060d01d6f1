// Reading a command request's decoded bytes as JSON, refusing text that cannot be read exactly.

#include "kxsigner-request-text.h"

#include <climits>

#include <QByteArray>

#include "velk-json-text.h"

namespace velk::kxsigner::request {

QJsonDocument parseRequestText(const char *data, std::size_t size, QJsonParseError *error)
{
    if (size > std::size_t(INT_MAX)) {
        error->offset = 0;
        error->error = QJsonParseError::DocumentTooLarge;
        return QJsonDocument();
    }
    return velk::json::parseExactText(QByteArray::fromRawData(data, int(size)), MAX_REQUEST_KEYS, error);
}

} // namespace velk::kxsigner::request
