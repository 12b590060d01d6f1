// Requests of one object of very many keys ("k123456":0, 11 bytes a member), as large as each
// channel carries: 7.5 MB (about 692,000 keys) decoded by the service, a 48 MB task (about 4.4
// million keys) in one host message, and the 7.5 MB text read alone. Each is refused (the
// service answers 12, the host 43) once its keys pass the limit. Counted: the time of one
// refusal, and, in a fresh process of this program (--peak ROW, so that no memory freed before
// is reused), what it adds to the resident peak beyond the request as the channel holds it and
// the decoded text the channel makes of it, against the text's size (goal: under 10%).
// Besides, the reading of a large request of ordinary shape, alone and through the host.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <limits.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "bench-support.h"
#include "kxservicecontroller.h"
#include "kxsigner-chrome.h"
#include "kxsigner-request-text.h"
#include "test-support.h"

namespace {

constexpr qint64 SERVICE_TEXT_BYTES = 7500 * 1000;
constexpr qint64 HOST_TEXT_BYTES = 48 * 1000 * 1000;

QByteArray keyHeavyObject(qint64 size)
{
    QByteArray text = R"({"action":"initialize","transactionUUID":"bench")";
    text.reserve(int(size));
    for (int key = 0; text.size() + 12 < size; ++key)
        text += ",\"k" + QByteArray::number(key) + "\":0";
    return text + "}";
}

// One channel's refusal of a key-heavy text: `prepare` makes what the channel holds before (the
// request as it arrives) and gives the refusal, which runs once and is false when the answer is
// not the refusal.
struct Row {
    const char *name;
    qint64 textBytes;
    bool decodes; // the channel makes a decoded copy of the text first
    std::function<std::function<bool()>(const QByteArray &text)> prepare;
};

const Row ROWS[] = {
    {"reader", SERVICE_TEXT_BYTES, false,
     [](const QByteArray &text) -> std::function<bool()> {
         return [text] {
             QJsonParseError error{};
             velk::kxsigner::request::parseRequestText(text.constData(), std::size_t(text.size()), &error);
             return error.error == QJsonParseError::DocumentTooLarge;
         };
     }},
    {"service", SERVICE_TEXT_BYTES, true,
     [](const QByteArray &text) -> std::function<bool()> {
         auto controller = std::make_shared<KXServiceController>();
         controller->processRequest(QByteArray(R"({"action":"warm-up"})").toBase64());
         const QByteArray parameters = text.toBase64();
         return [controller, parameters] {
             return controller->processRequest(parameters) == R"([{"responseCode":"12"}])";
         };
     }},
    {"host", HOST_TEXT_BYTES, true,
     [](const QByteArray &text) -> std::function<bool()> {
         velk::kxsigner::chrome::answerMessage(R"({"task":"e30="})");
         auto message = std::make_shared<std::string>("{\"task\":\"" + text.toBase64().toStdString() + "\"}");
         // Taken by the host, as a message it has read.
         return [message] {
             return velk::kxsigner::chrome::answerMessage(std::move(*message)).find(R"("responseCode": "43")") !=
                    std::string::npos;
         };
     }},
};

const Row &rowNamed(const std::string &name)
{
    for (const Row &row : ROWS) {
        if (name == row.name)
            return row;
    }
    throw std::runtime_error("no row " + name);
}

void quiet()
{
    static const tolvane::test::TempDir folder;
    tolvane::bench::quietLibrary(folder.file("bench-request-keys.log"));
}

// --peak ROW: the resident size with the request held, then the peak of one refusal, in kB.
int peakOfOneRefusal(const std::string &name)
{
    quiet();
    const Row &row = rowNamed(name);
    const std::function<bool()> refuse = row.prepare(keyHeavyObject(row.textBytes));
    const long before = tolvane::bench::statusKilobytes("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    if (!refuse())
        return 1;
    std::printf("%ld %ld\n", before, tolvane::bench::statusKilobytes("VmHWM"));
    return 0;
}

void BM_KeyHeavyRequestRefused(benchmark::State &state, const char *name)
{
    quiet();
    const Row &row = rowNamed(name);
    const QByteArray text = keyHeavyObject(row.textBytes);
    for (auto _ : state) {
        state.PauseTiming();
        const std::function<bool()> refuse = row.prepare(text);
        state.ResumeTiming();
        if (!refuse()) {
            state.SkipWithError("the request was not refused");
            return;
        }
    }
    long before = 0, peak = 0;
    if (!tolvane::bench::selfNumbers({"--peak", name}, &before, &peak)) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    const double added = double(peak - before) * 1024.0;
    const double beyond = added - (row.decodes ? double(text.size()) : 0.0);
    state.counters["text_MB"] = double(text.size()) / 1e6;
    state.counters["added_peak_MiB"] = added / double(tolvane::bench::MEGABYTE);
    state.counters["beyond_decoded_MiB"] = beyond / double(tolvane::bench::MEGABYTE);
    state.counters["beyond_decoded_x_text"] = beyond / double(text.size());
}
BENCHMARK_CAPTURE(BM_KeyHeavyRequestRefused, reader_7_5MB, "reader")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_KeyHeavyRequestRefused, service_7_5MB, "service")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_KeyHeavyRequestRefused, host_48MB, "host")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A signing request of ordinary shape as large as the reader meets: a 60 MB text, nearly all of
// it one Base64 value, read alone; and a 60 MB host message of such a request (its text
// 45 MB), unwrapped and read, refused at dispatch for its action. Only the reading is timed.
QByteArray largeRequest(qint64 size, const char *action)
{
    const QByteArray head = QByteArray(R"({"action":")") + action +
                            R"(","transactionUUID":"bench","library":"softhsm2","slotId":"0",)"
                            R"("pincode":"1234","certSerialNumber":"1234567","signerClaimedRole":"Müdür",)"
                            R"("dataBase64":")";
    const qint64 dataBytes = (size - head.size() - 2) / 4 * 3;
    QByteArray data(int(dataBytes), Qt::Uninitialized);
    for (qint64 i = 0; i < dataBytes; ++i)
        data[int(i)] = char(i * 131 + i / 251);
    return head + data.toBase64() + "\"}";
}

