/*
 * Turns an incoming request into a call on the media server facade and sends the result back under
 * the same action id. onRequest notes the request's id and connection, finds the action in a fixed
 * table and runs its handler; the handler reads a record from the payload if it needs arguments,
 * calls the facade and answers through reply or replyValue. The noted values and the client-list
 * cursors are shared without a lock, which works only while requests and closed-connection notices
 * run on the server's one worker thread.
 */
#include "Dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "Convert.h"
#include "mediaserver/Brannock.h"
#include "vxlipc/Catalogue.h"
#include "vxlipc/Payload.h"

namespace wystemar {

using namespace vxlipc;

// Serialises the record and writes it with the request id noted by onRequest, so it is meant to be
// called only while a request is being handled. False means that the record could not be
// serialised or the core did not write it; the handlers below ignore the result, so a failed reply
// is not tried again.
template <class Record>
bool Dispatcher::reply(int32_t actionId, int32_t appId, const Record& record) {
  auto payload = writeRecord(record);
  if (!payload) return false;
  return core_.write(*payload, actionId, appId, kDataConnection, currentReqId_) == ServerCore::WriteResult::Written;
}

// Wraps a single number, such as a return code, a state or a count, in the common response record.
bool Dispatcher::replyValue(int32_t actionId, int32_t appId, int32_t value) {
  stDMS_Response r;
  r.value = value;
  return reply(actionId, appId, r);
}

namespace {

Brannock& facade() { return *Brannock::getInstance(); }

using Handler = void (*)(Dispatcher&, int32_t action, int32_t app, const std::string& payload);

// Reads the request record; an unreadable one gets no reply (the client's wait runs out).
template <class Record>
bool readRequest(const std::string& payload, Record& record) {
  if (readRecord(payload, record)) return true;
  std::printf("IPC_GetData: request record could not be read\n");
  return false;
}

// Serves all five add-listener actions. The application is entered before the answer goes out, so
// an event raised after the client sees the reply already finds it in the list. Adding it again
// for the next listener type changes nothing, because addApplication skips an id it already holds.
void registerApp(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  d.core().addApplication(app);
  d.replyValue(action, app, 0);
}
// Serves the remove-listener actions. The application stays in the core's list, so events keep
// going to it until the core drops it, for instance when one of its connections ends.
void answerZero(Dispatcher& d, int32_t action, int32_t app, const std::string&) { d.replyValue(action, app, 0); }

// The facade method is a template argument, not a captured value, so each use in the table is a
// plain function that fits the Handler pointer type.
template <DMSRet (Brannock::*Op)()>
void command(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  d.replyValue(action, app, (facade().*Op)());
}

void getState(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  d.replyValue(action, app, facade().getDMSState());
}
void getScanningState(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  d.replyValue(action, app, facade().getScanningState());
}
void getAllowedCount(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  d.replyValue(action, app, facade().getAllowedClientCount());
}
void rescanAll(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  d.replyValue(action, app, facade().rescan());
}

void setFriendlyName(Dispatcher& d, int32_t action, int32_t app, const std::string& payload) {
  stDMS_FriendlyName_Req_Res r;
  if (readRequest(payload, r)) d.replyValue(action, app, facade().setFriendlyName(r.friendlyName.c_str()));
}
// A null name is answered as an empty one. The text is copied into the record and the facade's
// pointer is not freed here, unlike the lists and the scanning folder below.
void getFriendlyName(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  d.reply(action, app, stDMS_FriendlyName_Req_Res{text(facade().getFriendlyName())});
}
void getDeviceUDN(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  d.reply(action, app, stDMS_DeviceUDN_Req_Res{text(facade().getDeviceUDN())});
}
void getDeviceID(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  d.reply(action, app, stDMS_DeviceID_Req_Res{text(facade().getDeviceID())});
}

// A copy of the facade's client list as records; the facade's list is freed here.
std::list<stDMS_ClientInfo> takeClientList() {
  std::list<stDMS_ClientInfo> out;
  std::list<ClientInfo*>* list = facade().getClientList();
  // No list from the facade is treated like an empty one.
  if (!list) return out;
  for (ClientInfo* c : *list) {
    // The record holds its own copies of the texts, so the object can be freed at once.
    out.push_back(toRecord(*c));
    delete c;
  }
  delete list;
  return out;
}

// Counts by taking a whole fresh list and freeing it. The cursors are not touched, so a listing in
// progress on the same connection carries on undisturbed.
void getClientCount(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  d.replyValue(action, app, static_cast<int32_t>(takeClientList().size()));
}

// First request of a listing takes the facade's list; later ones page through the copy.
void getClientListPage(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  auto& cursors = d.cursors();
  auto it = cursors.find(d.connection());
  // Pages come from one snapshot, so clients that appear or vanish between two requests cannot
  // shift the entries still to be sent.
  if (it == cursors.end()) it = cursors.emplace(d.connection(), takeClientList()).first;
  ClientInfoList page;
  auto& rest = it->second;
  // With a page size of 10, for example, 25 clients go out as 10, 10 and 5. With no clients at all
  // the loop is skipped and an empty page is sent.
  while (!rest.empty() && page.size() < static_cast<std::size_t>(kClientListPageSize)) {
    page.push_back(std::move(rest.front()));
    rest.pop_front();
  }
  // Erasing the cursor ends the listing, so the next page request takes a new snapshot. It also
  // destroys the list behind rest, so it has to follow the last use of that reference; the page
  // already owns its records.
  if (rest.empty()) cursors.erase(it);
  d.reply(action, app, page);
}

// Lets a client give up a listing part way, so that its next one starts from a new snapshot. If
// the last page has already removed the cursor, the erase does nothing.
void clientListDone(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  d.cursors().erase(d.connection());
  d.replyValue(action, app, 0);
}

// The ClientInfo rebuilt from the request belongs to this function and is freed on return, so the
// pointer given to the facade is valid only for the length of the call.
template <DMSRet (Brannock::*Op)(ClientInfo*)>
void clientCommand(Dispatcher& d, int32_t action, int32_t app, const std::string& payload) {
  stDMS_ClientInfo r;
  if (!readRequest(payload, r)) return;
  auto info = toClientInfo(r);
  d.replyValue(action, app, (facade().*Op)(info.get()));
}

void setUploadFolder(Dispatcher& d, int32_t action, int32_t app, const std::string& payload) {
  stDMS_UploadFolder_Set_Get r;
  if (readRequest(payload, r)) {
    d.replyValue(action, app, facade().setUploadFolder(static_cast<MediaType>(r.mediaType), r.folderPath.c_str()));
  }
}
void getUploadFolder(Dispatcher& d, int32_t action, int32_t app, const std::string& payload) {
  stDMS_UploadFolder_Set_Get r;
  if (!readRequest(payload, r)) return;
  // The request record is reused as the reply, so the media type goes back to the client next to
  // the folder found for it.
  r.folderPath = text(facade().getUploadFolder(static_cast<MediaType>(r.mediaType)));
  d.reply(action, app, r);
}

template <DMSRet (Brannock::*Op)(const char16_t*)>
void folderCommand(Dispatcher& d, int32_t action, int32_t app, const std::string& payload) {
  stDMS_SharedFolderPathArg r;
  if (readRequest(payload, r)) d.replyValue(action, app, (facade().*Op)(r.folderPath.c_str()));
}

// If the facade returns no list, the client still gets a reply, with an empty list in it.
void getShareFolderList(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  stDMS_GetSharedFolderList r;
  // The facade hands over a new list of malloc'ed texts.
  if (std::list<char16_t*>* list = facade().getShareFolderList()) {
    for (char16_t* folder : *list) {
      // Copy first, then free: the texts come from malloc and need free, while the list itself was
      // made with new and needs delete.
      r.folderList.push_back(text(folder));
      std::free(folder);
    }
    delete list;
  }
  d.reply(action, app, r);
}

// Uses the overload of rescan that takes a path; rescanAll calls the one without arguments.
void rescanFolder(Dispatcher& d, int32_t action, int32_t app, const std::string& payload) {
  stDMS_RescanFolder_Req_Res r;
  if (readRequest(payload, r)) d.replyValue(action, app, facade().rescan(r.folderPath.c_str()));
}
void setPlayed(Dispatcher& d, int32_t action, int32_t app, const std::string& payload) {
  stDMS_SetPlayedArg r;
  if (readRequest(payload, r)) d.replyValue(action, app, facade().setPlayed(r.filepath.c_str()));
}
void setPreference(Dispatcher& d, int32_t action, int32_t app, const std::string& payload) {
  stDMS_SetPreferenceArg r;
  if (readRequest(payload, r)) d.replyValue(action, app, facade().setPreference(r.filepath.c_str(), r.preference));
}
template <DMSRet (Brannock::*Op)(const char16_t*, const char16_t*)>
void tagCommand(Dispatcher& d, int32_t action, int32_t app, const std::string& payload) {
  stDMS_AddDelTagArg r;
  if (readRequest(payload, r)) d.replyValue(action, app, (facade().*Op)(r.filepath.c_str(), r.tag.c_str()));
}
void getScanningFolder(Dispatcher& d, int32_t action, int32_t app, const std::string&) {
  char16_t* folder = facade().getScanningFolder();
  // The text is copied before the array is released. A null folder becomes empty text, and
  // delete[] on null does nothing.
  stDMS_ScanningFolder_Req_Res r{text(folder)};
  delete[] folder;
  d.reply(action, app, r);
}
void changeShareFolder(Dispatcher& d, int32_t action, int32_t app, const std::string& payload) {
  stDMS_changeShareFoldere_Req_Res r;
  if (readRequest(payload, r)) {
    d.replyValue(action, app, facade().changeShareFolder(r.oldFolderPath.c_str(), r.newFolderPath.c_str()));
  }
}

// Built once, on the first request, and only read after that. Several actions may share a handler,
// which is why the action id is passed along to be used in the reply.
const std::unordered_map<int32_t, Handler>& handlers() {
  static const std::unordered_map<int32_t, Handler> table = {
      {ORBELUNE_IPC_DMS_ADD_DMS_EVENT_LISTENER, registerApp},
      {ORBELUNE_IPC_DMS_ADD_ACL_EVENT_LISTENER, registerApp},
      {ORBELUNE_IPC_DMS_ADD_SHARE_EVENT_LISTENER, registerApp},
      {ORBELUNE_IPC_DMS_ADD_UPLOAD_EVENT_LISTENER, registerApp},
      {ORBELUNE_IPC_DMS_ADD_MEDIADB_EVENT_LISTENER, registerApp},
      {ORBELUNE_IPC_DMS_REMOVE_DMS_EVENT_LISTENER, answerZero},
      {ORBELUNE_IPC_DMS_REMOVE_ACL_EVENT_LISTENER, answerZero},
      {ORBELUNE_IPC_DMS_REMOVE_SHARE_EVENT_LISTENER, answerZero},
      {ORBELUNE_IPC_DMS_REMOVE_UPLOAD_EVENT_LISTENER, answerZero},
      {ORBELUNE_IPC_DMS_REMOVE_MEDIADB_EVENT_LISTENER, answerZero},
      {ORBELUNE_IPC_DMS_START, command<&Brannock::start>},
      {ORBELUNE_IPC_DMS_STOP, command<&Brannock::stop>},
      {ORBELUNE_IPC_DMS_GET_DMS_STATE, getState},
      {ORBELUNE_IPC_DMS_SET_FRIENDLY_NAME, setFriendlyName},
      {ORBELUNE_IPC_DMS_GET_FRIENDLY_NAME, getFriendlyName},
      {ORBELUNE_IPC_DMS_GET_DEVICE_UDN, getDeviceUDN},
      {ORBELUNE_IPC_DMS_GET_DEVICE_ID, getDeviceID},
      {ORBELUNE_IPC_DMS_GET_CLIENT_LIST, getClientListPage},
      {ORBELUNE_IPC_DMS_ALLOW_CLIENT, clientCommand<&Brannock::allowClient>},
      {ORBELUNE_IPC_DMS_DENY_CLIENT, clientCommand<&Brannock::denyClient>},
      {ORBELUNE_IPC_DMS_REMOVE_CLIENT, clientCommand<&Brannock::removeClient>},
      {ORBELUNE_IPC_DMS_ALLOW_ALL_CLIENT, command<&Brannock::allowAllClient>},
      {ORBELUNE_IPC_DMS_DENY_ALL_CLIENT, command<&Brannock::denyAllClient>},
      {ORBELUNE_IPC_DMS_REMOVE_ALL_CLIENT, command<&Brannock::removeAllClient>},
      {ORBELUNE_IPC_DMS_GET_CLIENT_COUNT, getClientCount},
      {ORBELUNE_IPC_DMS_GET_CLIENT_LIST_DONE, clientListDone},
      {ORBELUNE_IPC_DMS_GET_ALLOWED_CLIENT_COUNT, getAllowedCount},
      {ORBELUNE_IPC_DMS_SET_DEFAULT_ALLOWED, command<&Brannock::setDefaultAllowed>},
      {ORBELUNE_IPC_DMS_SET_DEFAULT_DENIED, command<&Brannock::setDefaultDenied>},
      {ORBELUNE_IPC_DMS_SET_UPLOAD_FOLDER, setUploadFolder},
      {ORBELUNE_IPC_DMS_GET_UPLOAD_FOLDER, getUploadFolder},
      {ORBELUNE_IPC_DMS_ADD_SHARE_FOLDER, folderCommand<&Brannock::addShareFolder>},
      {ORBELUNE_IPC_DMS_REMOVE_SHARE_FOLDER, folderCommand<&Brannock::removeShareFolder>},
      {ORBELUNE_IPC_DMS_GET_SHARE_FOLDER_LIST, getShareFolderList},
      {ORBELUNE_IPC_DMS_GET_SCANNING_STATE, getScanningState},
      {ORBELUNE_IPC_DMS_RESCAN, rescanAll},
      {ORBELUNE_IPC_DMS_RESCAN_FOLDER, rescanFolder},
      {ORBELUNE_IPC_DMS_SET_PLAYED, setPlayed},
      {ORBELUNE_IPC_DMS_SET_PREFERENCE, setPreference},
      {ORBELUNE_IPC_DMS_ADD_TAG, tagCommand<&Brannock::addTag>},
      {ORBELUNE_IPC_DMS_DEL_TAG, tagCommand<&Brannock::delTag>},
      {ORBELUNE_IPC_DMS_GET_SCANNING_FOLDER, getScanningFolder},
      {ORBELUNE_IPC_DMS_CHANGE_SHARE_FOLDER, changeShareFolder},
  };
  return table;
}

}  // namespace

void Dispatcher::onRequest(const Request& request, const std::string& payload) {
  // Both values must be set before the handler runs: reply sends the id back, and the client-list
  // handlers pick their cursor by the connection. The next request overwrites them, so a handler
  // must not put its answer off until later.
  currentReqId_ = request.reqId;
  currentConnection_ = request.connection;
  const auto& table = handlers();
  auto it = table.find(request.actionId);
  if (it == table.end()) return;  // not in the catalogue: no facade call, no reply
  it->second(*this, request.actionId, request.appId, payload);
}

}  // namespace wystemar
