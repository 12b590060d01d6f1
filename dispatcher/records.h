#pragma once

// The dispatcher's records, on standard error (the journal under systemd). Every record a client
// can cause is bounded in rate (velk::platform::RecordBound).
namespace tolvane::dispatch {

void record(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace tolvane::dispatch
