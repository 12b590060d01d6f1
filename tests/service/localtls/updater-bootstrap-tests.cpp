// The bootstrap file beside the program. This suite runs from a folder of its own, so the file
// never reaches the updater tests that expect none.

#include <QFile>

#include "localtls-environment.h"
#include "updater-test-support.h"
#include "velktlsmaterialupdater.h"

using namespace tolvane::test;

TEST_F(UpdaterTest, BootstrapFileBesideTheProgramSeedsAnIncompleteStoreOnly)
{
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/data.tl1");
    writeFile(path.toStdString(), bootstrapText());
    struct Remove {
        QString path;
        ~Remove() { QFile::remove(path); }
    } remove{path};

    VelkTlsMaterialUpdater updater;
    // A higher stored version, but incomplete material: the file is written all the same.
    setStored("v", 9);
    QString error;
    ASSERT_TRUE(updater.bootstrapFromLocalFileIfNeeded(&error)) << error.toStdString();
    EXPECT_EQ(4, stored("v").toInt());
    EXPECT_EQ(QString::fromLatin1(QByteArray("boot-a").toBase64()), stored("a").toString());
    EXPECT_EQ(0600u, fileMode(storeFile()));

    // Complete now: a file that is not newer writes nothing.
    setStored("a", QStringLiteral("kept"));
    int version = 0;
    QMap<QString, QVariant> fields;
    ASSERT_TRUE(updater.parseBootstrapBundle(bootstrapText(), &version, &error, &fields));
    EXPECT_TRUE(updater.saveBootstrapBundleToRegistry(fields, version, &error));
    EXPECT_EQ(QStringLiteral("kept"), stored("a").toString());

    // A remote reply with a version not above the stored one is not written, even over an
    // incomplete store.
    removeStored("b");
    QMap<QString, QVariant> data;
    ASSERT_TRUE(updater.validateBundle(reply(bundleData(4)), &version, &error, &data));
    EXPECT_TRUE(updater.saveBundleToRegistry(data, version, &error));
    EXPECT_FALSE(stored("b").isValid());

    // Intervals of zero or less are ignored.
    setStored("b", QStringLiteral("x"));
    updater.setIntervalMs(1000);
    updater.setIntervalMs(0);
    updater.setIntervalMs(-5);
    EXPECT_EQ(1000, updater.failureRetryDelayMs());
}
