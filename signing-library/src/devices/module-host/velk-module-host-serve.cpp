// The host program's side: the module loaded and initialised once, then each request answered
// with the PKCS#11 layer's own operations.

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <openssl/crypto.h>

#include <easylogging++.h>

#include "base/logging/velk-test-seams.h"
#include "devices/pkcs11/velk-pkcs11-registry.h"
#include "velk-log-values.h"
#include "velk-module-host-records.h"
#include "velk-module-host-serve.h"
#include "velk-pkcs11-sign.h"
#include "velk-pkcs11-slots.h"

namespace velk::kxsigner::modulehost {

namespace pkcs11 = velk::kxsigner::pkcs11;
using velk::x509::Certificate;

namespace {

constexpr const char *LOG_PREFIX = "PKCS11 host : ";

int msOf(std::chrono::milliseconds duration)
{
    return int(duration.count());
}

// The module's own list, and the one the layer's cycles take: the module stays initialised
// between requests, so their C_Initialize and C_Finalize do not reach it.
CK_FUNCTION_LIST moduleFunctions;
CK_FUNCTION_LIST heldFunctions;

// Tells the layer that initialisation succeeded without reaching the module, whose real
// C_Initialize has already run in initializeOnce.
CK_RV heldInitialize(CK_VOID_PTR)
{
    return CKR_OK;
}

// The module's real C_Finalize stays in moduleFunctions and is called once, by finalisedWithin,
// when the program ends.
CK_RV heldFinalize(CK_VOID_PTR)
{
    return CKR_OK;
}

// The state kept between requests, used by the loop in serveModule one request at a time. A
// signing spans three requests: openSigning sets up the cycle, signingCertificate stores what it
// found, and signDigest uses both.
struct Host {
    QString path;
    std::string library;
    bool initialised = false;
    // The signing cycle under way: its context and the certificate it found.
    pkcs11::SignerContext signing;
    // Says that a cycle was begun on an initialised module; the later two steps throw without it.
    // It is set before the layer's opening runs, so it does not tell whether that succeeded.
    bool signingUsable = false;
    Certificate signingCertificate;
    bool haveCertificate = false;
};

// Returns 0 when the module is ready, also when it already was. After a failure initialised stays
// false, so another Initialize request tries again from the start.
std::uint64_t initializeOnce(Host *host)
{
    if (host->initialised)
        return 0;
    const std::string path = host->path.toUtf8().toStdString();
    // The handle is kept for the process's life.
    void *module = dlopen(path.c_str(), RTLD_NOW);
    if (!module) {
        const char *error = dlerror();
        // dlerror may give null, and a null pointer must not be streamed as text.
        LOG(ERROR) << LOG_PREFIX << "Cannot load " << path << ": " << (error ? error : "no reason given");
        return pkcs11::ERROR_CANNOT_LOAD_DRIVER;
    }
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    // The module is usable only if the entry point exists, reports success and really hands over a
    // table; C_Initialize is called through that table next.
    if (!getFunctionList || getFunctionList(&list) != CKR_OK || !list) {
        LOG(ERROR) << LOG_PREFIX << "No function list in " << path;
        return pkcs11::ERROR_CANNOT_LOAD_DRIVER;
    }
    const auto start = std::chrono::steady_clock::now();
    const CK_RV rv = list->C_Initialize(nullptr);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG(INFO) << LOG_PREFIX << "C_Initialize of " << velk::logging::loggableText(host->library) << " returned " << rv
              << " after " << tookMs << " ms";
    // An already initialised library is as good as one initialised here, for instance when code
    // run at loading did it.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return pkcs11::PKCS11_NOT_INITIALIZED;
    // Both are copies, so replacing two entries below leaves the module's own table alone.
    moduleFunctions = *list;
    heldFunctions = *list;
    heldFunctions.C_Initialize = heldInitialize;
    heldFunctions.C_Finalize = heldFinalize;
    // The layer is given the address of a global, which stays valid for the life of the process.
    // The table must be complete by now, since later operations go through it.
    pkcs11::detail::holdModule(host->path, &heldFunctions);
    host->initialised = true;
    return 0;
}

pkcs11::SignerContext contextOf(const Host &host)
{
    pkcs11::SignerContext context;
    context.library = host.library;
    context.driverPath = host.path;
    return context;
}

// A cycle the service left between its steps (its request ended early) is ended first.
void endSigning(Host *host)
{
    // The cycle may be absent or no longer held, so calling this with nothing open only resets the
    // fields.
    if (host->signing.cycle && host->signing.cycle->held())
        pkcs11::endModuleCycle(&host->signing);
    // signing may point at signingCertificate, so the context is reset before the certificate is
    // replaced.
    host->signing = pkcs11::SignerContext();
    host->signingUsable = false;
    host->signingCertificate = Certificate();
    host->haveCertificate = false;
}

std::uint64_t listSlots(Host *host, FrameWriter *payload)
{
    std::vector<pkcs11::PKCS11Card> cards;
    // Without an initialised module this code is the answer, together with an empty list: the
    // service's reader expects a count in either case.
    std::uint64_t rv = pkcs11::PKCS11_NOT_INITIALIZED;
    if (host->initialised) {
        pkcs11::SignerContext context = contextOf(*host);
        rv = std::uint64_t(pkcs11::listAvailablePKCS11Slots(&context, &cards));
    }
    writeCards(payload, cards);
    return rv;
}

std::uint64_t listCertificates(Host *host, FrameReader *request, FrameWriter *payload)
{
    std::uint64_t slot = 0;
    std::uint64_t indexHint = 0;
    std::string labelHint;
    // A throw here becomes the reply's outcome in answer, and the service throws the same code
    // again.
    if (!request->number(&slot) || !request->number(&indexHint) || !request->text(&labelHint, LONGEST_TEXT))
        throw pkcs11::ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    if (!host->initialised)
        throw pkcs11::ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    pkcs11::SignerContext context = contextOf(*host);
    // Undoes the service's 32-bit cast: 4294967295 becomes -1 again.
    context.slotId = std::int32_t(std::uint32_t(slot));
    context.slotIndexHint = std::int32_t(std::uint32_t(indexHint));
    context.tokenLabelHint = QString::fromStdString(labelHint);
    std::vector<Certificate> certificates;
    const int rv = pkcs11::listCertificatesOnSmartCardSlot(&context, &certificates);
    writeCertificates(payload, certificates);
    return std::uint64_t(rv);
}

std::uint64_t openSigning(Host *host, FrameReader *request)
{
    // Done before the request is even read, so no certificate or cycle of an earlier signing
    // carries over, whatever becomes of this one.
    endSigning(host);
    std::uint64_t slot = 0;
    if (!request->number(&slot))
        return pkcs11::PKCS11_ARGUMENTS_BAD;
    if (!host->initialised)
        return pkcs11::PKCS11_NOT_INITIALIZED;
    // Built in the host's state and not in a local, because the next two requests go on with this
    // context.
    host->signing = contextOf(*host);
    host->signing.slotId = std::int32_t(std::uint32_t(slot));
    host->signingUsable = true;
    return std::uint64_t(std::int64_t(pkcs11::initializeModuleSigningContext(&host->signing)));
}

std::uint64_t signingCertificate(Host *host, FrameReader *request, FrameWriter *payload)
{
    std::string serial;
    if (!request->text(&serial, LONGEST_TEXT) || !host->signingUsable)
        throw pkcs11::ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    host->signingCertificate = pkcs11::getModuleCertificateWithSerialNumber(&host->signing, serial);
    host->haveCertificate = true;
    // Sent as a list of one, which is the only length the service accepts here.
    writeCertificates(payload, {host->signingCertificate});
    return 0;
}

std::uint64_t signDigest(Host *host, FrameReader *request, FrameWriter *payload)
{
    velk::kxsigner::Signature signature;
    // Read straight into the one buffer that holds it, cleared once the signature is made.
    const bool read =
        request->text(&host->signing.pin, LONGEST_TEXT) && request->bytes(&signature.data, LONGEST_DER);
    // The reads come first and the state is checked after them; a request without an opened cycle
    // gets the same code as one that cannot be read.
    if (!read || !host->signingUsable)
        throw pkcs11::ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    // Points into the host's state, so it holds until endSigning. It is null when no certificate
    // was fetched in this cycle.
    host->signing.certificate = host->haveCertificate ? &host->signingCertificate : nullptr;
    const int rv = pkcs11::signDigestOnModule(&host->signing, &signature);
    if (!host->signing.pin.empty())
        OPENSSL_cleanse(&host->signing.pin[0], host->signing.pin.size());
    host->signing.pin.clear();
    payload->bytes(signature.signature);
    return std::uint64_t(rv);
}

// One request's reply: what the operation returned or threw, then its records.
QByteArray answer(Host *host, const QByteArray &frame)
{
    FrameReader request(frame);
    std::uint8_t operation = 0;
    FrameWriter reply;
    // Records are gathered apart from the outcome, so that whatever an operation wrote before it
    // threw is dropped and the reply holds only the code.
    FrameWriter payload;
    try {
        // The answer to an operation byte that matches no case, and to a Hello sent after the
        // greeting.
        std::uint64_t value = pkcs11::PKCS11_ARGUMENTS_BAD;
        request.byte(&operation);
        switch (Operation(operation)) {
        case Operation::Initialize:
            value = initializeOnce(host);
            break;
        case Operation::ListSlots:
            value = listSlots(host, &payload);
            break;
        case Operation::ListCertificates:
            value = listCertificates(host, &request, &payload);
            break;
        case Operation::OpenSigning:
            value = openSigning(host, &request);
            break;
        case Operation::SigningCertificate:
            value = signingCertificate(host, &request, &payload);
            break;
        case Operation::SignDigest:
            value = signDigest(host, &request, &payload);
            break;
        case Operation::Hello: // only first
            break;
        }
        reply.byte(std::uint8_t(Outcome::Returned)).number(value);
    } catch (int code) {
        // Widened through a signed type so that negative codes keep their value; the service
        // checks that the number fits an int before it throws it.
        reply.byte(std::uint8_t(Outcome::ThrewInt)).number(std::uint64_t(std::int64_t(code)));
        return reply.frame();
    } catch (unsigned long code) {
        reply.byte(std::uint8_t(Outcome::ThrewUnsigned)).number(code);
        return reply.frame();
    } catch (...) {
        // Any other exception is reported as an int code too, so the host goes on to the next
        // request instead of ending.
        reply.byte(std::uint8_t(Outcome::ThrewInt))
            .number(std::uint64_t(std::int64_t(pkcs11::ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE)));
        return reply.frame();
    }
    QByteArray whole = reply.frame();
    whole.append(payload.frame());
    return whole;
}

// C_Finalize on a thread of its own: one that does not return is left behind when the program
// ends.
bool finalisedWithin(std::chrono::seconds bound)
{
    // Shared with the thread, which may still be running after this function has returned and its
    // locals are gone.
    auto finalised = std::make_shared<std::promise<void>>();
    std::future<void> done = finalised->get_future();
    std::thread([finalised] {
        // Taken from moduleFunctions: the entry in heldFunctions would return at once without
        // finalising anything.
        moduleFunctions.C_Finalize(nullptr);
        finalised->set_value();
    }).detach();
    // The future comes from a promise, so destroying it does not wait for the thread, as one from
    // std::async could.
    return done.wait_for(bound) == std::future_status::ready;
}

// Our hello out, the service's in: a service that speaks another version, or sends no hello, is
// not served.
bool greeted(int fd, const std::string &library)
{
    QByteArray frame;
    std::uint64_t version = 0;
    // Our hello goes out before we wait for the other, so a service speaking another version still
    // learns ours.
    const bool sent = writeFrame(fd, helloFrame());
    const ReadResult read = sent ? readFrame(fd, &frame, msOf(HELLO_BOUND)) : ReadResult::Closed;
    if (read == ReadResult::Frame && helloVersion(frame, &version) && version == PROTOCOL_VERSION)
        return true;
    // Only a frame that did arrive is reported; a closed channel or a timeout ends the greeting
    // without a record.
    if (read == ReadResult::Frame)
        LOG(ERROR) << LOG_PREFIX << "Not serving " << velk::logging::loggableText(library)
                   << ": this host speaks protocol version " << PROTOCOL_VERSION << ", the service "
                   << (helloVersion(frame, &version) ? "version " + std::to_string(version) : std::string("no hello"));
    clearBytes(&frame);
    return false;
}

} // namespace

int serveModule(int fd, const QString &modulePath, const std::string &library)
{
    Host host;
    host.path = modulePath;
    host.library = library;
    // Nothing of the module has been loaded yet: that happens on the Initialize request, so a
    // failed greeting needs no clean-up of it.
    if (!greeted(fd, library))
        return EXIT_FAILURE;
    const int idleMs = velk::testseams::testWaitMs(
        "TOLVANE_TEST_HOST_IDLE_MS", int(std::chrono::duration_cast<std::chrono::milliseconds>(IDLE_END).count()));
    QByteArray frame;
    for (;;) {
        const ReadResult read = readFrame(fd, &frame, idleMs);
        // An idle timeout, a closed channel and a malformed frame all end the loop, and the same
        // orderly shutdown follows.
        if (read != ReadResult::Frame)
            break;
        QByteArray reply = answer(&host, frame);
        // The request may carry a PIN, so its buffer is overwritten as soon as the answer is made,
        // before a write that could block.
        clearBytes(&frame);
        const bool written = writeFrame(fd, reply);
        clearBytes(&reply);
        if (!written)
            break;
    }
    // The channel is shut first (a helper of the module may hold it too): the service starts a
    // new host at once instead of waiting on this one's finalisation.
    ::shutdown(fd, SHUT_RDWR);
    LOG(INFO) << LOG_PREFIX << "Channel shut for " << velk::logging::loggableText(library) << ", finalizing";
    ::close(fd);
    // An open cycle is ended before C_Finalize, after which the module's functions may no longer
    // be used.
    endSigning(&host);
    // The check on initialised comes first, because moduleFunctions is filled only by a successful
    // initialisation; before that it has no C_Finalize to call.
    if (host.initialised && !finalisedWithin(FINALIZE_BOUND)) {
        LOG(WARNING) << LOG_PREFIX << "C_Finalize of " << velk::logging::loggableText(library)
                     << " did not return within " << FINALIZE_BOUND.count() << " s: not waited for";
        ::_exit(0);
    }
    LOG(INFO) << LOG_PREFIX << "Ended for " << velk::logging::loggableText(library);
    return 0;
}

} // namespace velk::kxsigner::modulehost
