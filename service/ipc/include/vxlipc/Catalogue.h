/*
 * Gives both ends of the IPC channel one set of numbers for a frame's action field, so client and
 * host must be built with the same values. Requests run from 3501 to 3542 plus 4021, and events
 * fill 4001 to 4020. The frame header writes them in hexadecimal, so 3513 appears on the wire as
 * db9.
 */
#pragma once
// Action and event ids of the local IPC channel, shared by the host and the client library.
#include <cstdint>

namespace vxlipc {

// Sent as the opening frame of a connection, with an empty payload; the header's application field
// carries the process id and its request field the connection kind.
constexpr int32_t ORBELUNE_IPC_HELLO = 501;

// Each add id has its remove id five higher, in the same order of sources: 3501 pairs with 3506,
// 3505 with 3510.
constexpr int32_t ORBELUNE_IPC_DMS_ADD_DMS_EVENT_LISTENER = 3501;
constexpr int32_t ORBELUNE_IPC_DMS_ADD_ACL_EVENT_LISTENER = 3502;
constexpr int32_t ORBELUNE_IPC_DMS_ADD_SHARE_EVENT_LISTENER = 3503;
constexpr int32_t ORBELUNE_IPC_DMS_ADD_UPLOAD_EVENT_LISTENER = 3504;
constexpr int32_t ORBELUNE_IPC_DMS_ADD_MEDIADB_EVENT_LISTENER = 3505;
constexpr int32_t ORBELUNE_IPC_DMS_REMOVE_DMS_EVENT_LISTENER = 3506;
constexpr int32_t ORBELUNE_IPC_DMS_REMOVE_ACL_EVENT_LISTENER = 3507;
constexpr int32_t ORBELUNE_IPC_DMS_REMOVE_SHARE_EVENT_LISTENER = 3508;
constexpr int32_t ORBELUNE_IPC_DMS_REMOVE_UPLOAD_EVENT_LISTENER = 3509;
constexpr int32_t ORBELUNE_IPC_DMS_REMOVE_MEDIADB_EVENT_LISTENER = 3510;
constexpr int32_t ORBELUNE_IPC_DMS_START = 3511;
constexpr int32_t ORBELUNE_IPC_DMS_STOP = 3512;
constexpr int32_t ORBELUNE_IPC_DMS_GET_DMS_STATE = 3513;
constexpr int32_t ORBELUNE_IPC_DMS_SET_FRIENDLY_NAME = 3514;
constexpr int32_t ORBELUNE_IPC_DMS_GET_FRIENDLY_NAME = 3515;
constexpr int32_t ORBELUNE_IPC_DMS_GET_DEVICE_UDN = 3516;
constexpr int32_t ORBELUNE_IPC_DMS_GET_DEVICE_ID = 3517;
constexpr int32_t ORBELUNE_IPC_DMS_GET_CLIENT_LIST = 3518;
constexpr int32_t ORBELUNE_IPC_DMS_ALLOW_CLIENT = 3519;
constexpr int32_t ORBELUNE_IPC_DMS_DENY_CLIENT = 3520;
constexpr int32_t ORBELUNE_IPC_DMS_REMOVE_CLIENT = 3521;
constexpr int32_t ORBELUNE_IPC_DMS_ALLOW_ALL_CLIENT = 3522;
constexpr int32_t ORBELUNE_IPC_DMS_DENY_ALL_CLIENT = 3523;
constexpr int32_t ORBELUNE_IPC_DMS_REMOVE_ALL_CLIENT = 3524;
constexpr int32_t ORBELUNE_IPC_DMS_GET_CLIENT_COUNT = 3525;
// Drops the page state the host keeps for the asking connection; other connections' listings stay.
// With 40 entries held, one list request leaves 10, and this id or the connection's end discards
// them.
constexpr int32_t ORBELUNE_IPC_DMS_GET_CLIENT_LIST_DONE = 3526;
constexpr int32_t ORBELUNE_IPC_DMS_GET_ALLOWED_CLIENT_COUNT = 3527;
constexpr int32_t ORBELUNE_IPC_DMS_SET_DEFAULT_ALLOWED = 3528;
constexpr int32_t ORBELUNE_IPC_DMS_SET_DEFAULT_DENIED = 3529;
constexpr int32_t ORBELUNE_IPC_DMS_SET_UPLOAD_FOLDER = 3530;
constexpr int32_t ORBELUNE_IPC_DMS_GET_UPLOAD_FOLDER = 3531;
constexpr int32_t ORBELUNE_IPC_DMS_ADD_SHARE_FOLDER = 3532;
constexpr int32_t ORBELUNE_IPC_DMS_REMOVE_SHARE_FOLDER = 3533;
constexpr int32_t ORBELUNE_IPC_DMS_GET_SHARE_FOLDER_LIST = 3534;
constexpr int32_t ORBELUNE_IPC_DMS_GET_SCANNING_STATE = 3535;
constexpr int32_t ORBELUNE_IPC_DMS_RESCAN = 3536;
constexpr int32_t ORBELUNE_IPC_DMS_RESCAN_FOLDER = 3537;
constexpr int32_t ORBELUNE_IPC_DMS_SET_PLAYED = 3538;
constexpr int32_t ORBELUNE_IPC_DMS_SET_PREFERENCE = 3539;
constexpr int32_t ORBELUNE_IPC_DMS_ADD_TAG = 3540;
constexpr int32_t ORBELUNE_IPC_DMS_DEL_TAG = 3541;
constexpr int32_t ORBELUNE_IPC_DMS_GET_SCANNING_FOLDER = 3542;
// Sits just past the last event, so the event range cannot grow upwards without colliding with
// this request.
constexpr int32_t ORBELUNE_IPC_DMS_CHANGE_SHARE_FOLDER = 4021;

// Events: the facade's event type plus 4001.
constexpr int32_t ORBELUNE_IPC_DMS_EVT_FIRST = 4001;
// Inclusive: 4020 - 4001 + 1 gives the 20 entries of kEventNames, so both must change together.
constexpr int32_t ORBELUNE_IPC_DMS_EVT_LAST = 4020;

// Named-event prefixes of the events, indexed by id - 4001.
extern const char* const kEventNames[20];

// Entries per page of the client list.
constexpr int kClientListPageSize = 30;

// Connection kinds carried by the hello.
constexpr int32_t kEventConnection = 0;
constexpr int32_t kDataConnection = 1;

// Tests both ends, so an id that passes gives an index from 0 to 19 into kEventNames; 4021 fails,
// as its index of 20 would be past the end.
constexpr bool isEvent(int32_t id) { return id >= ORBELUNE_IPC_DMS_EVT_FIRST && id <= ORBELUNE_IPC_DMS_EVT_LAST; }

}  // namespace vxlipc
