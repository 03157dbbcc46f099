// The proxy Brannock: each operation of the media server becomes one request to the host.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ClientInternal.h"
#include "IpcClient.h"
#include "Log.h"
#include "compat/sync.h"
#include "quenwick/Brannock.h"
#include "vxl/text/Utf.h"
#include "vxlipc/Catalogue.h"

using namespace vxlipc;
using quenwick::IpcClient;

namespace quenwick {

// Turns null into an empty string, since building a std::u16string from a null pointer is
// undefined.
std::u16string text(const char16_t* t) { return t ? std::u16string(t) : std::u16string(); }

// The caller owns the result and releases it with free(). Null stands for empty text as well as
// for a failed allocation.
char16_t* mallocCopy(const std::u16string& t) {
  if (t.empty()) return nullptr;
  auto* out = static_cast<char16_t*>(std::malloc((t.size() + 1) * sizeof(char16_t)));
  if (!out) return nullptr;
  // Copies the terminator too: two characters take (2 + 1) * 2 = 6 bytes.
  std::memcpy(out, t.c_str(), (t.size() + 1) * sizeof(char16_t));
  return out;
}

// The reverse of toRecord. A field added to the record has to be added to both.
void fillFrom(ClientInfo& c, const stDMS_ClientInfo& r) {
  c.setIpaddrA(static_cast<int>(r.ipaddrA));
  c.setIpaddrB(static_cast<int>(r.ipaddrB));
  c.setIpaddrC(static_cast<int>(r.ipaddrC));
  c.setIpaddrD(static_cast<int>(r.ipaddrD));
  c.setMacAddress(r.macAddress.c_str());
  c.setUserAgentName(r.userAgentName.c_str());
  c.setPort(r.port);
  c.setNickname(r.nickname.c_str());
  c.setAccessibility(static_cast<Accessibility>(r.accessibility));
}

// Request and reply through the process's IPC client. The client is created on first use, so
// the "no instance" answer cannot occur and no second registration is needed.
template <class Req, class Rep>
int IPC_Send(int32_t action, const Req& request, Rep& reply) {
  // The shared pointer returned by instance() lives until send returns, so a teardown on another
  // thread cannot destroy the client in the middle of the request. A result other than 0 covers a
  // record that could not be written or read, a failed write and a timeout.
  return IpcClient::instance()->send(action, request, reply);
}

}  // namespace quenwick

using namespace quenwick;

namespace {

// Covers creating and deleting the proxy, not the calls made on it.
std::mutex g_proxyMu;
Brannock* g_proxy = nullptr;

void failLine(const char* name) {
  // A null name is how an operation keeps its failures out of the log.
  if (name) logLine("COREMGR :: ERROR %s IPC_Send is Failed\n", name);
}

// A request whose records are single ints: the reply's value, or `failure`.
int32_t valueRequest(int32_t action, const char* name, int32_t failure) {
  stDMS_Response req, rep;
  if (IPC_Send(action, req, rep) != 0) {
    failLine(name);
    return failure;
  }
  return rep.value;
}

// For operations with a request record of their own; the answer is still a single int, cast to
// DMSRet without a range check.
template <class Req>
DMSRet commandRequest(int32_t action, const Req& req, const char* name) {
  stDMS_Response rep;
  if (IPC_Send(action, req, rep) != 0) {
    failLine(name);
    return DMS_RET_FAILED;
  }
  return static_cast<DMSRet>(rep.value);
}

stDMS_ClientInfo toRecord(ClientInfo& c) {
  stDMS_ClientInfo r;
  r.ipaddrA = static_cast<uint32_t>(c.getIpaddrA());
  r.ipaddrB = static_cast<uint32_t>(c.getIpaddrB());
  r.ipaddrC = static_cast<uint32_t>(c.getIpaddrC());
  r.ipaddrD = static_cast<uint32_t>(c.getIpaddrD());
  // Getters may return null, and text() makes that an empty field in the record.
  r.macAddress = text(c.getMacAddress());
  r.userAgentName = text(c.getUserAgentName());
  r.port = c.getPort();
  r.nickname = text(c.getNickname());
  r.accessibility = c.getAccessibility();
  return r;
}

void printClientFields(const char* op, ClientInfo& c) {
  // The two arrays are matched by index and must stay in the same order. Null fields are skipped.
  const char16_t* fields[3] = {c.getMacAddress(), c.getNickname(), c.getUserAgentName()};
  const char* names[3] = {"macAddress", "nickname", "userAgentName"};
  for (int i = 0; i < 3; ++i)
    if (fields[i])
      logLine("Brannock::%s::stDMSClientInfo.%s = %s\n", op, names[i], vxl::text::Utf16ToUtf8(fields[i]).c_str());
}

// The two names are independent: `printAs` turns on logging of the client's fields and `name`
// turns on the failure line. Either may be null.
DMSRet clientRequest(int32_t action, ClientInfo* info, const char* name, const char* printAs) {
  if (!info) return DMS_RET_BAD_ARGUMENT;
  if (printAs) printClientFields(printAs, *info);
  return commandRequest(action, toRecord(*info), name);
}

// Stores the listener of a kind only when none is stored.
template <class L>
bool storeListener(std::atomic<L*>& field, L* l) {
  L* expected = nullptr;
  // Atomic, so of two threads adding at once exactly one stores its listener and the other gets
  // false.
  return field.compare_exchange_strong(expected, l);
}

template <class L>
DMSRet removeListener(std::atomic<L*>& field, L* l, int32_t action, const char* name) {
  L* expected = l;
  // Clears the slot only if it holds this very listener, so removing a stranger does not unhook
  // the current one. The request goes to the host in either case, and its answer is the result.
  field.compare_exchange_strong(expected, nullptr);
  return static_cast<DMSRet>(valueRequest(action, name, DMS_RET_FAILED));
}

}  // namespace