void BM_LargeRequestRead(benchmark::State &state, bool host)
{
    quiet();
    constexpr qint64 MESSAGE_BYTES = 60 * 1000 * 1000;
    if (!host) {
        const QByteArray text = largeRequest(MESSAGE_BYTES, "signCAdES_BES");
        for (auto _ : state) {
            QJsonParseError error{};
            const QJsonDocument document =
                velk::kxsigner::request::parseRequestText(text.constData(), std::size_t(text.size()), &error);
            if (error.error != QJsonParseError::NoError || document.object().size() != 8) {
                state.SkipWithError("the request was not read");
                return;
            }
        }
        state.SetBytesProcessed(state.iterations() * text.size());
        return;
    }
    const std::string message = "{\"task\":\"" + largeRequest(MESSAGE_BYTES / 4 * 3 - 12, "bench-unknown").toBase64().toStdString() + "\"}";
    velk::kxsigner::chrome::answerMessage(R"({"task":"e30="})");
    for (auto _ : state) {
        state.PauseTiming();
        std::string taken = message;
        state.ResumeTiming();
        if (velk::kxsigner::chrome::answerMessage(std::move(taken)).find(R"("responseCode": "43")") ==
            std::string::npos) {
            state.SkipWithError("the request was not refused");
            return;
        }
    }
    state.counters["message_MB"] = double(message.size()) / 1e6;
    state.SetBytesProcessed(state.iterations() * qint64(message.size()));
}
BENCHMARK_CAPTURE(BM_LargeRequestRead, reader_60MB, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LargeRequestRead, host_60MB, true)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0)
        return peakOfOneRefusal(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
