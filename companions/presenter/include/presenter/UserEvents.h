// The user-defined events that cross libraries through Veltroy::PublishUserDefinedEvent: each
// code, what its data points to, who sends it and who takes it. Senders publish with
// vxl_events::Publish<Event>(...), receivers read the data with vxl_events::DataOf<Event>(...),
// so that a code and the type of its data are written down once, here.
#pragma once

#include "presenter/Veltroy.h"

class VXLString;
class QLMLinkedList;
struct HTTPClientRecord;
namespace dmstransfer {
struct UploadStartRecord;
struct UploadStateRecord;
}  // namespace dmstransfer
struct DMSTransferStartNotice;
struct DMSTransferDoneNotice;
struct DMSWakeupNotice;

namespace vxl_events {

enum class UserEvent : int {
  // An uploaded file was written (its UTF-16 path): the folder provider indexes it at once.
  // File server -> folder provider.
  kUploadWritten = 100,
  // Say byebye (nothing) / announce again (the MAC of a device allowed, as a VXLString, or
  // nothing). Folder provider and the console's commands -> device stack.
  kByeBye = 101,
  kAlive = 102,
  // A backup from a device began / ended. Application -> the host's observers.
  kBackupStart = 1001,
  kBackupDone = 1002,
  // An upload's progress, end or interruption / an upload began. File server -> facade.
  kUploadState = 1003,
  kUploadStart = 1004,
  // The address the device description's locus link is made from (the UTF-8 URL base; the
  // host replies with a malloc'd tail). Application -> host.
  kLocus = 1005,
  // A download to a device began / ended; a device woke the server. Application -> host.
  kDownloadStart = 1006,
  kDownloadDone = 1007,
  kWakeupStart = 1008,
  // A file was scanned (its UTF-16 path) / a scan pass ended (nothing) / a folder's scan began
  // (its UTF-16 path). Folder provider -> facade.
  kFileScanned = 2002,
  kScanEnded = 2003,
  kFolderScanStarted = 2004,
  // The server's MAC addresses (UTF-8, comma-separated; the host replies with a malloc'd
  // feature text). Application -> host.
  kClientFeatures = 3000,
  // The file server began / ended handling a request head (nothing). File server -> observers.
  kRequestHeadBegins = 4000,
  kRequestHeadEnds = 4001,
  // A control request arrived (who sent it). Device stack -> observers.
  kControlRequest = 4002,
  // A content-directory action was answered (nothing). Application -> observers.
  kActionDone = 4003,
  // The device's friendly name, UDN and device id (a list of UTF-8 texts numbered 0, 1, 2).
  // Device stack -> application.
  kDeviceIdentity = 5001,
};

// What the data of each event points to; void where it carries nothing.
template <UserEvent E>
struct Data {
  using type = void;
};
// One line per event that carries data.
#define VXL_USER_EVENT_DATA(event, data_type) \
  template <>                                 \
  struct Data<UserEvent::event> {             \
    using type = data_type;                   \
  }
VXL_USER_EVENT_DATA(kUploadWritten, const char16_t);
VXL_USER_EVENT_DATA(kAlive, VXLString);
VXL_USER_EVENT_DATA(kBackupStart, DMSTransferStartNotice);
VXL_USER_EVENT_DATA(kDownloadStart, DMSTransferStartNotice);
VXL_USER_EVENT_DATA(kBackupDone, DMSTransferDoneNotice);
VXL_USER_EVENT_DATA(kDownloadDone, DMSTransferDoneNotice);
VXL_USER_EVENT_DATA(kWakeupStart, DMSWakeupNotice);
VXL_USER_EVENT_DATA(kUploadState, dmstransfer::UploadStateRecord);
VXL_USER_EVENT_DATA(kUploadStart, dmstransfer::UploadStartRecord);
VXL_USER_EVENT_DATA(kLocus, char);
VXL_USER_EVENT_DATA(kClientFeatures, char);
VXL_USER_EVENT_DATA(kFileScanned, const char16_t);
VXL_USER_EVENT_DATA(kFolderScanStarted, const char16_t);
VXL_USER_EVENT_DATA(kControlRequest, HTTPClientRecord);
VXL_USER_EVENT_DATA(kDeviceIdentity, QLMLinkedList);
#undef VXL_USER_EVENT_DATA

template <UserEvent E>
using DataType = typename Data<E>::type;

// Publishes E to every user-defined observer (synchronously); the first non-zero observer result.
template <UserEvent E>
int Publish(Veltroy* v, DataType<E>* data = nullptr, void** reply = nullptr) {
  return v->PublishUserDefinedEvent(static_cast<int>(E), const_cast<void*>(static_cast<const void*>(data)), reply);
}

// The data of E as an observer received it.
template <UserEvent E>
DataType<E>* DataOf(void* data) {
  return static_cast<DataType<E>*>(data);
}

constexpr bool Is(int code, UserEvent e) { return code == static_cast<int>(e); }

}  // namespace vxl_events
