#pragma once

// The request's keys, every command's in one table: each key's JSON type, the rule its value
// follows and the code a value outside the rule is answered with. The dispatcher checks a
// request against its action's rows before the handler runs, so a refused value reaches no
// card, token or PIN; the handlers then read the values as the rows allow.

#include <cstddef>
#include <string>
#include <vector>

#include "kxsigner-request-text.h"

namespace velk::kxsigner::request {

// The commands a row holds for: one bit per handler (the four identity-card signing names
// share one); the dispatcher's action list gives each action its bit.
enum CommandSet : unsigned {
    INITIALIZE = 1u << 0,
    LIST_CARD_SLOTS = 1u << 1,
    LIST_TCKK_READERS = 1u << 2,
    MONITOR_CARD_EVENTS = 1u << 3,
    LIST_CERTIFICATES = 1u << 4,
    RETRIEVE_TCKK_CERTIFICATE = 1u << 5,
    SIGN_PKCS1 = 1u << 6,
    SIGN_CADES = 1u << 7,
    SIGN_CADES_DIGEST = 1u << 8,
    SIGN_XADES_ENVELOPING = 1u << 9,
    SIGN_XADES_ENVELOPED = 1u << 10,
    SIGN_TCKK = 1u << 11,

    EVERY_COMMAND = (1u << 12) - 1,
    SIGN_XADES = SIGN_XADES_ENVELOPING | SIGN_XADES_ENVELOPED,
    SIGN_WITH_PROFILE = SIGN_CADES | SIGN_CADES_DIGEST | SIGN_XADES,
    SIGN_WITH_CERTIFICATE = SIGN_PKCS1 | SIGN_WITH_PROFILE,
};

enum class KeyType { Any, Text, Boolean, Number, Object, NumberArray };

enum class KeyRule {
    AsRead,        // read as it stands; another JSON type reads as empty, false or absent
    Base64,        // Base64 read exactly when the handler takes it, before any card or token
    XmlText,       // no NUL and only characters XML 1.0 allows (TAB, LF, CR, U+0020 on but U+FFFE, U+FFFF)
    Pin,           // no NUL; empty or absent is the empty PIN
    Digits,        // 1 or more ASCII decimal digits, at most INT_MAX; absent is refused too
    Serial,        // an optional '-', then 1 or more ASCII decimal digits; absent is refused too
    EvenHex,       // an even number of hexadecimal digits (none: no digest)
    ObjectArcs,    // 2 or more whole numbers from 0 up to INT32_MAX, the first 0 to 2, the second below 40 under 0 or 1
    SigningTime,   // read as the handler reads it (local time); when readable, its UTC year is 1 to 9999,
                   // and a local time the clocks skipped is refused
    SigningTimeYear, // as SigningTime without the skipped time's refusal (a command that never writes it)
};

// What a refused value's reply carries besides the code.
enum class RefusalReply {
    Error,           // "responseCode", "nonce", "jobUUID", "transactionUUID"
    InvalidSlot,     // code 30 with "errorMessage" "invalid slot id"
    InvalidDuration, // code 30 with "errorMessage" "invalid durationInSeconds"
};

struct RequestKey {
    const char *key;
    const char *within; // the object key the value sits in ("signaturePolicy"), or null: the request's top level
    unsigned commands;  // CommandSet bits
    KeyType type;
    KeyRule rule;
    int code; // answer to a value outside the rule (0: none is refused)
    RefusalReply reply;
};

// Every row; a key appears once per code it is answered with.
const std::vector<RequestKey> &requestKeys();

// The first value of the request the action's rows refuse. The "signaturePolicy" keys are
// checked where they are read: "addSignaturePolicy" is true and "signaturePolicy" an object.
struct KeyRefusal {
    const RequestKey *row = nullptr; // null: every value is read as sent
    const char *reason = "";         // what is wrong with the value (never the value itself)
};
KeyRefusal checkRequestKeys(unsigned command, const CommandRequest &request);

} // namespace velk::kxsigner::request