// Local only: the host is not told.
void Brannock::clearListeners() {
  dmsListener = nullptr;
  aclListener = nullptr;
  shareListener = nullptr;
  uploadListener = nullptr;
  mediaListener = nullptr;
}

// ---- exported functions ----------------------------------------------------------------------

extern "C" Brannock* getBrannockInstance() {
  std::lock_guard<std::mutex> lock(g_proxyMu);
  // Created on the first call; later calls return the same pointer until deleteBrannockInstance.
  if (!g_proxy) g_proxy = new Brannock();
  return g_proxy;
}

extern "C" void deleteBrannockInstance() {
  logLine("IPC client stopped");
  std::lock_guard<std::mutex> lock(g_proxyMu);
  // Pointers handed out earlier are dead after this. Deleting when there is no proxy does nothing,
  // and the reset to null lets the next getBrannockInstance build a new one.
  delete g_proxy;
  g_proxy = nullptr;
}

// ---- operations ------------------------------------------------------------------------------

DMSRet Brannock::start() { return static_cast<DMSRet>(valueRequest(ORBELUNE_IPC_DMS_START, "start", 1)); }
DMSRet Brannock::stop() { return static_cast<DMSRet>(valueRequest(ORBELUNE_IPC_DMS_STOP, "stop", 1)); }
DMSState Brannock::getDMSState() {
  return static_cast<DMSState>(valueRequest(ORBELUNE_IPC_DMS_GET_DMS_STATE, "getDMSState", 1));
}

// The listener is kept only when the host registered the application: one that failed would
// otherwise block every later attempt while no event ever comes.
DMSRet Brannock::addDMSEventListener(DMSEventListener* l) {
  // While a listener is stored, a further add returns success without a request to the host, and
  // the stored one stays.
  if (!storeListener(dmsListener, l)) return DMS_RET_SUCCESS;
  // The listener stays even when the registration fails: the caller keeps it, and events reach it
  // once a later registration of another listener kind goes through.
  return static_cast<DMSRet>(
      valueRequest(ORBELUNE_IPC_DMS_ADD_DMS_EVENT_LISTENER, "addDMSEventListener", DMS_RET_FAILED));
}
DMSRet Brannock::removeDMSEventListener(DMSEventListener* l) {
  return removeListener(dmsListener, l, ORBELUNE_IPC_DMS_REMOVE_DMS_EVENT_LISTENER, "removeDMSEventListener");
}

DMSRet Brannock::setFriendlyName(const char16_t* name) {
  // Has to come before the record is built, as its string cannot be made from a null pointer. The
  // other operations that take text test it for the same reason.
  if (!name) return DMS_RET_BAD_ARGUMENT;
  return commandRequest(ORBELUNE_IPC_DMS_SET_FRIENDLY_NAME, stDMS_FriendlyName_Req_Res{name}, "setFriendlyName");
}

