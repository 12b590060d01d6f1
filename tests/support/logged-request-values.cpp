/*
 * Builds requests in which one field carries a long value with line breaks, a NUL and text shaped
 * like a log record, and checks a log for what became of it. The tables pair an action with the
 * field to fill, and hostileRequest gives the other fields plain values.
 * logLinesAreShortAndUnforged looks at the lines as they stand, hostileValuesAreWrittenWhole at
 * the escaped form of the values. Values and checks share forgedPrefix, directly or through
 * forgedRecord, so they have to change together.
 */
#include "logged-request-values.h"

#include <QJsonValue>
#include <QString>

namespace tolvane::test {

namespace {

constexpr std::size_t HostileSize = 200 * 1024;

// What follows the NUL in the value for case `index`.
std::string afterNul(int index)
{
    return "after the NUL " + std::to_string(index) + ".";
}

} // namespace

const std::vector<LoggedRequestValue> &loggedRequestValues()
{
    static const std::vector<LoggedRequestValue> values = {
        {"initialize", "action"},
        {"listSignerCertificatesAsJSON", "library"},
        {"signPKCS1Padding1.5", "library"},
        {"signCAdES_BES", "library"},
        {"signCAdES_BES_Digest", "library"},
        {"signXaDES_BES_Enveloping", "library"},
        {"signXaDES_BES_Enveloped", "library"},
    };
    return values;
}

const std::vector<LoggedRequestValue> &refusedRequestValues()
{
    static const std::vector<LoggedRequestValue> values = {
        {"listSignerCertificatesAsJSON", "slotId"},
        {"monitorSmartCardActivity", "duration"},
        {"retrieveTCKKCertificate", "slotId"},
        {"signPKCS1Padding1.5", "certSerialNumber"},
        {"signCAdES_BES", "certSerialNumber"},
        {"signCAdES_BES_Digest", "certSerialNumber"},
        {"signXaDES_BES_Enveloping", "certSerialNumber"},
        {"signXaDES_BES_Enveloping", "signatureNodeXPath"},
        {"signXaDES_BES_Enveloping", "nodeToSignXPath"},
        {"signXaDES_BES_Enveloping", "signerClaimedRole"},
        {"signXaDES_BES_Enveloped", "certSerialNumber"},
        {"signXaDES_BES_Enveloped", "signatureNodeXPath"},
        {"signXaDES_BES_Enveloped", "nodeToSignXPath"},
        {"signXaDES_BES_Enveloped", "signerClaimedRole"},
    };
    return values;
}

std::string forgedPrefix()
{
    return "2024-05-01 10:00:00,000 ERROR [default] forged record";
}

// The full stop after the index keeps record 1 from matching the start of record 10.
std::string forgedRecord(int index)
{
    return forgedPrefix() + " " + std::to_string(index) + ".";
}

std::string hostileValue(int index)
{
    // The line breaks put the forged record on a line of its own if the value is written
    // unescaped. The NUL is added as a counted string, since a "\0" literal would be read as
    // empty.
    std::string value = "v\n" + forgedRecord(index) + "\n" + std::string(1, '\0') + afterNul(index);
    // The text so far is far shorter than 200 KiB, so this only pads it and cuts nothing.
    value.resize(HostileSize, 'x');
    return value;
}

QJsonObject hostileRequest(const LoggedRequestValue &value, int index)
{
    QJsonObject request{{"action", value.action},
                        {"transactionUUID", "tx-logged-values"},
                        {"jobUUID", "job-logged-values"},
                        {"library", "nosuchdriver"},
                        {"slotId", "0"},
                        {"duration", "1"},
                        {"certSerialNumber", "01"},
                        {"pincode", "1234"},
                        {"dataBase64", "PGEvPg=="},
                        {"signatureNodeXPath", "/a"},
                        {"nodeToSignXPath", "/a"},
                        {"signerClaimedRole", "role"}};
    // Replaces the plain value under the same key; for the pair of "initialize" and "action" that
    // is the action itself. fromStdString goes by length, so the NUL stays in.
    request.insert(QLatin1String(value.key), QString::fromStdString(hostileValue(index)));
    return request;
}

::testing::AssertionResult logLinesAreShortAndUnforged(const std::string &log)
{
    const std::string forged = forgedPrefix();
    std::size_t start = 0;
    for (int number = 1; start < log.size(); ++number) {
        std::size_t end = log.find('\n', start);
        // The last line may lack its newline.
        if (end == std::string::npos)
            end = log.size();
        const std::size_t length = end - start;
        if (length > LONGEST_LOG_LINE)
            return ::testing::AssertionFailure()
                   << "line " << number << " holds " << length << " bytes: " << log.substr(start, 200) << "...";
        // Only the start of a line counts as forged; the same text further along a line is
        // accepted.
        if (log.compare(start, forged.size(), forged) == 0)
            return ::testing::AssertionFailure() << "line " << number << " is forged: " << log.substr(start, length);
        start = end + 1;
    }
    return ::testing::AssertionSuccess();
}

// Mirrors hostileValue up to the padding, with the line breaks as the four characters \x0A and the
// NUL as \x00. Both functions have to change together.
std::string escapedForgery(int index)
{
    return "v\\x0A" + forgedRecord(index) + "\\x0A\\x00" + afterNul(index);
}

::testing::AssertionResult hostileValuesAreWrittenWhole(const std::string &log, int count)
{
    for (int index = 0; index < count; ++index) {
        // Finds a value by its part before the NUL; each hit must then go on with \x00 and the
        // text after it, or the value was cut there. A value that does not occur in the log is not
        // a failure.
        const std::string head = "v\\x0A" + forgedRecord(index) + "\\x0A";
        for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
            if (log.compare(at, escapedForgery(index).size(), escapedForgery(index)) != 0) {
                // On the first line rfind gives npos, and adding 1 wraps it to 0, the start of the
                // log.
                const std::size_t lineStart = log.rfind('\n', at) + 1;
                return ::testing::AssertionFailure()
                       << "value " << index << " is cut: " << log.substr(lineStart, log.find('\n', at) - lineStart);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace tolvane::test
