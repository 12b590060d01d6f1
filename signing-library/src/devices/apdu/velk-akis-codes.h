#pragma once

// Result codes of the AKIS operations besides PC/SC codes and status words.
namespace velk::tolvane::apdu::akis {

constexpr unsigned long RESPONSE_SUCCESSFUL = 0;
constexpr unsigned long ERROR_SELECT_FAILED = 1;
constexpr unsigned long ERROR_CANNOT_INITIALIZE_SIGNER = 2;
constexpr unsigned long ERROR_NO_SIGNING_CERTIFICATE_FOUND = 7;
constexpr unsigned long ERROR_NO_TERMINAL_FOUND = 8;
constexpr unsigned long ERROR_UNDEFINED_SIGNER_EXCEPTION = 12;
constexpr unsigned long ERROR_CANNOT_LOGIN_TO_THE_SIGNER = 16;
constexpr unsigned long ERROR_INVALID_PIN = 27;
constexpr unsigned long ERROR_PIN_LOCKED = 38;
constexpr unsigned long ERROR_INVALID_DIGEST = 41;
constexpr unsigned long ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY = 44;
constexpr unsigned long ERROR_CANNOT_READ_CERTIFICATE_DIRECTORY = 45;
constexpr unsigned long ERROR_CANNOT_READ_PRIVATE_KEY_DIRECTORY = 46;
constexpr unsigned long ERROR_CARD_EXCHANGE_FAILED = 73;
constexpr unsigned long ERROR_NO_PUBLIC_KEY_FOUND = 74;
constexpr unsigned long ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE = 516;

constexpr int SW_FILE_NOT_FOUND = 0x6A82;

// A PC/SC result (negative as pcscResult gives it) as the unsigned code the operations return.
inline unsigned long widenResult(long result)
{
    return static_cast<unsigned long>(result);
}

} // namespace velk::tolvane::apdu::akis
