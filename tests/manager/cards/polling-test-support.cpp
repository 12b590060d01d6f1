/*
 * Prepares what the card tests work with: the smart-card configuration, certificates with a chosen
 * expiry, the simulator's card descriptions and the order of readers. Certificates are made by a
 * script that leaves files on disk, and a card description refers to those files by path. Reader
 * order is asked directly from the PC/SC library, which gives tests a reference independent of the
 * monitor.
 */
#include "polling-test-support.h"

#include <QJsonArray>

#include <cstring>
#include <stdexcept>

#include <winscard.h>

#include "velk-smartcard.h"

namespace tolvane::test {

void configureShippedSmartCards()
{
    const QByteArray xml = readFile(sourcePath("resources/smartcard-config.xml"));
    if (velk::smartcard::configure(xml.constData()) != 0)
        throw std::runtime_error("the smart-card configuration does not parse");
}

TestCertificate makeTestCertificate(const TempDir &dir, const std::string &name, const std::string &subjectCn,
                                    const std::string &issuerCn, const std::string &notAfter, int serial)
{
    const std::string prefix = dir.file(name);
    std::string output;
    // The script takes its arguments by position: prefix, subject, issuer, end and serial. It is
    // given only the prefix, and the .der and .key files read afterwards follow from it.
    const int status = runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/manager/cards/make-certificate.py")) +
                                      " " + shellQuote(prefix) + " " + shellQuote(subjectCn) + " " + shellQuote(issuerCn) +
                                      " " + shellQuote(notAfter) + " " + std::to_string(serial),
                                  &output);
    if (status != 0)
        throw std::runtime_error("make-certificate.py failed: " + output);
    return {prefix + ".der", prefix + ".key", readFile(prefix + ".der")};
}

QJsonObject akisCardWith(const std::vector<TestCertificate> &certificates)
{
    QJsonArray list;
    for (const TestCertificate &certificate : certificates) {
        // Only paths go into the card, not the bytes in der, so the files must still exist when
        // the card is loaded. An empty vector gives a card with an empty credentials list.
        list.append(QJsonObject{{"certificate", QString::fromStdString(certificate.derPath)},
                                {"privateKey", QString::fromStdString(certificate.keyPath)}});
    }
    return QJsonObject{{"personality", "akis"}, {"pin", "1234"}, {"pinTries", 3}, {"soPin", "12345678"},
                       {"soPinTries", 3}, {"credentials", list}};
}

int pcscdPosition(const QString &readerName)
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return 0;
    DWORD length = 0;
    int position = 0;
    // The first call asks only for the needed length, the second fills the buffer. If either
    // fails, the position stays 0, the same answer as for an absent reader.
    if (SCardListReaders(context, nullptr, nullptr, &length) == SCARD_S_SUCCESS && length > 0) {
        std::string names(length, '\0');
        if (SCardListReaders(context, nullptr, names.data(), &length) == SCARD_S_SUCCESS) {
            int index = 0;
            // The list is a run of zero-terminated names closed by an empty one: for "A", "B" and
            // the end mark, the length is 5 and "B" gets position 2.
            for (const char *name = names.c_str(); *name; name += std::strlen(name) + 1) {
                ++index;
                if (readerName == QString::fromUtf8(name))
                    position = index;
            }
        }
    }
    SCardReleaseContext(context);
    return position;
}

} // namespace tolvane::test
