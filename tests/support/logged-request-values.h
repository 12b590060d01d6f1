#pragma once

// Requests whose values are hostile to a log: 200 kB each, with a line break followed by a
// forged record near the start, then a NUL and more text. A program's log keeps them when each
// value shows up whole and escaped on the line of its own record (never cut at the NUL), no line
// is long, and no line begins with the forged text.

#include <string>
#include <vector>

#include <QJsonObject>

#include <gtest/gtest.h>

namespace tolvane::test {

// A key of a command's request whose value the command's records write.
struct LoggedRequestValue {
    const char *action;
    const char *key; // "action": the action's own name is the hostile value
};

// Every command and every key of its request that reaches a record without a card.
const std::vector<LoggedRequestValue> &loggedRequestValues();
// The keys whose records a hostile value (a NUL, a control character) never reaches: the request
// key table refuses it first, and its record names the key alone.
const std::vector<LoggedRequestValue> &refusedRequestValues();

// The record the value for case `index` tries to forge; all of them begin with forgedPrefix().
std::string forgedPrefix();
std::string forgedRecord(int index);
// About 200 kB: "v", a line break, forgedRecord(index), a line break, a NUL, the case's own text
// after it, then filler.
std::string hostileValue(int index);
// The case's command with what it needs to go as far as writing its values, the case's key
// holding hostileValue(index).
QJsonObject hostileRequest(const LoggedRequestValue &value, int index);

// Longest line a log may hold: a record with two values still fits.
constexpr std::size_t LONGEST_LOG_LINE = 4096;

// No line longer than LONGEST_LOG_LINE and none that begins with forgedPrefix().
::testing::AssertionResult logLinesAreShortAndUnforged(const std::string &log);
// What the log holds for hostileValue(index) written by the rule: its line break, the forged
// record and the NUL as escaped text within the record, and the text after the NUL.
std::string escapedForgery(int index);
// Every record that writes one of the first `count` hostile values writes it past its NUL.
::testing::AssertionResult hostileValuesAreWrittenWhole(const std::string &log, int count);

} // namespace tolvane::test
