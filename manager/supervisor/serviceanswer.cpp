/*
 * Asks the local service a question over TLS and judges the reply. serviceAnswersInitialize builds
 * the HTTP request, askServicePort exchanges it within one time budget, and isInitializeAnswer
 * serves twice: to stop the reading early and to judge what came.
 */
#include "serviceanswer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSslSocket>
#include <QUrl>

#include <algorithm>

#include "velk-local-service.h"

namespace {

// An "initialize" reply is a few hundred bytes; more is not read.
constexpr int LongestAnswer = 16 * 1024;

// A whole 200 answer whose reply says the command succeeded.
bool isInitializeAnswer(const QByteArray &answer)
{
    // Without the blank line the head is incomplete: the answer so far is refused and reading goes
    // on.
    const int headEnd = answer.indexOf("\r\n\r\n");
    if (headEnd < 0 || !answer.startsWith("HTTP/1.1 200 "))
        return false;
    static const QRegularExpression succeeded(QStringLiteral("\"responseCode\"\\s*:\\s*\"0\""));
    return succeeded.match(QString::fromUtf8(answer.mid(headEnd))).hasMatch();
}

} // namespace

QByteArray askServicePort(const QByteArray &request, int timeoutMs, int longest,
                          const std::function<bool(const QByteArray &)> &complete)
{
    QElapsedTimer clock;
    clock.start();
    // Connecting and reading share one budget: 500 ms spent of 2000 leaves 1500. Never negative,
    // since Qt's waits take -1 as no limit.
    const auto left = [&] { return int(std::max<qint64>(0, timeoutMs - clock.elapsed())); };
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(QString::fromLatin1(velk::localservice::SERVICE_HOST),
                                  quint16(velk::localservice::SERVICE_PORT));
    if (!socket.waitForEncrypted(left()))
        return {};
    socket.write(request);
    QByteArray answer;
    while (answer.size() < longest && !complete(answer)) {
        // Bytes already decrypted are read without waiting, even once the time is over.
        if (socket.bytesAvailable() == 0 && (left() == 0 || !socket.waitForReadyRead(left())))
            break;
        answer += socket.read(longest - answer.size());
    }
    socket.abort();
    return answer;
}

bool serviceAnswersInitialize(int timeoutMs)
{
    // Base64 may hold '+', '/' and '=', which mean something else in a query.
    const QByteArray parameters = QUrl::toPercentEncoding(
        QString::fromLatin1(QByteArrayLiteral(R"({"action":"initialize","transactionUUID":"manager-restart"})").toBase64()));
    const QByteArray request =
        "GET /?callback=cb&parameters=" + parameters + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    return isInitializeAnswer(askServicePort(request, timeoutMs, LongestAnswer, isInitializeAnswer));
}
