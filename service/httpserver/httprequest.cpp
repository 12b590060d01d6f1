#include "httprequest.h"

#include <openssl/crypto.h>

#include <QtDebug>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "httpcookie.h"
#include "velk-log-values.h"
#include "velk-platform-memory.h"

namespace ostrelle {

namespace {

// Blocks of a multipart body taken per step, and the longest line read back from the body.
const qint64 MULTIPART_BLOCK = 65536;
// More parts than any form of ours sends; each part costs a parameter entry.
const int MAX_PARTS = 1000;

// The line end a piece of a line read from the spool carries: CR LF, a bare LF, or none. A line
// longer than one read comes in pieces, so its CR LF may be split between two: a lone LF after a
// piece that ended with CR is a CR LF too.
int lineEndLength(const QByteArray &piece, bool afterCarriageReturn)
{
    if (piece.endsWith("\r\n") || (afterCarriageReturn && piece == "\n"))
        return 2;
    return piece.endsWith('\n') ? 1 : 0;
}

// The bytes that multipart bodies held in memory may take, across all connections.
std::atomic<qint64> memoryBodies{0};

// The share of memory a multipart body of that declared size is given: all of it, or 0 when it
// does not fit, so that the body goes to the spool file. Only counted: nothing is allocated.
qint64 takeMemoryShare(qint64 size)
{
    if (size > HttpRequest::MEMORY_BODY_MAX)
        return 0;
    qint64 held = memoryBodies.load();
    do {
        if (held + size > HttpRequest::MEMORY_BODIES_MAX)
            return 0;
    } while (!memoryBodies.compare_exchange_weak(held, held + size));
    return size;
}

// A multipart body, in memory or in the spool file, read a line at a time as the file's
// readLine(MULTIPART_BLOCK) reads it: up to and with the first LF, at most MULTIPART_BLOCK - 1
// bytes, so that both places give the same pieces.
class BodyReader {
public:
    BodyReader(const QByteArray &memory, QFileDevice *file) : memory(memory), file(file) {}

    bool readable() const
    {
        return file ? !file->atEnd() && file->error() == QFileDevice::NoError : position < memory.size();
    }

    qint64 pos() const { return file ? file->pos() : position; }

    // A piece of a body in memory refers to the body's own bytes: it is read, never kept.
    QByteArray readLine()
    {
        if (file)
            return file->readLine(MULTIPART_BLOCK);
        const char *start = memory.constData() + position;
        const int most = int(qMin<qint64>(MULTIPART_BLOCK - 1, memory.size() - position));
        const void *lineFeed = std::memchr(start, '\n', size_t(most));
        const int length = lineFeed ? int(static_cast<const char *>(lineFeed) - start) + 1 : most;
        position += length;
        return QByteArray::fromRawData(start, length);
    }

