// Uploads created by CreateObject whose file has not arrived yet. Only these accept a POST; one
// that no POST reaches within its time-out, and every one left from an earlier run, is removed
// with its empty file.
#pragma once

#include <optional>
#include <string>

#include "dmstransfer/UploadObject.h"

class Veltroy;

namespace dmstransfer {

struct PendingUpload {
  int uploadResId = -1;
  std::string objectId;
  std::string parentId;
  std::string path;
  int resourceType = 0;
  UPnPCDSObject item;
  std::string protocolInfo;  // as published
  bool posted = false;       // a POST took it on: its own time-out governs from then on
  int timerId = -1;
};

// How long a created upload waits for its first POST: the transfer's own time-out.
constexpr int kPendingTimeoutMs = 1800000;

void AddPendingUpload(PendingUpload upload);
bool IsPendingUpload(int uploadResId);
void NotePendingUploadPosted(int uploadResId);
// Takes the upload of `path` out of the list; empty when none is pending.
std::optional<PendingUpload> TakePendingUpload(const std::string& path);
// Forgets every pending upload and its timer (the server stops).
void ClearPendingUploads();

// Deletes the file at `path` when it is a regular file of no bytes.
void RemoveIfEmpty(const std::string& path);

// Commits the presenter's open write transaction (and opens the next): an upload's rows are on
// disk before the phone hears of them, and its end before the next start could take it for one
// still pending. The transaction stays with the thread that opened it, a scan pass's.
void CommitUploadRows(Veltroy* v);

// Removes what an earlier run left pending: the objects, their resources and their files, partial
// or empty; and the empty files of the upload folders that no resource names.
void RemoveStalePendingUploads();

}  // namespace dmstransfer
