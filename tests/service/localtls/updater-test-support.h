#pragma once

// The updater's tests: an application object, a local HTTP endpoint of the test, bundles and
// bootstrap texts, and a private settings store.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>
#include <memory>

#include "test-support.h"

namespace tolvane::test {

// Answers every request with one canned response, or never (silent).
class Endpoint {
public:
    Endpoint();
    QUrl url() const;

    QByteArray status = "200 OK";
    QByteArray body;
    bool silent = false;
    QList<QByteArray> requests;

private:
    QTcpServer server_;
    QByteArray buffer_;
};

// A reply's "data" with every member, each a little Base64 text.
QJsonObject bundleData(int version);
QByteArray reply(const QJsonObject &data, const QJsonValue &isSuccess = true);
// A bootstrap text with every field, version 4, the given ones replaced (an empty value drops
// the field).
QByteArray bootstrapText(const QMap<QString, QString> &changes = {});

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override;
    static void setStored(const char *name, const QVariant &value);
    static void removeStored(const char *name);
    static QVariant stored(const char *name);
    static std::string storeFile();
    // The updater's store in this configuration folder, for the updater and the test's reader.
    static void useConfigFolder(const std::string &folder);

    TempDir dir;
};

} // namespace tolvane::test