    // A copy of the bytes at that place ("" for none); the place of reading stays where it was.
    // Null when the spool file cannot give them.
    QByteArray bytes(qint64 offset, qint64 size)
    {
        if (!file)
            return QByteArray(memory.constData() + offset, int(size));
        const qint64 resume = file->pos();
        if (!file->seek(offset))
            return QByteArray();
        const QByteArray content = file->read(size);
        file->seek(resume);
        return content.isNull() ? QByteArray("") : content;
    }

private:
    const QByteArray &memory;
    QFileDevice *file;
    qint64 position = 0;
};

} // namespace

HttpRequest::Limits HttpRequest::limitsFrom(const QSettings *settings)
{
    return {settings->value("maxRequestSize", "16000").toInt(), settings->value("maxMultiPartSize", "1000000").toInt()};
}

HttpRequest::HttpRequest(const QSettings *settings) : HttpRequest(limitsFrom(settings)) {}

HttpRequest::HttpRequest(const Limits &limits) : maxSize(limits.maxSize), maxMultiPartSize(limits.maxMultiPartSize) {}

HttpRequest::~HttpRequest()
{
    // The request's text holds a PIN: every buffer of it that is this request's alone is cleared.
    for (QByteArray *text : {&path, &bodyData, &lineBuffer, &memoryBody, &currentHeader})
        cleanseOwn(text);
    for (auto value = parameters.begin(); value != parameters.end(); ++value)
        cleanseOwn(&value.value());
    releaseMemoryBody();
}

void HttpRequest::cleanseOwn(QByteArray *text)
{
    // A shared buffer is another holder's to clear; data() would copy it first.
    if (!text->isEmpty() && text->isDetached())
        OPENSSL_cleanse(text->data(), std::size_t(text->size()));
}

void HttpRequest::releaseMemoryBody()
{
    memoryBody = QByteArray();
    memoryBodies -= memoryShare;
    memoryShare = 0;
}

void HttpRequest::readFromSocket(QTcpSocket *socket)
{
    readFromDevice(socket, socket->peerAddress());
}

void HttpRequest::readFromDevice(QIODevice *device, const QHostAddress &peer)
{
    switch (status) {
    case WAIT_FOR_REQUEST:
        readRequest(device, peer);
        break;
    case WAIT_FOR_HEADER:
        readHeader(device);
        break;
    case WAIT_FOR_BODY:
        readBody(device);
        break;
    default:
        break;
    }
    if ((boundary.isEmpty() && currentSize > maxSize) || (!boundary.isEmpty() && currentSize > maxMultiPartSize)) {
        qWarning("HttpRequest: received too many bytes");
        status = ABORT;
        return;
    }
    if (status == COMPLETE) {
        decodeRequestParams();
        extractCookies();
    }
}

QByteArray HttpRequest::readLine(QIODevice *device)
{
    // One byte more than the limit allows, so that an overflow shows (and a line that fills the
    // limit exactly cannot stall the parser); readLine(n) reads at most n - 1 bytes.
    const qint64 allowed = qMax<qint64>(1, qint64(maxSize) - currentSize + 1);
    const QByteArray piece = device->readLine(allowed + 1);
    currentSize += piece.size();
    lineBuffer.append(piece);
    // A carriage return as the last byte so far may be the first half of CR LF: the next byte
    // decides, or an LF arriving alone would read as the empty line that ends the headers.
    const int carriageReturn = lineBuffer.indexOf('\r');
    if (!lineBuffer.contains('\n') && (carriageReturn < 0 || carriageReturn == lineBuffer.size() - 1))
        return QByteArray();
    const QByteArray line = lineBuffer.trimmed();
    lineBuffer.clear();
    return line.isNull() ? QByteArray("") : line;
}

void HttpRequest::readRequest(QIODevice *device, const QHostAddress &peer)
{
    const QByteArray line = readLine(device);
    if (line.isEmpty())
        return;
    const QList<QByteArray> list = line.split(' ');
    if (list.count() != 3 || !list.at(2).contains("HTTP")) {
        qWarning("HttpRequest: received broken HTTP request, invalid first line");
        status = ABORT;
        return;
    }
    method = list.at(0).trimmed();
    path = list.at(1);
    version = list.at(2);
    peerAddress = peer;
    status = WAIT_FOR_HEADER;
}

void HttpRequest::readHeader(QIODevice *device)
{
    // readLine answers a null array while a line is incomplete, an empty one for an empty line.
    const QByteArray line = readLine(device);
    if (line.isNull())
        return;
    const int colon = line.indexOf(':');
    if (colon > 0) {
        currentHeader = line.left(colon).toLower();
        headers.insert(currentHeader, line.mid(colon + 1).trimmed());
        return;
    }
    if (!line.isEmpty()) {
        if (headers.contains(currentHeader))
            headers.insert(currentHeader, headers.value(currentHeader) + " " + line);
        return;
    }

    const QByteArray contentType = headers.value("content-type");
    if (contentType.startsWith("multipart/form-data")) {
        const int position = contentType.indexOf("boundary=");
        if (position >= 0) {
            boundary = contentType.mid(position + 9);
            if (boundary.size() >= 2 && boundary.startsWith('"') && boundary.endsWith('"'))
                boundary = boundary.mid(1, boundary.size() - 2);
        }
    }
    const QByteArray contentLength = headers.value("content-length");
    if (!contentLength.isEmpty())
        expectedBodySize = contentLength.toInt();

    if (expectedBodySize == 0) {
        status = COMPLETE;
    } else if (expectedBodySize < 0) {
        // A negative length is refused like an oversized one.
        qWarning("HttpRequest: expected body is too large");
        status = ABORT;
    } else if (!boundary.isEmpty()) {
        if (expectedBodySize > maxMultiPartSize) {
            qWarning("HttpRequest: expected multipart body is too large");
            status = ABORT;
        } else {
            status = WAIT_FOR_BODY;
            memoryShare = takeMemoryShare(expectedBodySize);
        }
    } else if (expectedBodySize + currentSize > maxSize) {
        qWarning("HttpRequest: expected body is too large");
        status = ABORT;
    } else {
        status = WAIT_FOR_BODY;
    }
}

void HttpRequest::readBody(QIODevice *device)
{
    if (boundary.isEmpty()) {
        const qint64 toRead = qMin(device->bytesAvailable(), expectedBodySize - bodyData.size());
        const QByteArray piece = device->read(toRead);
        currentSize += piece.size();
        bodyData.append(piece);
        if (bodyData.size() >= expectedBodySize)
            status = COMPLETE;
        return;
    }

    // A spool file that cannot be opened or written still takes the body from the socket, so that
    // the request completes (with what was parsed) once the body is in, and is answered.
    const bool inMemory = memoryShare > 0;
    if (!inMemory && !tempFile) {
        tempFile = std::make_unique<QTemporaryFile>();
        spoolFailed = !tempFile->open();
    }
    const qint64 toRead = qMin(qMin(device->bytesAvailable(), expectedBodySize - spooledSize), MULTIPART_BLOCK);
    if (inMemory) {
        // Read straight into the body, which grows with the bytes that came, never by the length
        // it declared: doubled, at most to that length, and put on huge pages before it is
        // written, so that a large body costs few page faults; the advice keeps its mapping whole,
        // so that each growth moves its pages instead of copying them into fresh ones.
        const int held = memoryBody.size();
        if (held + toRead > memoryBody.capacity()) {
            memoryBody.reserve(int(qMin(expectedBodySize, qMax(2 * qint64(memoryBody.capacity()), held + toRead))));
            velk::platform::adviseHugePagesGrowing(memoryBody.constData(), std::size_t(memoryBody.capacity()));
        }
        memoryBody.resize(held + int(toRead));
        const qint64 got = qMax<qint64>(0, device->read(memoryBody.data() + held, toRead));
        memoryBody.resize(held + int(got));
        spooledSize += got;
    } else {
        const QByteArray block = device->read(toRead);
        spooledSize += block.size();
        if (!spoolFailed && tempFile->write(block) != block.size())
            spoolFailed = true;
    }
    if (spooledSize >= maxMultiPartSize) {
        qWarning("HttpRequest: received too many multipart bytes");
        status = ABORT;
    } else if (spooledSize >= expectedBodySize) {
        status = COMPLETE;
        if (!inMemory && (spoolFailed || !tempFile->flush() || tempFile->error() != QFileDevice::NoError))
            qCritical("HttpRequest: Error writing temp file for multipart body");
        else if (!parseMultiPart())
            status = ABORT;
        // Kept only while uploaded files are read from it.
        if (uploadedFiles.isEmpty()) {
            if (tempFile)
                tempFile->close();
            releaseMemoryBody();
        }
    }
}

bool HttpRequest::parseMultiPart()
{
    if (tempFile)
        tempFile->seek(0);
    BodyReader body(memoryBody, tempFile.get());
    const QByteArray boundaryLine = "--" + boundary;
    bool finished = false;
    int parts = 0;
    const auto readable = [&body, &finished] { return !finished && body.readable(); };
    // A line longer than one read comes in pieces: only a piece that starts a line is a header,
    // the empty line that ends them, or a boundary. Carried from part to part, since a boundary
    // line may be padded past one read and the rest of it is neither.
    bool atLineStart = true;
    // What the parts give, in their order: a field's place in the body (its value is taken once
    // the body is parsed), or a file part's file name.
    struct Value {
        QByteArray name;
        QByteArray text;
        qint64 offset = -1;
        qint64 size = 0;
    };
    std::vector<Value> values;
    // Parts that are not form-data are passed over and told of once, by their count and the
    // first one's header: a body may bring a thousand of them.
    int ignoredParts = 0;
    std::string firstIgnored;
    const auto tellIgnored = [&ignoredParts, &firstIgnored] {
        if (ignoredParts > 0)
            qDebug("HttpRequest: ignored %d content parts that are not form-data, the first: %s", ignoredParts,
                   firstIgnored.c_str());
    };
    while (readable()) {
        if (++parts > MAX_PARTS) {
            tellIgnored();
            qWarning("HttpRequest: too many multipart parts");
            return false;
        }
        QByteArray fieldName;
        QByteArray fileName;
        bool ignored = false;
        while (readable()) {
            const QByteArray piece = body.readLine();
            const bool startsLine = atLineStart;
            atLineStart = piece.endsWith('\n');
            if (!startsLine)
                continue;
            const QByteArray line = piece.trimmed();
            if (line.startsWith("Content-Disposition:")) {
                if (line.contains("form-data")) {
                    int start = line.indexOf(" name=\"");
                    int end = start < 0 ? -1 : line.indexOf('"', start + 7);
                    if (end >= 0)
                        fieldName = line.mid(start + 7, end - start - 7);
                    start = line.indexOf(" filename=\"");
                    end = start < 0 ? -1 : line.indexOf('"', start + 11);
                    if (end >= 0)
                        fileName = line.mid(start + 11, end - start - 11);
                } else if (!ignored) {
                    ignored = true;
                    if (ignoredParts++ == 0)
                        firstIgnored = velk::logging::loggableText(line);
                }
            } else if (line.isEmpty()) {
                break;
            }
        }

        // A file part stays where it is in the body; only its place is noted, as is a field's.
        const qint64 contentStart = body.pos();
        int lastLineEnd = 0;
        bool afterCarriageReturn = false;
        while (readable()) {
            const qint64 lineStart = body.pos();
            const QByteArray line = body.readLine();
            // The boundary text inside a long line, at the start of one of its reads, is content.
            const bool startsLine = atLineStart;
            atLineStart = line.endsWith('\n');
            if (startsLine && line.startsWith(boundaryLine)) {
                // The line end before the boundary belongs to the boundary, whichever it is.
                const qint64 contentSize = lineStart - lastLineEnd - contentStart;
                if (!fieldName.isEmpty() && fileName.isEmpty()) {
                    values.push_back({fieldName, QByteArray(), contentStart, contentSize});
                } else if (!fieldName.isEmpty()) {
                    values.push_back({fieldName, fileName});
                    uploadedFiles.insert(fieldName, {contentStart, contentSize});
                }
                if (line.contains(boundary + "--"))
                    finished = true;
                break;
            }
            lastLineEnd = lineEndLength(line, afterCarriageReturn);
            afterCarriageReturn = line.endsWith('\r');
            if (!fieldName.isEmpty() && fileName.isEmpty())
                currentSize += line.size();
        }
    }
    tellIgnored();

    // A body in memory goes once parsed unless files are read from it: its largest field takes
    // its buffer then, moved to its start instead of copied out.
    std::size_t largest = values.size();
    if (!tempFile && uploadedFiles.isEmpty()) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i].size > 0 && (largest == values.size() || values[i].size > values[largest].size))
                largest = i;
        }
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].offset >= 0 && i != largest)
            values[i].text = body.bytes(values[i].offset, values[i].size);
    }
    if (largest < values.size())
        values[largest].text = takeMemoryBody(values[largest].offset, values[largest].size);
    for (Value &value : values)
        parameters.insert(value.name, std::move(value.text));
    if (tempFile && tempFile->error() != QFileDevice::NoError)
        qCritical("HttpRequest: cannot read temp file, %s", qPrintable(tempFile->errorString()));
    return true;
}

