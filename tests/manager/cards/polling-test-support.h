#pragma once

// Shared by the card polling, card-read and card queue tests: the rig's configuration,
// certificates with chosen ends (make-certificate.py, python3-cryptography), AKIS cards for the
// simulator and reader positions as pcscd lists them.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#include "card-simulator-client.h"
#include "qt-message-capture.h"
#include "test-support.h"

namespace tolvane::test {

// Rig readers by simulator index: 0 and 1 carry a name the monitor never reports and come
// first; 2 and 3 are SafeNet eToken readers; 4 and 5 are TRV-320 PIN-pad readers.
constexpr int FilteredReader = 0;
constexpr int SafeNetReader = 2;
constexpr int PinPadReader = 4;
constexpr int LastReader = 5;
constexpr const char *AkisAtr = "3B9F968131FE45806755454B41451221318073B3A180D9";
constexpr const char *SafeNetAtr = "3BD518008131FE7D8073C82110F4";

struct TestCertificate {
    std::string derPath;
    std::string keyPath;
    QByteArray der;
};

// The shipped smart-card configuration, loaded as the programs load it.
void configureShippedSmartCards();

// notAfter: "YYYY-MM-DDTHH:MM:SS" (UTC) or "+N" / "-N" seconds from now.
TestCertificate makeTestCertificate(const TempDir &dir, const std::string &name, const std::string &subjectCn,
                                    const std::string &issuerCn, const std::string &notAfter, int serial);

QJsonObject akisCardWith(const std::vector<TestCertificate> &certificates);

// 1-based position of the reader in pcscd's full list, read with SCardListReaders; 0 if absent.
int pcscdPosition(const QString &readerName);

// The card queue tests' name for the shared capture.
using MessageRecorder = QtMessageCapture;

} // namespace tolvane::test
