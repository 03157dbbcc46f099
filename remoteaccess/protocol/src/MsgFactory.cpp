/*
 * Turns the kind, message id and category number of a message header into an empty object of the
 * matching ZRX_Message class, owned by the caller. ZRX_MsgFactory::create first translates the
 * category number to a family through kFamilies, then scans kEntries for the first row that fits
 * family, id and kind, and calls that row's function to build the object. Both tables are constant
 * and nothing is kept between calls. A header that fits no row gives a null pointer, so supporting
 * another message means adding a row, and for a new family also filling its slot in kFamilies.
 */
#include <new>

#include "zrx/Messages.h"

namespace {

// Each T gives a separate function with the same signature, which lets kEntries store them side by
// side as plain pointers. T has to be default constructible and convertible to ZRX_Message.
template <class T>
std::unique_ptr<ZRX_Message> make() {
  // With nothrow, a failed allocation gives a null result instead of std::bad_alloc; an exception
  // thrown by T's own constructor would still pass through.
  return std::unique_ptr<ZRX_Message>(new (std::nothrow) T);
}

constexpr uint16_t kAnyKind = 0;  // the class is made whatever kind the header says

struct Entry {
  // A family constant as found in kFamilies, not the raw category number from the header.
  uint16_t category;
  uint16_t id;
  uint16_t kind;
  // Called only once a row has matched, so the table itself holds no message objects. The caller
  // owns the result.
  std::unique_ptr<ZRX_Message> (*create)();
};

// None of these may be 0, because create() reads a kind of 0 in a row as kAnyKind and that row
// would then match whatever the header says.
constexpr uint16_t R = ZRX_KIND_REQ, S = ZRX_KIND_RES, N = ZRX_KIND_NTY;

// The first fitting row wins, so a kAnyKind row placed above an exact row with the same family and
// id would hide it. Ids are unique only within a family: 3 is a V2 log-in under ZRX_CAT_PR but a
// plain log-in under ZRX_CAT_KVR_PROXY. Take the class from the row, not from the name pattern, as
// some ids map straight to a V2 class, such as the responses of 49 and 50 under ZRX_CAT_PR.
const Entry kEntries[] = {
    {ZRX_CAT_TN, 1, R, make<ZRX_Message_TN_Bind_Req>},
    {ZRX_CAT_TN, 1, S, make<ZRX_Message_TN_Bind_Res>},

    {ZRX_CAT_P2P, 1, N, make<ZRX_Message_P2P_Connect_Notify>},
    {ZRX_CAT_P2P, 2, N, make<ZRX_Message_P2P_Disconnect_Notify>},
    {ZRX_CAT_P2P, 18, R, make<ZRX_Message_P2P_Mux_Data_Req>},
    {ZRX_CAT_P2P, 18, S, make<ZRX_Message_P2P_Mux_Data_Res>},

    {ZRX_CAT_UPCHECK, 1, R, make<ZRX_Message_UPCheck_Req>},
    {ZRX_CAT_UPCHECK, 1, S, make<ZRX_Message_UPCheck_Res>},
    {ZRX_CAT_UPCHECK, 2, R, make<ZRX_Message_UPCheck_Byte_Req>},
    {ZRX_CAT_UPCHECK, 2, S, make<ZRX_Message_UPCheck_Byte_Res>},
    {ZRX_CAT_UPCHECK, 3, R, make<ZRX_Message_UPCheck_TurnCheck_Req>},
    {ZRX_CAT_UPCHECK, 3, S, make<ZRX_Message_UPCheck_TurnCheck_Res>},
    {ZRX_CAT_UPCHECK, 4, R, make<ZRX_Message_UPCheck_TurnCheck_Byte_Req>},
    {ZRX_CAT_UPCHECK, 4, S, make<ZRX_Message_UPCheck_TurnCheck_Byte_Res>},

    {ZRX_CAT_PR, 1, R, make<ZRX_Message_PR_Login_Req>},
    {ZRX_CAT_PR, 1, S, make<ZRX_Message_PR_Login_Res>},
    {ZRX_CAT_PR, 3, R, make<ZRX_Message_PR_Login_V2_Req>},
    {ZRX_CAT_PR, 3, S, make<ZRX_Message_PR_Login_V2_Res>},
    {ZRX_CAT_PR, 4, R, make<ZRX_Message_PR_Login_App_Req>},
    {ZRX_CAT_PR, 4, S, make<ZRX_Message_PR_Login_App_Res>},
    {ZRX_CAT_PR, 5, R, make<ZRX_Message_PR_Logout_App_Req>},
    {ZRX_CAT_PR, 5, S, make<ZRX_Message_PR_Logout_App_Res>},
    {ZRX_CAT_PR, 13, R, make<ZRX_Message_PR_UDP_Connect_Req>},
    {ZRX_CAT_PR, 13, S, make<ZRX_Message_PR_UDP_Connect_Res>},
    {ZRX_CAT_PR, 14, R, make<ZRX_Message_PR_TCP_Back_Connect_Req>},
    {ZRX_CAT_PR, 14, S, make<ZRX_Message_PR_TCP_Back_Connect_Res>},
    {ZRX_CAT_PR, 14, N, make<ZRX_Message_PR_TCP_Back_Connect_Nty>},
    {ZRX_CAT_PR, 16, R, make<ZRX_Message_PR_Turn_Connect_Req>},
    {ZRX_CAT_PR, 16, S, make<ZRX_Message_PR_Turn_Connect_Res>},
    {ZRX_CAT_PR, 16, N, make<ZRX_Message_PR_Turn_Connect_Nty>},
    {ZRX_CAT_PR, 17, kAnyKind, make<ZRX_Message_PR_Relay_Info_Nty>},
    {ZRX_CAT_PR, 18, R, make<ZRX_Message_PR_Add_Group_Req>},
    {ZRX_CAT_PR, 18, S, make<ZRX_Message_PR_Add_Group_Res>},
    {ZRX_CAT_PR, 19, R, make<ZRX_Message_PR_Remove_Group_Req>},
    {ZRX_CAT_PR, 19, S, make<ZRX_Message_PR_Remove_Group_Res>},
    {ZRX_CAT_PR, 30, R, make<ZRX_Message_PR_Update_Peer_Info_V2_Req>},
    {ZRX_CAT_PR, 30, S, make<ZRX_Message_PR_Update_Peer_Info_V2_Res>},
    {ZRX_CAT_PR, 31, R, make<ZRX_Message_PR_Update_Peer_Info_Req>},
    {ZRX_CAT_PR, 31, S, make<ZRX_Message_PR_Update_Peer_Info_Res>},
    {ZRX_CAT_PR, 48, R, make<ZRX_Message_PR_Get_Peer_Info_Req>},
    {ZRX_CAT_PR, 48, S, make<ZRX_Message_PR_Get_Peer_Info_Res>},
    {ZRX_CAT_PR, 49, R, make<ZRX_Message_PR_Get_Group_Peers_Req>},
    {ZRX_CAT_PR, 49, S, make<ZRX_Message_PR_Get_Group_Peers_Res_V2>},
    {ZRX_CAT_PR, 50, R, make<ZRX_Message_PR_Get_Subnet_Peers_Req>},
    {ZRX_CAT_PR, 50, S, make<ZRX_Message_PR_Get_Subnet_Peers_Res_V2>},
    {ZRX_CAT_PR, 51, R, make<ZRX_Message_PR_Send_SMS_Req>},
    {ZRX_CAT_PR, 51, S, make<ZRX_Message_PR_Send_SMS_Res>},
    {ZRX_CAT_PR, 51, N, make<ZRX_Message_PR_Send_SMS_Nty>},
    {ZRX_CAT_PR, 64, kAnyKind, make<ZRX_Message_PR_Status_Nty_V2>},
    {ZRX_CAT_PR, 65, kAnyKind, make<ZRX_Message_PR_Terminate_Nty>},
    {ZRX_CAT_PR, 246, kAnyKind, make<ZRX_Message_INFO_Connection_Nty>},
    {ZRX_CAT_PR, 247, kAnyKind, make<ZRX_Message_INFO_Connection_Nty_V2>},
    {ZRX_CAT_PR, 252, R, make<ZRX_Message_PR_LineCheck_Req>},
    {ZRX_CAT_PR, 252, S, make<ZRX_Message_PR_LineCheck_Res>},
    {ZRX_CAT_PR, 252, N, make<ZRX_Message_PR_LineCheck_Nty>},
    {ZRX_CAT_PR, 255, kAnyKind, make<ZRX_Message_PR_Res>},

    {ZRX_CAT_KVR_PROXY, 1, R, make<ZRX_Message_KVR_PROXY_Version_Req>},
    {ZRX_CAT_KVR_PROXY, 1, S, make<ZRX_Message_KVR_PROXY_Version_Res>},
    {ZRX_CAT_KVR_PROXY, 2, R, make<ZRX_Message_KVR_PROXY_Logout_Req>},
    {ZRX_CAT_KVR_PROXY, 2, S, make<ZRX_Message_KVR_PROXY_Logout_Res>},
    {ZRX_CAT_KVR_PROXY, 3, R, make<ZRX_Message_KVR_PROXY_Login_Req>},
    {ZRX_CAT_KVR_PROXY, 3, S, make<ZRX_Message_KVR_PROXY_Login_Res>},
    {ZRX_CAT_KVR_PROXY, 4, R, make<ZRX_Message_KVR_PROXY_Add_Group_Req>},
    {ZRX_CAT_KVR_PROXY, 4, S, make<ZRX_Message_KVR_PROXY_Add_Group_Res>},
    {ZRX_CAT_KVR_PROXY, 5, R, make<ZRX_Message_KVR_PROXY_Remove_Group_Req>},
    {ZRX_CAT_KVR_PROXY, 5, S, make<ZRX_Message_KVR_PROXY_Remove_Group_Res>},
    {ZRX_CAT_KVR_PROXY, 6, R, make<ZRX_Message_KVR_PROXY_Update_Info_Req>},
    {ZRX_CAT_KVR_PROXY, 6, S, make<ZRX_Message_KVR_PROXY_Update_Info_Res>},
    {ZRX_CAT_KVR_PROXY, 7, R, make<ZRX_Message_KVR_PROXY_Add_Group_Req_V2>},
    {ZRX_CAT_KVR_PROXY, 7, S, make<ZRX_Message_KVR_PROXY_Add_Group_Res_V2>},
    {ZRX_CAT_KVR_PROXY, 48, R, make<ZRX_Message_KVR_PROXY_Get_Peer_Info_Req>},
    {ZRX_CAT_KVR_PROXY, 48, S, make<ZRX_Message_KVR_PROXY_Get_Peer_Info_Res>},
    {ZRX_CAT_KVR_PROXY, 49, R, make<ZRX_Message_KVR_PROXY_Get_Group_Peers_Req>},
    {ZRX_CAT_KVR_PROXY, 49, S, make<ZRX_Message_KVR_PROXY_Get_Group_Peers_Res>},
    {ZRX_CAT_KVR_PROXY, 50, R, make<ZRX_Message_KVR_PROXY_Get_Subnet_Peers_Req>},
    {ZRX_CAT_KVR_PROXY, 50, S, make<ZRX_Message_KVR_PROXY_Get_Subnet_Peers_Res>},
    {ZRX_CAT_KVR_PROXY, 51, R, make<ZRX_Message_KVR_PROXY_Send_SMS_Req>},
    {ZRX_CAT_KVR_PROXY, 51, S, make<ZRX_Message_KVR_PROXY_Send_SMS_Res>},
    {ZRX_CAT_KVR_PROXY, 51, N, make<ZRX_Message_KVR_PROXY_Send_SMS_Nty>},
    {ZRX_CAT_KVR_PROXY, 64, N, make<ZRX_Message_KVR_PROXY_Status_Nty>},
    {ZRX_CAT_KVR_PROXY, 65, N, make<ZRX_Message_KVR_PROXY_Terminate_Nty>},
    {ZRX_CAT_KVR_PROXY, 66, N, make<ZRX_Message_KVR_PROXY_Presence_Nty>},
    {ZRX_CAT_KVR_PROXY, 82, R, make<ZRX_Message_KVR_PROXY_BTCP_Req>},
    {ZRX_CAT_KVR_PROXY, 82, S, make<ZRX_Message_KVR_PROXY_BTCP_Res>},
    {ZRX_CAT_KVR_PROXY, 82, N, make<ZRX_Message_KVR_PROXY_BTCP_Nty>},
    {ZRX_CAT_KVR_PROXY, 83, R, make<ZRX_Message_KVR_PROXY_UDP_Req>},
    {ZRX_CAT_KVR_PROXY, 83, S, make<ZRX_Message_KVR_PROXY_UDP_Res>},
    {ZRX_CAT_KVR_PROXY, 84, R, make<ZRX_Message_KVR_PROXY_TURN_Req>},
    {ZRX_CAT_KVR_PROXY, 84, S, make<ZRX_Message_KVR_PROXY_TURN_Res>},
    {ZRX_CAT_KVR_PROXY, 84, N, make<ZRX_Message_KVR_PROXY_TURN_Nty>},
    {ZRX_CAT_KVR_PROXY, 96, N, make<ZRX_Message_KVR_PROXY_Change_Network_Nty>},
    {ZRX_CAT_KVR_PROXY, 112, N, make<ZRX_Message_KVR_PROXY_Info_Connection_Nty>},
    {ZRX_CAT_KVR_PROXY, 252, N, make<ZRX_Message_KVR_PROXY_LineCheck_Nty>},
};

// Category number (code - 115) to family; 0 where no family exists.
constexpr uint16_t kFamilies[30] = {
    ZRX_CAT_TN, 0, 0, 0, 0, ZRX_CAT_PR, ZRX_CAT_KVR_PROXY, 0, 0, 0, 0, 0, 0, 0, ZRX_CAT_UPCHECK, 0, 0, 0, 0, 0, 0, 0, 0,
    0,          0, 0, 0, 0, 0,          ZRX_CAT_P2P,
};

}  // namespace

// All three parameters are uint16_t, so swapped arguments compile without complaint; the order is
// kind, id, category number. A null result stands for an unknown category, id or kind and equally
// for a failed allocation, and the caller can't tell these apart.
std::unique_ptr<ZRX_Message> ZRX_MsgFactory::create(uint16_t kind, uint16_t msg_id, uint16_t category_number) {
  // The range test must come first, since it guards the array index. Number 5 gives ZRX_CAT_PR and
  // 29 gives ZRX_CAT_P2P, while 7 hits an empty slot and 30 lies past the end, so both return
  // null.
  if (category_number >= 30 || kFamilies[category_number] == 0) return nullptr;
  const uint16_t family = kFamilies[category_number];
  for (const Entry& e : kEntries) {
    // For example, create(R, 3, 5) resolves to ZRX_CAT_PR and builds ZRX_Message_PR_Login_V2_Req.
    // With id 64 and number 5 the kind is ignored, yet the same id with number 6 matches only kind
    // N.
    if (e.category == family && e.id == msg_id && (e.kind == kAnyKind || e.kind == kind)) return e.create();
  }
  // Reached when the family exists but has no such id, like id 2 under ZRX_CAT_PR, or has the id
  // only with other kinds.
  return nullptr;
}