QByteArray HttpRequest::takeMemoryBody(qint64 offset, qint64 size)
{
    const qint64 held = memoryBody.size();
    char *const data = memoryBody.data();
    std::memmove(data, data + offset, std::size_t(size));
    // What lies past the value may be the end of it (a PIN, say): cleared, not left behind.
    velk::platform::releaseBytes(data + size, std::size_t(held - size));
    memoryBody.resize(int(size));
    QByteArray taken;
    taken.swap(memoryBody);
    return taken;
}

void HttpRequest::decodeRequestParams()
{
    QByteArray query;
    const int question = path.indexOf('?');
    if (question >= 0) {
        query = path.mid(question + 1);
        path = path.left(question);
    }
    const QByteArray contentType = headers.value("content-type");
    if (!bodyData.isEmpty() &&
        (contentType.isEmpty() || contentType.startsWith("application/x-www-form-urlencoded"))) {
        if (!query.isEmpty())
            query.append('&');
        query.append(bodyData);
    }
    for (const QByteArray &part : query.split('&')) {
        const int equals = part.indexOf('=');
        if (equals >= 0) {
            parameters.insert(urlDecode(part.left(equals).trimmed()), urlDecode(part.mid(equals + 1).trimmed()));
        } else if (!part.isEmpty()) {
            parameters.insert(urlDecode(part), QByteArray(""));
        }
    }
}