DMSRet Brannock::addShareFolder(const char16_t* folder) {
  if (!folder) {
    logLine("COREMGR :: ERROR addShareFolder folderPath is NULL\n");
    return DMS_RET_BAD_ARGUMENT;
  }
  return commandRequest(ORBELUNE_IPC_DMS_ADD_SHARE_FOLDER, stDMS_SharedFolderPathArg{folder}, "addShareFolder");
}

DMSRet Brannock::removeShareFolder(const char16_t* folder) {
  if (!folder) {
    logLine("COREMGR :: ERROR removeShareFolder folderPath is NULL\n");
    return DMS_RET_BAD_ARGUMENT;
  }
  return commandRequest(ORBELUNE_IPC_DMS_REMOVE_SHARE_FOLDER, stDMS_SharedFolderPathArg{folder}, "removeShareFolder");
}

namespace {
// A text getter: a new malloc'ed copy of the reply's text, null when empty or failed.
template <class Rec, std::u16string Rec::*Field>
char16_t* textRequest(int32_t action, Rec req, const char* name) {
  Rec rep;
  if (IPC_Send(action, req, rep) != 0) {
    failLine(name);
    return nullptr;
  }
  return mallocCopy(rep.*Field);
}
}  // namespace

// The caller frees the text. Null means an empty name or a failed request, and the log tells
// which.
char16_t* Brannock::getFriendlyName() {
  return textRequest<stDMS_FriendlyName_Req_Res, &stDMS_FriendlyName_Req_Res::friendlyName>(
      ORBELUNE_IPC_DMS_GET_FRIENDLY_NAME, {}, "getFriendlyName");
}
DMSRet Brannock::changeShareFolder(const char16_t* oldFolder, const char16_t* newFolder) {
  if (!oldFolder || !newFolder) return DMS_RET_BAD_ARGUMENT;
  // The record is filled by position, so the old folder has to come first.
  return commandRequest(ORBELUNE_IPC_DMS_CHANGE_SHARE_FOLDER, stDMS_changeShareFoldere_Req_Res{oldFolder, newFolder},
                        "stDMSchangeShareFolderReqRes");
}
char16_t* Brannock::getScanningFolder() {
  // With no name given, a failure shows as null and leaves no line from this operation.
  return textRequest<stDMS_ScanningFolder_Req_Res, &stDMS_ScanningFolder_Req_Res::folderPath>(
      ORBELUNE_IPC_DMS_GET_SCANNING_FOLDER, {}, nullptr);
}
char16_t* Brannock::getDeviceUDN() {
  return textRequest<stDMS_DeviceUDN_Req_Res, &stDMS_DeviceUDN_Req_Res::deviceUDN>(ORBELUNE_IPC_DMS_GET_DEVICE_UDN, {},
                                                                                   "getDeviceUDN");
}
char16_t* Brannock::getDeviceID() {
  return textRequest<stDMS_DeviceID_Req_Res, &stDMS_DeviceID_Req_Res::deviceID>(ORBELUNE_IPC_DMS_GET_DEVICE_ID, {},
                                                                                "getDeviceID");
}

DMSRet Brannock::allowClient(ClientInfo* info) {
  return clientRequest(ORBELUNE_IPC_DMS_ALLOW_CLIENT, info, "allowClient", "allowClient");
}
DMSRet Brannock::denyClient(ClientInfo* info) {
  // The client's fields are logged, but a failed request adds no line of its own.
  return clientRequest(ORBELUNE_IPC_DMS_DENY_CLIENT, info, nullptr, "denyClient");
}
DMSRet Brannock::removeClient(ClientInfo* info) {
  // Neither the fields nor a failure are logged here.
  return clientRequest(ORBELUNE_IPC_DMS_REMOVE_CLIENT, info, nullptr, nullptr);
}
DMSRet Brannock::allowAllClient() {
  return static_cast<DMSRet>(valueRequest(ORBELUNE_IPC_DMS_ALLOW_ALL_CLIENT, "allowAllClient", 1));
}
DMSRet Brannock::denyAllClient() {
  return static_cast<DMSRet>(valueRequest(ORBELUNE_IPC_DMS_DENY_ALL_CLIENT, "denyAllClient", 1));
}
DMSRet Brannock::removeAllClient() {
  return static_cast<DMSRet>(valueRequest(ORBELUNE_IPC_DMS_REMOVE_ALL_CLIENT, nullptr, 1));
}
DMSRet Brannock::setDefaultAllowed() {
  return static_cast<DMSRet>(valueRequest(ORBELUNE_IPC_DMS_SET_DEFAULT_ALLOWED, "setDefaultAllowed", 1));
}
DMSRet Brannock::setDefaultDenied() {
  return static_cast<DMSRet>(valueRequest(ORBELUNE_IPC_DMS_SET_DEFAULT_DENIED, "setDefaultDenied", 1));
}
// On failure -1, so that it differs from a real count of 0.
int Brannock::getAllowedClientCount() { return valueRequest(ORBELUNE_IPC_DMS_GET_ALLOWED_CLIENT_COUNT, nullptr, -1); }
ScanningState Brannock::getScanningState() {
  logLine("Brannock::getScanningState() ENTRY\n");
  return static_cast<ScanningState>(valueRequest(ORBELUNE_IPC_DMS_GET_SCANNING_STATE, "getScanningState", 3));
}

