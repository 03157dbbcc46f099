/*
 * Defines the payload layouts that writeRecord and readRecord turn into text and back. The
 * archive's & operator saves or loads depending on its direction, so one field list serves both
 * ends. Nothing in the text names a field or a record: values are matched by position alone, and
 * the frame's action id has to tell the reader which type to expect. The version argument is
 * ignored, so adding, removing or moving a field breaks any peer built with the old layout.
 */
#pragma once
// The records that travel as IPC payloads. One `serialize` per record lists its fields in wire
// order for both writing and reading. Numbers are 32-bit; wide text is UTF-16 code units.
// list.hpp of this Boost release uses library_version_type without including it.
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/list.hpp>
#include <cstdint>
#include <list>
#include <string>

namespace vxlipc {

// Doubles as the argument of requests that have none: the sender writes a value of 0 and reads the
// answer into the same type.
struct stDMS_Response {
  int32_t value = 0;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& value;
  }
};

struct stDMS_FriendlyName_Req_Res {
  std::u16string friendlyName;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& friendlyName;
  }
};

// Same layout as the friendly name record, so reading one as the other succeeds without an error.
struct stDMS_DeviceUDN_Req_Res {
  std::u16string deviceUDN;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& deviceUDN;
  }
};

struct stDMS_DeviceID_Req_Res {
  std::u16string deviceID;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& deviceID;
  }
};

struct stDMS_UploadFolder_Set_Get {
  int32_t mediaType = 0;
  std::u16string folderPath;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& mediaType;
    ar& folderPath;
  }
};

// The address travels as four separate numbers, A first, not as one packed value.
struct stDMS_ClientInfo {
  uint32_t ipaddrA = 0, ipaddrB = 0, ipaddrC = 0, ipaddrD = 0;
  std::u16string macAddress;
  std::u16string userAgentName;
  int32_t port = 0;
  std::u16string nickname;
  // Starts at 1, unlike the other numbers here, so an entry nobody filled in does not read as 0.
  int32_t accessibility = 1;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& ipaddrA;
    ar& ipaddrB;
    ar& ipaddrC;
    ar& ipaddrD;
    ar& macAddress;
    ar& userAgentName;
    ar& port;
    ar& nickname;
    ar& accessibility;
  }
};

using ClientInfoList = std::list<stDMS_ClientInfo>;

struct stDMS_SetPlayedArg {
  std::u16string filepath;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& filepath;
  }
};

struct stDMS_SetPreferenceArg {
  std::u16string filepath;
  int32_t preference = 0;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& filepath;
    ar& preference;
  }
};

struct stDMS_AddDelTagArg {
  std::u16string filepath;
  std::u16string tag;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& filepath;
    ar& tag;
  }
};

struct stDMS_SharedFolderPathArg {
  std::u16string folderPath;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& folderPath;
  }
};

// Boost writes the element count ahead of the strings, so an empty list is still a valid payload;
// on reading, DmsIArchive checks that count against the payload size.
struct stDMS_GetSharedFolderList {
  std::list<std::u16string> folderList;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& folderList;
  }
};

// Both fields travel whichever way the record goes; a sender with no result to report sends 0.
struct stDMS_RescanFolder_Req_Res {
  std::u16string folderPath;
  int32_t result = 0;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& folderPath;
    ar& result;
  }
};

// The three numbers share a type, so swapping two of them on one side would load cleanly with the
// values exchanged.
struct stDMS_ScanningInfo {
  int32_t scanningState = 0;
  int32_t totalFileNumber = 0;
  int32_t scanCount = 0;
  std::u16string folderPath;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& scanningState;
    ar& totalFileNumber;
    ar& scanCount;
    ar& folderPath;
  }
};

struct stDMS_UploadInfo {
  std::u16string filepath;
  int32_t mediaType = 0;
  // Signed 32-bit like totalSize, so neither can carry more than 2147483647.
  int32_t uploadSize = 0;
  int32_t totalSize = 0;
  std::u16string cpName;
  std::u16string objectId;
  std::u16string cpType;
  int32_t uploadState = 0;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& filepath;
    ar& mediaType;
    ar& uploadSize;
    ar& totalSize;
    ar& cpName;
    ar& objectId;
    ar& cpType;
    ar& uploadState;
  }
};

struct stDMS_MediaInfo {
  std::u16string filepath;
  int32_t mediaType = 0;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& filepath;
    ar& mediaType;
  }
};

// The old path goes first; as both are plain strings, a reversed order would go unnoticed by the
// reader.
struct stDMS_changeShareFoldere_Req_Res {
  std::u16string oldFolderPath;
  std::u16string newFolderPath;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& oldFolderPath;
    ar& newFolderPath;
  }
};

struct stDMS_ScanningFolder_Req_Res {
  std::u16string folderPath;
  template <class A>
  void serialize(A& ar, unsigned) {
    ar& folderPath;
  }
};

}  // namespace vxlipc
