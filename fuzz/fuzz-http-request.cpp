// Arbitrary bytes to the HTTP request parser, arriving in pieces whose sizes the input's first
// byte chooses; then every accessor of what was parsed.

#include "httprequest.h"

#include <QDir>
#include <QSettings>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

// A socket stand-in: bytes become readable piece by piece.
class ArrivingBytes : public QIODevice {
public:
    explicit ArrivingBytes(QByteArray data) : data_(std::move(data)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return visible_ - position_ + QIODevice::bytesAvailable(); }
    void arrive(qint64 count) { visible_ = qMin<qint64>(data_.size(), visible_ + count); }
    bool allArrived() const { return visible_ == data_.size(); }

protected:
    qint64 readData(char *out, qint64 maximum) override
    {
        const qint64 count = qMin(maximum, visible_ - position_);
        memcpy(out, data_.constData() + position_, size_t(count));
        position_ += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data_;
    qint64 visible_ = 0;
    qint64 position_ = 0;
};

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

QSettings &settings()
{
    static QSettings instance(QDir::tempPath() + "/fuzz-http-request.ini", QSettings::IniFormat);
    static const bool set = [] {
        qInstallMessageHandler(quiet);
        instance.setValue("maxRequestSize", 4000);
        instance.setValue("maxMultiPartSize", 20000);
        return true;
    }();
    (void)set;
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const qint64 piece = 1 + data[0] % 64 * 16;
    ArrivingBytes device(QByteArray(reinterpret_cast<const char *>(data + 1), int(size - 1)));
    ostrelle::HttpRequest request(&settings());
    int idleSteps = 0;
    while (request.getStatus() != ostrelle::HttpRequest::COMPLETE &&
           request.getStatus() != ostrelle::HttpRequest::ABORT) {
        if (!device.bytesAvailable()) {
            if (device.allArrived())
                break;
            device.arrive(piece);
        }
        const qint64 before = device.bytesAvailable();
        request.readFromDevice(&device, QHostAddress::LocalHost);
        // Every step takes bytes, or changes state; a stalled parser would pin its thread.
        idleSteps = device.bytesAvailable() == before ? idleSteps + 1 : 0;
        check(idleSteps < 4);
    }
    if (request.getStatus() == ostrelle::HttpRequest::COMPLETE) {
        check(!request.getMethod().isEmpty());
        check(request.getHeader("cookie").isEmpty());
        check(request.getPath().size() <= request.getRawPath().size());
        for (const QByteArray &name : request.getParameterMap().keys()) {
            check(!request.getParameters(name).isEmpty());
            // An uploaded file is a piece of the spooled body.
            check(request.getUploadedFile(name).size() <= int(size));
        }
        (void)request.getCookieMap();
        (void)request.getBody();
    }
    return 0;
}