char16_t* Brannock::getUploadFolder(MediaType type) {
  // The request carries the media type with an empty folder, and the reply brings the folder back
  // in the same record type.
  stDMS_UploadFolder_Set_Get req{type, {}}, rep;
  if (IPC_Send(ORBELUNE_IPC_DMS_GET_UPLOAD_FOLDER, req, rep) != 0) {
    failLine("getUploadFolder");
    return nullptr;
  }
  return mallocCopy(rep.folderPath);
}
DMSRet Brannock::setUploadFolder(MediaType type, const char16_t* folder) {
  if (!folder) return DMS_RET_BAD_ARGUMENT;
  // Same record as in getUploadFolder, here with the folder filled in.
  return commandRequest(ORBELUNE_IPC_DMS_SET_UPLOAD_FOLDER, stDMS_UploadFolder_Set_Get{type, folder},
                        "setUploadFolder");
}

DMSRet Brannock::setPlayed(const char16_t* path) {
  if (!path) return DMS_RET_BAD_ARGUMENT;
  return commandRequest(ORBELUNE_IPC_DMS_SET_PLAYED, stDMS_SetPlayedArg{path}, "setPlayed");
}
DMSRet Brannock::setPreference(const char16_t* path, int preference) {
  if (!path) return DMS_RET_BAD_ARGUMENT;
  return commandRequest(ORBELUNE_IPC_DMS_SET_PREFERENCE, stDMS_SetPreferenceArg{path, preference}, "setPreference");
}
DMSRet Brannock::addTag(const char16_t* path, const char16_t* tag) {
  if (!path || !tag) return DMS_RET_BAD_ARGUMENT;
  return commandRequest(ORBELUNE_IPC_DMS_ADD_TAG, stDMS_AddDelTagArg{path, tag}, "addTag");
}
DMSRet Brannock::delTag(const char16_t* path, const char16_t* tag) {
  if (!path || !tag) return DMS_RET_BAD_ARGUMENT;
  return commandRequest(ORBELUNE_IPC_DMS_DEL_TAG, stDMS_AddDelTagArg{path, tag}, "delTag");
}

// The caller owns the list and each text in it: free() for the texts, delete for the list. Null
// stands for a failed request as well as for no folders.
std::list<char16_t*>* Brannock::getShareFolderList() {
  stDMS_GetSharedFolderList req, rep;
  if (IPC_Send(ORBELUNE_IPC_DMS_GET_SHARE_FOLDER_LIST, req, rep) != 0) {
    failLine("getShareFolderList");
    return nullptr;
  }
  if (rep.folderList.empty()) return nullptr;
  auto* list = new std::list<char16_t*>();
  // Empty names give no copy and are left out, so the list can be shorter than the reply.
  for (const auto& f : rep.folderList)
    if (char16_t* copy = mallocCopy(f)) list->push_back(copy);
  return list;
}

