#pragma once

// Shared helpers of the command tests: requests, replies read pair by pair in their written
// order, and the dispatcher as the host calls it.

#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace tolvane::test {

// One reply object: its pairs in the order they were written.
struct ReplyItem {
    std::vector<std::pair<QString, QString>> pairs;

    QStringList keys() const;
    QString value(const QString &key) const;   // empty when absent
    bool has(const QString &key) const;
    QByteArray decoded(const QString &key) const; // Base64 value decoded
};

// Parses a reply text (a JSON array of flat objects of strings). The reply must also be valid
// for QJsonDocument; *error says why not when parsing fails (then the result is empty).
std::vector<ReplyItem> parseReply(const std::string &reply, std::string *error = nullptr);

// The request object: {"action": action, "transactionUUID": "tx-1"} plus the extra members.
QJsonObject commandRequest(const char *action, const QJsonObject &extra = {});

// dispatchCommand with the host's style.
std::string dispatch(const QJsonObject &request);

// Undoes the masking of "initialize": Base64, UTF-8, U+FF00 + b back to b, XOR the nonce.
QString unmaskClientScript(const QString &nonce2, const QString &nonce);

// A 141-character text of ASCII letters and digits.
bool looksLikeNonce(const QString &nonce);

} // namespace tolvane::test
