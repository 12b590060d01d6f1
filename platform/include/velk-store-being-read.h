#pragma once

#include <QString>

#include <optional>

// The browser store the service's trust step is reading: a small file in the user's runtime folder,
// written by the service as its store program opens a store and removed when the step ends, so
// that the readiness window can say which store a start (or its check in the background) waits on.
namespace velk::platform {

// "<runtime folder>/tolvane-service-store-being-read"; empty when there is no private folder.
QString storeBeingReadFile();

// The store's folder, for this process; an empty folder removes the record.
void noteStoreBeingRead(const QString &folder);

// The folder, when the record's service still runs.
std::optional<QString> readStoreBeingRead();

} // namespace velk::platform
