// What every XAdES flow opens first: the signing session on the chosen signer, and the
// identifiers it writes.

#include "velk-xades-internal.h"

#include <QUuid>

#include "velk-signer-calls.h"

#include "base/logging/velk-test-seams.h"

namespace velk::kxsigner::xades::detail {

std::string newUuid()
{
#ifdef TOLVANE_TEST_SEAMS
    if (velk::testseams::fixedClock().isValid())
        return velk::testseams::countedUuid();
#endif
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

SigningSession::SigningSession(SigningTask *task) : task_(task) {}

void SigningSession::open()
{
    velk::kxsigner::signer::SigningKey key;
    key.library = task_->libraryName;
    key.driverPath = task_->driverPath;
    key.pin = task_->pin;
    key.slotId = task_->slotId;
    // Its result shows in the lookup that follows (516 when the module could not be used).
    const auto &signer = velk::kxsigner::signer::chosenSigner(task_->signer);
    int result = 0;
    session_ = signer.open(key, &result);
    task_->certificate = signer.certificateWithSerialNumber(session_.get(), task_->certificateSerialNumber);
}

} // namespace velk::kxsigner::xades::detail
