// The service's side of each operation: the same contract as the in-process one, answered by
// the module's host.

#include <limits>

#include <easylogging++.h>

#include "velk-log-values.h"
#include "velk-module-host-children.h"
#include "velk-module-host-records.h"
#include "velk-module-host-client.h"
#include "velk-pkcs11-sign.h"

namespace velk::kxsigner::modulehost {

namespace pkcs11 = velk::kxsigner::pkcs11;
using detail::Step;
using velk::x509::Certificate;

namespace {

// A module that fails on the host side of a signature: the code a failed C_Sign gives.
constexpr unsigned long HOST_ENDED_WHILE_SIGNING = CKR_DEVICE_ERROR;

// One request on the module's host, its lock held throughout.
class HostCall {
public:
    // The lock is taken in the initialiser list, on the module that the member before it has just
    // fetched. Calls made through this object therefore run with callLock held, as the detail
    // functions require.
    explicit HostCall(const pkcs11::SignerContext &context)
        : module_(detail::moduleOf(context.driverPath, context.library)), lock_(module_->callLock)
    {
        // Renaming needs callLock, so it waits for the constructor's body, where lock_ is already
        // held.
        detail::nameModule(module_.get(), context.library);
    }

    Step ready() { return detail::readyHost(module_.get()); }

    // The reply's outcome is checked here: a thrown code is thrown again on this side.
    Step call(const FrameWriter &request, FrameReader **payload, std::uint64_t *value, int timeoutMs)
    {
        // A step other than Answered comes back before reply_ is looked at, so the payload and
        // value are then left as the caller set them.
        const Step step = detail::callHost(module_.get(), request.frame(), &reply_, timeoutMs);
        if (step != Step::Answered)
            return step;
        reader_ = std::make_unique<FrameReader>(reply_);
        std::uint8_t outcome = 0;
        // A reply starts with one outcome byte and an eight-byte value; the operation's records
        // follow. The reader is left at the first record, which is where the caller goes on
        // reading.
        if (!reader_->byte(&outcome) || !reader_->number(value))
            return unreadable();
        if (outcome == std::uint8_t(Outcome::ThrewInt)) {
            // The host widens a thrown int with its sign: -2 travels as 0xFFFFFFFFFFFFFFFE and
            // becomes -2 again here. A value outside the range of int cannot have been written
            // that way, so the reply counts as unreadable.
            const auto code = std::int64_t(*value);
            if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max())
                return unreadable();
            throw int(code);
        }
        // Int and unsigned long codes are kept apart because a catch clause matches the exact
        // type: a handler for int would not see an unsigned long.
        if (outcome == std::uint8_t(Outcome::ThrewUnsigned))
            throw static_cast<unsigned long>(*value);
        if (outcome != std::uint8_t(Outcome::Returned))
            return unreadable();
        *payload = reader_.get();
        // The payload belongs to reader_, so it is valid only until the next call on this object
        // or the end of its life.
        return Step::Answered;
    }

    // A reply whose records cannot be read: the host is ended.
    Step unreadable()
    {
        detail::endUnreadableHost(module_.get());
        return Step::Failed;
    }

    ~HostCall() { clearBytes(&reply_); }

private:
    // Order matters: module_ is built before lock_ and destroyed after it, so the mutex still
    // exists when it is unlocked.
    std::shared_ptr<detail::Module> module_;
    std::lock_guard<std::mutex> lock_;
    QByteArray reply_;
    std::unique_ptr<FrameReader> reader_;
};

int callBoundMs()
{
    return int(detail::callBound().count());
}

// The code of a signing step whose host refused or could not go on.
void failSigning(pkcs11::SignerContext *context, Step step)
{
    // Set for every step that did not answer, not only a refusal. The two later signing steps
    // throw this code at once, without reaching the host.
    context->hostRefusal = step == Step::Refused ? ERROR_MODULE_REFUSED : pkcs11::ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
}

} // namespace

// Failures are reported by the returned code. A refusal leaves the caller's cards as they were;
// failures after it leave them empty.
int listSlotsApart(pkcs11::SignerContext *context, std::vector<pkcs11::PKCS11Card> *cards)
{
    if (!context || !cards)
        return int(pkcs11::PKCS11_ARGUMENTS_BAD);
    HostCall host(*context);
    const Step ready = host.ready();
    if (ready == Step::Refused)
        return ERROR_MODULE_REFUSED;
    if (ready != Step::Answered) {
        cards->clear();
        return int(pkcs11::PKCS11_NOT_INITIALIZED);
    }
    FrameWriter request;
    request.byte(std::uint8_t(Operation::ListSlots));
    FrameReader *payload = nullptr;
    std::uint64_t value = 0;
    cards->clear();
    // A code thrown in the host is thrown again by call, and is turned into a return code here
    // because callers of this operation get no exception from the host.
    try {
        if (host.call(request, &payload, &value, callBoundMs()) != Step::Answered)
            return int(pkcs11::ERROR_CANNOT_LOAD_DRIVER);
    } catch (...) {
        return int(pkcs11::ERROR_CANNOT_LOAD_DRIVER);
    }
    // readCards appends as it goes, so it fills a list of its own: a reply that breaks off at the
    // third card hands over none.
    std::vector<pkcs11::PKCS11Card> listed;
    if (!readCards(payload, context->driverPath, context->library, &listed)) {
        host.unreadable();
        return int(pkcs11::ERROR_CANNOT_LOAD_DRIVER);
    }
    *cards = std::move(listed);
    return int(value);
}

