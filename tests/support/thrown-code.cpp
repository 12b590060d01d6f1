/*
 * Runs an action and turns what it throws into one number that a test can compare directly.
 */
#include "thrown-code.h"

namespace tolvane::test {

long long thrownCode(const std::function<void()> &action)
{
    try {
        action();
    } catch (int code) {
        return code;
    } catch (unsigned long code) {
        return static_cast<long long>(code);
    } catch (...) {
        return OTHER_EXCEPTION;
    }
    return NO_THROW;
}

} // namespace tolvane::test
