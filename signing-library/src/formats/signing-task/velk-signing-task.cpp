/*
 * Destroying either kind of signing task wipes its PIN through one shared helper, so each copy of
 * a task clears its own string.
 */
#include "velk-signing-task.h"

#include <openssl/crypto.h>

namespace velk::kxsigner::detail {

void clearPin(std::string *pin)
{
    if (!pin || pin->empty())
        return;
    // Runs before clear(), which zeroes the length this needs; a plain memset could be optimised
    // away as a dead store.
    OPENSSL_cleanse(&(*pin)[0], pin->size());
    pin->clear();
}

} // namespace velk::kxsigner::detail

namespace velk::kxsigner::cades {

SigningTask::~SigningTask()
{
    detail::clearPin(&pin);
}

} // namespace velk::kxsigner::cades

namespace velk::kxsigner::xades {

SigningTask::~SigningTask()
{
    detail::clearPin(&pin);
}

} // namespace velk::kxsigner::xades