void HttpRequest::extractCookies()
{
    for (const QByteArray &cookieHeader : headers.values("cookie")) {
        for (const QByteArray &part : HttpCookie::splitCSV(cookieHeader)) {
            const int equals = part.indexOf('=');
            if (equals >= 0)
                cookies.insert(part.left(equals).trimmed(), part.mid(equals + 1).trimmed());
            else
                cookies.insert(part.trimmed(), QByteArray(""));
        }
    }
    headers.remove("cookie");
}

QByteArray HttpRequest::urlDecode(QByteArray source)
{
    source.replace('+', ' ');
    int percent = source.indexOf('%');
    while (percent >= 0) {
        bool ok = false;
        const int code = source.mid(percent + 1, 2).toInt(&ok, 16);
        if (ok) {
            const char byte = char(code & 0xff);
            source.replace(percent, 3, &byte, 1);
        }
        percent = source.indexOf('%', percent + 1);
    }
    return source;
}

QByteArray HttpRequest::getHeader(const QByteArray &name) const
{
    return headers.value(name.toLower());
}

QList<QByteArray> HttpRequest::getHeaders(const QByteArray &name) const
{
    return headers.values(name.toLower());
}

QByteArray HttpRequest::getParameter(const QByteArray &name) const
{
    return parameters.value(name);
}

QList<QByteArray> HttpRequest::getParameters(const QByteArray &name) const
{
    return parameters.values(name);
}

QByteArray HttpRequest::takeParameter(const QByteArray &name)
{
    return parameters.take(name);
}

QByteArray HttpRequest::getUploadedFile(const QByteArray &fieldName) const
{
    const auto found = uploadedFiles.constFind(fieldName);
    if (found == uploadedFiles.cend())
        return QByteArray();
    return BodyReader(memoryBody, tempFile.get()).bytes(found->first, found->second);
}

QByteArray HttpRequest::getCookie(const QByteArray &name) const
{
    return cookies.value(name);
}

} // namespace ostrelle