// Failures are thrown as codes, unlike in the slot listing. The certificates read are added after
// those already in the caller's list.
int listCertificatesApart(pkcs11::SignerContext *context, std::vector<Certificate> *certificates)
{
    if (!context || !certificates)
        throw pkcs11::ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    HostCall host(*context);
    const Step ready = host.ready();
    if (ready == Step::Refused)
        throw ERROR_MODULE_REFUSED;
    if (ready != Step::Answered)
        throw pkcs11::ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    FrameWriter request;
    // Fields carry no tags, so their order must match the reads in the host's listCertificates.
    // The cast to 32 bits keeps negative values: -1 travels as 4294967295, and the host casts it
    // back to -1.
    request.byte(std::uint8_t(Operation::ListCertificates))
        .number(std::uint32_t(context->slotId))
        .number(std::uint32_t(context->slotIndexHint))
        .text(context->tokenLabelHint.toStdString());
    FrameReader *payload = nullptr;
    std::uint64_t value = 0;
    const Step step = host.call(request, &payload, &value, callBoundMs());
    if (step == Step::Refused)
        throw ERROR_MODULE_REFUSED;
    std::vector<Certificate> listed;
    if (step != Step::Answered)
        throw pkcs11::ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    if (!readCertificates(payload, &listed)) {
        host.unreadable();
        throw pkcs11::ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    }
    for (Certificate &certificate : listed)
        certificates->push_back(std::move(certificate));
    return 0;
}

// First of three steps: this opens the cycle in the host, then signingCertificateApart and
// signDigestApart work on it. The cycle's state stays in the host process between the calls.
int openSigningApart(pkcs11::SignerContext *context)
{
    if (!context)
        return int(pkcs11::PKCS11_ARGUMENTS_BAD);
    // Cleared first, or a refusal left by an earlier opening would make the later steps throw
    // although this one succeeded.
    context->hostRefusal = 0;
    HostCall host(*context);
    const Step ready = host.ready();
    if (ready != Step::Answered) {
        failSigning(context, ready);
        return ready == Step::Refused ? ERROR_MODULE_REFUSED : int(pkcs11::PKCS11_NOT_INITIALIZED);
    }
    FrameWriter request;
    request.byte(std::uint8_t(Operation::OpenSigning)).number(std::uint32_t(context->slotId));
    FrameReader *payload = nullptr;
    std::uint64_t value = 0;
    const Step step = host.call(request, &payload, &value, callBoundMs());
    if (step != Step::Answered) {
        failSigning(context, step);
        return int(pkcs11::PKCS11_NOT_INITIALIZED);
    }
    context->initialized = true;
    // The host sent its int code widened with its sign, so narrowing gives the same number back.
    return int(std::int64_t(value));
}

Certificate signingCertificateApart(pkcs11::SignerContext *context, const std::string &serialNumber)
{
    if (!context)
        throw pkcs11::ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    if (context->hostRefusal)
        throw context->hostRefusal;
    // ready is not called here: it could start a new host, which would have no cycle open. The
    // cycle exists only in the host that answered openSigningApart.
    HostCall host(*context);
    FrameWriter request;
    request.byte(std::uint8_t(Operation::SigningCertificate)).text(serialNumber);
    FrameReader *payload = nullptr;
    std::uint64_t value = 0;
    const Step step = host.call(request, &payload, &value, callBoundMs());
    std::vector<Certificate> found;
    if (step == Step::Refused)
        throw ERROR_MODULE_REFUSED;
    if (step != Step::Answered)
        throw pkcs11::ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    // Exactly one certificate is expected. None, or two, counts as an unreadable reply and ends
    // the host, just as broken records do.
    if (!readCertificates(payload, &found) || found.size() != 1) {
        host.unreadable();
        throw pkcs11::ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    }
    return std::move(found.front());
}

// The digest is taken from signature->data and the result is put in signature->signature, which
// stays untouched on every failure.
int signDigestApart(pkcs11::SignerContext *context, velk::kxsigner::Signature *signature)
{
    if (!context || !signature)
        throw pkcs11::ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    if (context->hostRefusal)
        throw context->hostRefusal;
    HostCall host(*context);
    FrameWriter request;
    // The PIN comes before the digest, as the host reads them. It now lies in the request's
    // buffer, which FrameWriter's destructor overwrites, also when this function leaves by a
    // throw.
    request.byte(std::uint8_t(Operation::SignDigest)).text(context->pin).bytes(signature->data);
    FrameReader *payload = nullptr;
    std::uint64_t value = 0;
    // Signing has its own bound, and a negative one waits without limit; the other operations use
    // callBoundMs.
    const Step step = host.call(request, &payload, &value, detail::signingBound());
    if (step == Step::Refused)
        throw ERROR_MODULE_REFUSED;
    if (step != Step::Answered) {
        LOG(ERROR) << "PKCS11 : " << "The host of " << velk::logging::loggableText(context->library)
                   << " ended while signing";
        throw HOST_ENDED_WHILE_SIGNING;
    }
    QByteArray made;
    if (!payload->bytes(&made, LONGEST_SIGNATURE)) {
        host.unreadable();
        throw HOST_ENDED_WHILE_SIGNING;
    }
    signature->signature = made;
    return int(std::int64_t(value));
}

// The entries are matched to the fields of ModuleCalls by position, so their order must follow
// that type. The static table is built once, and the reference stays valid between calls.
const pkcs11::ModuleCalls &hostCalls()
{
    static const pkcs11::ModuleCalls calls = {listSlotsApart, listCertificatesApart, openSigningApart,
                                              signingCertificateApart, signDigestApart};
    return calls;
}

} // namespace velk::kxsigner::modulehost
