// What the transfer server asks of the content presenter: resolving request URIs to files and
// reporting uploads. The ContentDirectory application's presenter adapter does the same for
// its actions; this small layer calls the presenter directly so the file server does not depend
// on the action code.
#pragma once

#include <cstdint>
#include <string>

#include "dmstransfer/ResourceLookup.h"

namespace dmstransfer {

// Whether the file open at `fd` may be sent: its real path (judged on the descriptor, so a link
// swapped in after indexing is caught) lies in a shared folder, an upload folder or the thumbnail
// folder, and nowhere else of the data folder. `indexedFolder` is the shared folder the file was
// indexed in, tried first; it may be empty.
bool MayServeOpened(int fd, const std::string& indexedFolder);

// The provider of upload targets ("importProvider", type 3); created on first use.
int ImportProviderId();
constexpr int kImportProviderType = 3;

// Upload reports (user-defined presenter events 1003 and 100).
int NotifyUploadAccepted(const std::string& path, int resId, int64_t expected);
int NotifyUploadProgress(const std::string& path, int resId, int64_t length);
int AbortUpload(const std::string& path, int cause);  // cause 0 time-out, 1 connection closed
int CompleteUpload(const std::string& path);
bool GetUploadedSize(int resId, int64_t* size);

// Progress reports leave the socket thread through this queue and its thread.
void StartProgressThread();
void StopProgressThread();
void PostUploadProgress(const std::string& path, int resId, int64_t length);

}  // namespace dmstransfer
