#pragma once

#include <functional>

namespace tolvane::test {

// What `action` throws: the number of an int or unsigned long (the library's codes), NO_THROW,
// or OTHER_EXCEPTION.
constexpr long long NO_THROW = -1000000;
constexpr long long OTHER_EXCEPTION = -2000000;
long long thrownCode(const std::function<void()> &action);

} // namespace tolvane::test