// The count, then pages of 30 until that many arrived, then "done". A page that comes back
// empty ends the paging: the host's list shrank after the count.
std::list<ClientInfo*>* Brannock::getClientList() {
  // A function-local static, so the handle is created once, on the first call, even when several
  // threads arrive together.
  static compat::CrossProcessMutexHandle listMutex = compat::CreateCrossProcessMutex("ClientInfoListMutex");
  // Held from the count to the done message. The page requests are all alike and carry no
  // position, so two callers paging at the same time would mix their sequences.
  compat::LockCrossProcessMutex(listMutex);
  // Never null, unlike getShareFolderList: a failed request gives an empty or partial list. The
  // caller deletes the list and each ClientInfo.
  auto* list = new std::list<ClientInfo*>();
  stDMS_Response countReq, count;
  if (IPC_Send(ORBELUNE_IPC_DMS_GET_CLIENT_COUNT, countReq, count) != 0) {
    failLine("getClientList");
    // The lock has no guard object, so each way out has to release it by hand, as an early return
    // without this would block the next caller.
    compat::UnlockCrossProcessMutex(listMutex);
    return list;
  }
  // With a count of 65 the pages bring 30, 30 and 5 clients; the size goes 30, 60, 65 and the loop
  // ends after three requests.
  while (static_cast<int32_t>(list->size()) < count.value) {
    ClientInfoList req, page;
    // Without the empty test, a count that is never reached would keep this loop asking forever. A
    // failed page also ends it, keeping the clients received so far, and the done message is still
    // sent.
    if (IPC_Send(ORBELUNE_IPC_DMS_GET_CLIENT_LIST, req, page) != 0 || page.empty()) break;
    for (const auto& r : page) {
      auto* c = new ClientInfo();
      fillFrom(*c, r);
      list->push_back(c);
    }
  }
  stDMS_Response doneReq, done;
  // A failure here is only logged, since the list has already been received.
  if (IPC_Send(ORBELUNE_IPC_DMS_GET_CLIENT_LIST_DONE, doneReq, done) != 0)
    logLine("Error in sending ORBELUNE_IPC_DMS_GET_CLIENT_LIST_DONE\n");
  compat::UnlockCrossProcessMutex(listMutex);
  return list;
}

// Only addDMSEventListener registers the application with the host; the others keep the
// listener locally and take effect once that registration is there.
DMSRet Brannock::addACLEventListener(ACLEventListener* l) {
  // The result is ignored: when a listener is already stored it stays, and the caller still gets
  // success. To replace one, remove it first.
  storeListener(aclListener, l);
  return DMS_RET_SUCCESS;
}
DMSRet Brannock::removeACLEventListener(ACLEventListener* l) {
  // Unlike the add, the removal does send a request, so it can fail although the local slot has
  // been cleared.
  return removeListener(aclListener, l, ORBELUNE_IPC_DMS_REMOVE_ACL_EVENT_LISTENER, "removeACLEventListener");
}
DMSRet Brannock::addShareEventListener(ShareEventListener* l) {
  storeListener(shareListener, l);
  return DMS_RET_SUCCESS;
}
DMSRet Brannock::removeShareEventListener(ShareEventListener* l) {
  return removeListener(shareListener, l, ORBELUNE_IPC_DMS_REMOVE_SHARE_EVENT_LISTENER, "removeShareEventListener");
}
DMSRet Brannock::addUploadEventListener(UploadEventListener* l) {
  storeListener(uploadListener, l);
  return DMS_RET_SUCCESS;
}
DMSRet Brannock::removeUploadEventListener(UploadEventListener* l) {
  return removeListener(uploadListener, l, ORBELUNE_IPC_DMS_REMOVE_UPLOAD_EVENT_LISTENER, "removeUploadEventListener");
}
DMSRet Brannock::addMediaDBEventListener(MediaDBEventListener* l) {
  // Returns without contacting the host, like the other adds here, so it succeeds even with no
  // connection.
  storeListener(mediaListener, l);
  return DMS_RET_SUCCESS;
}
DMSRet Brannock::removeMediaDBEventListener(MediaDBEventListener* l) {
  return removeListener(mediaListener, l, ORBELUNE_IPC_DMS_REMOVE_MEDIADB_EVENT_LISTENER, "removeMediaDBEventListener");
}

DMSRet Brannock::rescan(const char16_t* folder) {
  if (!folder) return DMS_RET_BAD_ARGUMENT;
  // Rescans one folder and needs its own record, while the overload without arguments sends just
  // the action with a default one.
  return commandRequest(ORBELUNE_IPC_DMS_RESCAN_FOLDER, stDMS_RescanFolder_Req_Res{folder, 0}, "rescan");
}
DMSRet Brannock::rescan() { return static_cast<DMSRet>(valueRequest(ORBELUNE_IPC_DMS_RESCAN, "rescan", 1)); }
