// Every factory entry creates its class; every class round-trips field by field through
// plain and enciphered frames, and its body size is the bytes it writes.
#include <gtest/gtest.h>

#include <typeinfo>

#include "TestSupport.h"

using namespace zrxtest;

namespace {

// Each test runs under a fresh random key. The key lives in ZRX_Crypto, not in a message or an
// archive, so it has to be set before the first enciphered frame is written, and both ends of a
// round trip share it.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { ZRX_Crypto::configure(random_key()); }
};

// Fills a message, turns it into a frame, decodes that frame and compares the result with what was
// sent. It returns void because the fatal ASSERT macros leave the function with a bare return.
template <class T>
void round_trip(bool encipher) {
  T sent;
  Filler f;
  sent.fields(f);
  std::vector<uint8_t> frame;
  // An id of 0 marks the generic response. Its frame is put together by hand, because the id has
  // to be changed between writing the message part and enciphering it.
  if (sent.msg_id() != 0) {
    frame = frame_of(sent, encipher);
  } else {
    // The generic response is written with id 0 and received as id 255.
    std::vector<uint8_t> part(sent.body_size() + 20);
    // The message part is a 20-byte header followed by the body, hence body_size() + 20 for the
    // buffer.
    ZRX_Archive_Msg w;
    ASSERT_GT(w.write_message(part.data(), uint32_t(part.size()), sent), 0);
    // Bytes 10 and 11 hold the id, high byte first, so 0 and 255 make id 255. The patch has to
    // come before encrypt(): afterwards these positions hold ciphertext.
    part[10] = 0;
    part[11] = 255;
    // Room for the two 4-byte lengths; they are filled in at the end, once the size of the message
    // part as it travels is known.
    frame.assign(8, 0);
    // For a plain frame this stays the size of the part. When enciphering, encrypt() replaces it
    // with the ciphertext length, which is larger.
    uint32_t l1 = uint32_t(part.size());
    if (encipher) {
      frame.resize(8 + ZRX_Crypto::cipher_size(l1));
      ASSERT_EQ(ZRX_Crypto::encrypt(frame.data() + 8, l1, part.data(), uint32_t(part.size())), 0);
    } else {
      frame.insert(frame.end(), part.begin(), part.end());
    }
    // The first length counts what follows it: the second length field and the message part. A
    // plain part of 52 bytes gives 56 here, 52 in the next field and a frame of 60 bytes.
    // Enciphered, 52 bytes become 80, so the lengths are 84 and 80 and the frame has 88 bytes.
    frame[0] = uint8_t((l1 + 4) >> 24), frame[1] = uint8_t((l1 + 4) >> 16), frame[2] = uint8_t((l1 + 4) >> 8),
    frame[3] = uint8_t(l1 + 4);
    frame[4] = uint8_t(l1 >> 24), frame[5] = uint8_t(l1 >> 16), frame[6] = uint8_t(l1 >> 8), frame[7] = uint8_t(l1);
  }
  ASSERT_FALSE(frame.empty()) << typeid(T).name();

  ZRX_Archive_Msg ar;
  std::unique_ptr<ZRX_Message> got;
  // Under the refuse policy an enciphered frame has to be recognised as such to get through. The
  // return value is the plain size of header and body, so the same number is expected whether or
  // not the frame was enciphered.
  int rc = ar.decode_frame(frame.data(), static_cast<uint32_t>(frame.size()), got,
                           encipher ? ZRX_Plain_Policy::refuse : ZRX_Plain_Policy::accept_all);
  ASSERT_EQ(rc, int(sent.body_size() + 20)) << typeid(T).name();
  auto* back = dynamic_cast<T*>(got.get());
  ASSERT_NE(back, nullptr) << typeid(T).name();
  // dynamic_cast also accepts a class derived from T; comparing the type ids demands exactly T.
  EXPECT_EQ(typeid(*back), typeid(T));
  EXPECT_EQ(describe(*back), describe(sent)) << typeid(T).name();
  EXPECT_EQ(back->msg_id(), sent.msg_id());
  EXPECT_EQ(back->kind(), sent.kind());
  EXPECT_EQ(back->category(), sent.category());
  EXPECT_EQ(back->msg_version(), 1);
}

// Checks that body_size() agrees with what the writer puts out. The buffer has exactly the
// announced size, and the writer must report having used that many bytes, so an announcement that
// is too large fails as well.
template <class T>
void body_size_is_bytes_written() {
  T m;
  Filler f;
  m.fields(f);
  std::vector<uint8_t> buf(m.body_size() + 20);
  ZRX_Archive_Msg ar;
  ASSERT_EQ(ar.write_message(buf.data(), static_cast<uint32_t>(buf.size()), m), int(buf.size()));
  // Counts the elements a second time by walking the fields without the archive, so the archive's
  // own count is checked against an independent one.
  Counter c;
  m.fields(c);
  EXPECT_EQ(ar.element_count(), c.n);
  // The header records what was written.
  EXPECT_EQ(buf[12] << 24 | buf[13] << 16 | buf[14] << 8 | buf[15], int(buf.size()));
  // Bytes 16 to 19 of the header carry the element count, high byte first, right behind the total
  // size in bytes 12 to 15.
  EXPECT_EQ(uint32_t(buf[16] << 24 | buf[17] << 16 | buf[18] << 8 | buf[19]), c.n);
}

// One row of the table below: the key under which the factory should know a class, and the means
// to test that class without naming its type in the loop.
struct Entry {
  uint16_t category;
  uint16_t id;
  uint16_t kind;  // 0: made for any kind
  const std::type_info* type;
  // Points to the check_class instance for this row, which lets a plain array hold tests for
  // unrelated classes.
  void (*check)();
  const char* name;
};

// A fatal assertion only leaves the helper it stands in, so a failed plain round trip does not
// keep the enciphered one or the size check from running.
template <class T>
void check_class() {
  round_trip<T>(false);
  round_trip<T>(true);
  body_size_is_bytes_written<T>();
}

// Builds a row from one mention of the class, so that the type id, the check and the printed name
// cannot drift apart.
#define E(cat, id, kind, T) \
  { cat, id, kind, &typeid(T), &check_class<T>, #T }

// The category here is the one a message reports; the factory takes it less 115, so 120 is asked
// for as 5 and 144 as 29. The factory test also demands that nothing outside this table is
// created, so a class added to the factory needs a row here.
const Entry kCatalogue[] = {
    E(115, 1, 1, ZRX_Message_TN_Bind_Req),
    E(115, 1, 2, ZRX_Message_TN_Bind_Res),
    E(144, 1, 3, ZRX_Message_P2P_Connect_Notify),
    E(144, 2, 3, ZRX_Message_P2P_Disconnect_Notify),
    E(144, 18, 1, ZRX_Message_P2P_Mux_Data_Req),
    E(144, 18, 2, ZRX_Message_P2P_Mux_Data_Res),
    E(129, 1, 1, ZRX_Message_UPCheck_Req),
    E(129, 1, 2, ZRX_Message_UPCheck_Res),
    E(129, 2, 1, ZRX_Message_UPCheck_Byte_Req),
    E(129, 2, 2, ZRX_Message_UPCheck_Byte_Res),
    E(129, 3, 1, ZRX_Message_UPCheck_TurnCheck_Req),
    E(129, 3, 2, ZRX_Message_UPCheck_TurnCheck_Res),
    E(129, 4, 1, ZRX_Message_UPCheck_TurnCheck_Byte_Req),
    E(129, 4, 2, ZRX_Message_UPCheck_TurnCheck_Byte_Res),
    E(120, 1, 1, ZRX_Message_PR_Login_Req),
    E(120, 1, 2, ZRX_Message_PR_Login_Res),
    E(120, 3, 1, ZRX_Message_PR_Login_V2_Req),
    E(120, 3, 2, ZRX_Message_PR_Login_V2_Res),
    E(120, 4, 1, ZRX_Message_PR_Login_App_Req),
    E(120, 4, 2, ZRX_Message_PR_Login_App_Res),
    E(120, 5, 1, ZRX_Message_PR_Logout_App_Req),
    E(120, 5, 2, ZRX_Message_PR_Logout_App_Res),
    E(120, 13, 1, ZRX_Message_PR_UDP_Connect_Req),
    E(120, 13, 2, ZRX_Message_PR_UDP_Connect_Res),
    E(120, 14, 1, ZRX_Message_PR_TCP_Back_Connect_Req),
    E(120, 14, 2, ZRX_Message_PR_TCP_Back_Connect_Res),
    E(120, 14, 3, ZRX_Message_PR_TCP_Back_Connect_Nty),
    E(120, 16, 1, ZRX_Message_PR_Turn_Connect_Req),
    E(120, 16, 2, ZRX_Message_PR_Turn_Connect_Res),
    E(120, 16, 3, ZRX_Message_PR_Turn_Connect_Nty),
    E(120, 17, 0, ZRX_Message_PR_Relay_Info_Nty),
    E(120, 18, 1, ZRX_Message_PR_Add_Group_Req),
    E(120, 18, 2, ZRX_Message_PR_Add_Group_Res),
    E(120, 19, 1, ZRX_Message_PR_Remove_Group_Req),
    E(120, 19, 2, ZRX_Message_PR_Remove_Group_Res),
    E(120, 30, 1, ZRX_Message_PR_Update_Peer_Info_V2_Req),
    E(120, 30, 2, ZRX_Message_PR_Update_Peer_Info_V2_Res),
    E(120, 31, 1, ZRX_Message_PR_Update_Peer_Info_Req),
    E(120, 31, 2, ZRX_Message_PR_Update_Peer_Info_Res),
    E(120, 48, 1, ZRX_Message_PR_Get_Peer_Info_Req),
    E(120, 48, 2, ZRX_Message_PR_Get_Peer_Info_Res),
    E(120, 49, 1, ZRX_Message_PR_Get_Group_Peers_Req),
    E(120, 49, 2, ZRX_Message_PR_Get_Group_Peers_Res_V2),
    E(120, 50, 1, ZRX_Message_PR_Get_Subnet_Peers_Req),
    E(120, 50, 2, ZRX_Message_PR_Get_Subnet_Peers_Res_V2),
    E(120, 51, 1, ZRX_Message_PR_Send_SMS_Req),
    E(120, 51, 2, ZRX_Message_PR_Send_SMS_Res),
    E(120, 51, 3, ZRX_Message_PR_Send_SMS_Nty),
    E(120, 64, 0, ZRX_Message_PR_Status_Nty_V2),
    E(120, 65, 0, ZRX_Message_PR_Terminate_Nty),
    E(120, 246, 0, ZRX_Message_INFO_Connection_Nty),
    E(120, 247, 0, ZRX_Message_INFO_Connection_Nty_V2),
    E(120, 252, 1, ZRX_Message_PR_LineCheck_Req),
    E(120, 252, 2, ZRX_Message_PR_LineCheck_Res),
    E(120, 252, 3, ZRX_Message_PR_LineCheck_Nty),
    E(120, 255, 0, ZRX_Message_PR_Res),
    E(121, 1, 1, ZRX_Message_KVR_PROXY_Version_Req),
    E(121, 1, 2, ZRX_Message_KVR_PROXY_Version_Res),
    E(121, 2, 1, ZRX_Message_KVR_PROXY_Logout_Req),
    E(121, 2, 2, ZRX_Message_KVR_PROXY_Logout_Res),
    E(121, 3, 1, ZRX_Message_KVR_PROXY_Login_Req),
    E(121, 3, 2, ZRX_Message_KVR_PROXY_Login_Res),
    E(121, 4, 1, ZRX_Message_KVR_PROXY_Add_Group_Req),
    E(121, 4, 2, ZRX_Message_KVR_PROXY_Add_Group_Res),
    E(121, 5, 1, ZRX_Message_KVR_PROXY_Remove_Group_Req),
    E(121, 5, 2, ZRX_Message_KVR_PROXY_Remove_Group_Res),
    E(121, 6, 1, ZRX_Message_KVR_PROXY_Update_Info_Req),
    E(121, 6, 2, ZRX_Message_KVR_PROXY_Update_Info_Res),
    E(121, 7, 1, ZRX_Message_KVR_PROXY_Add_Group_Req_V2),
    E(121, 7, 2, ZRX_Message_KVR_PROXY_Add_Group_Res_V2),
    E(121, 48, 1, ZRX_Message_KVR_PROXY_Get_Peer_Info_Req),
    E(121, 48, 2, ZRX_Message_KVR_PROXY_Get_Peer_Info_Res),
    E(121, 49, 1, ZRX_Message_KVR_PROXY_Get_Group_Peers_Req),
    E(121, 49, 2, ZRX_Message_KVR_PROXY_Get_Group_Peers_Res),
    E(121, 50, 1, ZRX_Message_KVR_PROXY_Get_Subnet_Peers_Req),
    E(121, 50, 2, ZRX_Message_KVR_PROXY_Get_Subnet_Peers_Res),
    E(121, 51, 1, ZRX_Message_KVR_PROXY_Send_SMS_Req),
    E(121, 51, 2, ZRX_Message_KVR_PROXY_Send_SMS_Res),
    E(121, 51, 3, ZRX_Message_KVR_PROXY_Send_SMS_Nty),
    E(121, 64, 3, ZRX_Message_KVR_PROXY_Status_Nty),
    E(121, 65, 3, ZRX_Message_KVR_PROXY_Terminate_Nty),
    E(121, 66, 3, ZRX_Message_KVR_PROXY_Presence_Nty),
    E(121, 82, 1, ZRX_Message_KVR_PROXY_BTCP_Req),
    E(121, 82, 2, ZRX_Message_KVR_PROXY_BTCP_Res),
    E(121, 82, 3, ZRX_Message_KVR_PROXY_BTCP_Nty),
    E(121, 83, 1, ZRX_Message_KVR_PROXY_UDP_Req),
    E(121, 83, 2, ZRX_Message_KVR_PROXY_UDP_Res),
    E(121, 84, 1, ZRX_Message_KVR_PROXY_TURN_Req),
    E(121, 84, 2, ZRX_Message_KVR_PROXY_TURN_Res),
    E(121, 84, 3, ZRX_Message_KVR_PROXY_TURN_Nty),
    E(121, 96, 3, ZRX_Message_KVR_PROXY_Change_Network_Nty),
    E(121, 112, 3, ZRX_Message_KVR_PROXY_Info_Connection_Nty),
    E(121, 252, 3, ZRX_Message_KVR_PROXY_LineCheck_Nty),
};

}  // namespace

// Asks the factory for 30 categories, 5 kinds and 256 ids, which is 38,400 combinations. Category
// numbers 0 to 29 stand for 115 to 144, the span of the table, and kinds 0 and 4 lie outside the
// kinds 1 to 3 that its specific rows use.
TEST_F(MessagesTest, FactoryMakesEveryCatalogueClassAndNothingElse) {
  for (uint16_t num = 0; num < 30; ++num) {
    for (uint16_t kind = 0; kind <= 4; ++kind) {
      for (uint32_t id = 0; id < 256; ++id) {
        const Entry* want = nullptr;
        // A row of kind 0 matches whichever kind is asked for, so id 255 of category 120 is
        // expected for kinds 0 to 4 alike.
        for (const Entry& e : kCatalogue)
          if (e.category == num + 115 && e.id == id && (e.kind == 0 || e.kind == kind)) want = &e;
        auto m = ZRX_MsgFactory::create(kind, static_cast<uint16_t>(id), num);
        if (!want) {
          EXPECT_EQ(m, nullptr) << "kind " << kind << " id " << id << " cat " << num;
          continue;
        }
        ASSERT_NE(m, nullptr) << want->name << " kind " << kind;
        // typeid applied to a reference to a polymorphic class yields the class of the object
        // itself, not ZRX_Message.
        const ZRX_Message& made = *m;
        EXPECT_EQ(typeid(made), *want->type) << want->name;
        // Rows of kind 0 are left out here because their objects keep a kind of their own whatever
        // was asked for, and the generic response also reports id 0 where its row says 255.
        if (want->kind) {
          EXPECT_EQ(m->kind(), want->kind) << want->name;
          EXPECT_EQ(m->msg_id(), want->id) << want->name;
        }
        EXPECT_EQ(m->category(), want->category) << want->name;
      }
    }
  }
}

TEST_F(MessagesTest, FactoryEdgeCases) {
  EXPECT_TRUE(dynamic_cast<ZRX_Message_TN_Bind_Req*>(ZRX_MsgFactory::create(1, 1, 0).get()));
  // The first category has a request and a response under id 1 but no notify, so a known id with
  // the wrong kind yields null.
  EXPECT_EQ(ZRX_MsgFactory::create(3, 1, 0), nullptr);
  EXPECT_TRUE(dynamic_cast<ZRX_Message_PR_Status_Nty_V2*>(ZRX_MsgFactory::create(1, 64, 5).get()));
  // The same id 64 that category 120 makes for a request is refused in category 121, where its row
  // asks for kind 3.
  EXPECT_EQ(ZRX_MsgFactory::create(1, 64, 6), nullptr);
  EXPECT_TRUE(dynamic_cast<ZRX_Message_KVR_PROXY_Status_Nty*>(ZRX_MsgFactory::create(3, 64, 6).get()));
  EXPECT_EQ(ZRX_MsgFactory::create(2, 2, 29), nullptr);
  // The generic response keeps id 0 and kind 2.
  auto generic = ZRX_MsgFactory::create(1, 255, 5);
  EXPECT_EQ(generic->msg_id(), 0);
  EXPECT_EQ(generic->kind(), 2);
  // Notifies made for any kind still send kind 3.
  EXPECT_EQ(ZRX_MsgFactory::create(1, 17, 5)->kind(), 3);
}

// Runs the whole table four times. Since each check makes a plain and an enciphered round trip,
// every class goes through eight of them.
TEST_F(MessagesTest, EveryClassRoundTripsPlainAndEnciphered) {
  for (int pass = 0; pass < 4; ++pass) {
    for (const Entry& e : kCatalogue) {
      // Adds the class name to failures reported from inside the templates, where the line number
      // alone is the same for every class.
      SCOPED_TRACE(e.name);
      e.check();
    }
  }
}

// Body sizes of empty messages, worked out by hand from the element tables.
TEST_F(MessagesTest, FixedBodySizes) {
  // The messages are default-made, so their strings and lists add no content to the sizes. A sum
  // such as 36 + 231 stands for 36 bytes of the message's own plus one peer record, whose size of
  // 231 is checked in the first row; a change to the record shows up in each of these rows.
  struct Case {
    const char* name;
    uint32_t got, want;
  } cases[] = {
      {"record", ZRX_Source_Peer_Info_V2().body_size(), 231},
      {"TN bind req", ZRX_Message_TN_Bind_Req().body_size(), 52},
      {"TN bind res", ZRX_Message_TN_Bind_Res().body_size(), 40},
      {"P2P connect", ZRX_Message_P2P_Connect_Notify().body_size(), 36 + 231},
      {"P2P data", ZRX_Message_P2P_Mux_Data_Req().body_size(), 8},
      {"P2P data res", ZRX_Message_P2P_Mux_Data_Res().body_size(), 28},
      {"turncheck req", ZRX_Message_UPCheck_TurnCheck_Req().body_size(), 28},
      {"turncheck res", ZRX_Message_UPCheck_TurnCheck_Res().body_size(), 30},
      {"turncheck byte req", ZRX_Message_UPCheck_TurnCheck_Byte_Req().body_size(), 16},
      {"turncheck byte res", ZRX_Message_UPCheck_TurnCheck_Byte_Res().body_size(), 30},
      {"upcheck res", ZRX_Message_UPCheck_Res().body_size(), 12},
      {"PR res", ZRX_Message_PR_Res().body_size(), 32},
      {"PR add group", ZRX_Message_PR_Add_Group_Req().body_size(), 78},
      {"PR back connect", ZRX_Message_PR_TCP_Back_Connect_Req().body_size(), 90},
      {"PR turn nty", ZRX_Message_PR_Turn_Connect_Nty().body_size(), 115},
      {"INFO V2", ZRX_Message_INFO_Connection_Nty_V2().body_size(), 125},
      {"PR list", ZRX_Message_PR_Get_Group_Peers_Res_V2().body_size(), 44},
      {"KVR req base", ZRX_Message_KVR_PROXY_Logout_Req().body_size(), 36},
      {"KVR version req", ZRX_Message_KVR_PROXY_Version_Req().body_size(), 44},
      {"KVR peer info req", ZRX_Message_KVR_PROXY_Get_Peer_Info_Req().body_size(), 44},
      {"KVR login", ZRX_Message_KVR_PROXY_Login_Req().body_size(), 122 + 231},
      {"KVR add group", ZRX_Message_KVR_PROXY_Add_Group_Req().body_size(), 78},
      {"KVR add group V2", ZRX_Message_KVR_PROXY_Add_Group_Req_V2().body_size(), 96},
      {"KVR sms", ZRX_Message_KVR_PROXY_Send_SMS_Req().body_size(), 60},
      {"KVR BTCP", ZRX_Message_KVR_PROXY_BTCP_Req().body_size(), 90},
      {"KVR UDP", ZRX_Message_KVR_PROXY_UDP_Req().body_size(), 99},
      {"KVR TURN", ZRX_Message_KVR_PROXY_TURN_Req().body_size(), 107},
      {"KVR update info", ZRX_Message_KVR_PROXY_Update_Info_Req().body_size(), 36 + 231},
      {"KVR res base", ZRX_Message_KVR_PROXY_Login_Res().body_size(), 32},
      {"KVR version res", ZRX_Message_KVR_PROXY_Version_Res().body_size(), 40},
      {"KVR UDP answer", ZRX_Message_KVR_PROXY_UDP_Res().body_size(), 103},
      {"KVR BTCP res", ZRX_Message_KVR_PROXY_BTCP_Res().body_size(), 44},
      {"KVR TURN res", ZRX_Message_KVR_PROXY_TURN_Res().body_size(), 87},
      {"KVR status", ZRX_Message_KVR_PROXY_Status_Nty().body_size(), 42 + 231},
      {"KVR connection report", ZRX_Message_KVR_PROXY_Info_Connection_Nty().body_size(), 125},
      {"KVR presence", ZRX_Message_KVR_PROXY_Presence_Nty().body_size(), 32},
      {"KVR change network", ZRX_Message_KVR_PROXY_Change_Network_Nty().body_size(), 10},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists every size that moved.
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A request whose auth_type nobody sets goes out with 2, not 0. The six classes each hold this
// default, so each is checked.
TEST_F(MessagesTest, AuthTypeStartsAtTwo) {
  EXPECT_EQ(ZRX_Message_PR_Login_V2_Req().auth_type, 2);
  EXPECT_EQ(ZRX_Message_PR_Login_App_Req().auth_type, 2);
  EXPECT_EQ(ZRX_Message_PR_Add_Group_Req().auth_type, 2);
  EXPECT_EQ(ZRX_Message_KVR_PROXY_Login_Req().auth_type, 2);
  EXPECT_EQ(ZRX_Message_KVR_PROXY_Add_Group_Req().auth_type, 2);
  EXPECT_EQ(ZRX_Message_KVR_PROXY_Add_Group_Req_V2().auth_type, 2);
}

// The two ids have different values, so a swapped order cannot pass unnoticed. describe() lists
// the fields in their order on the wire; index 0 is the field in front of the two ids.
TEST_F(MessagesTest, SmsRequestAndNotifyCarrySenderIdsInOppositeOrder) {
  ZRX_Message_PR_Send_SMS_Req req;
  req.group_id = u"G";
  req.peer_id = u"P";
  ZRX_Message_PR_Send_SMS_Nty nty;
  nty.source_peer_id = u"P";
  nty.source_group_id = u"G";
  auto a = describe(req), b = describe(nty);
  EXPECT_EQ(a[1], b[2]);  // group first in the request
  EXPECT_EQ(a[2], b[1]);  // peer first in the notify
}

// Covers an empty payload, a single byte, a size with a known ciphertext length and a large block.
// The payload follows the message part in the frame as a part of its own.
TEST_F(MessagesTest, PayloadTravelsInThePayloadPart) {
  for (uint32_t size : {0u, 1u, 1300u, 32768u}) {
    ZRX_Message_P2P_Mux_Data_Req m;
    m.peer_id = u"peer";
    // For size 0 the buffer is left unallocated, which tests a message that was given no payload
    // at all.
    if (size) {
      m.data.allocate(size);
      // The values run through all 256 bytes before they repeat, so a block that is shifted or cut
      // shows up in the comparison.
      for (uint32_t i = 0; i < size; ++i) m.data.data()[i] = static_cast<uint8_t>(i * 7);
    }
    for (bool enc : {false, true}) {
      auto frame = frame_of(m, enc);
      // The second length field gives the size of the message part as it travels, enciphered or
      // not.
      uint32_t l1 = frame[4] << 24 | frame[5] << 16 | frame[6] << 8 | frame[7];
      // There is no length field for the payload: it is whatever remains after the 8 length bytes
      // and the message part.
      uint32_t l2 = static_cast<uint32_t>(frame.size()) - 8 - l1;
      // An empty payload adds nothing even to an enciphered frame; a digest and padding alone
      // would already take 32 bytes.
      EXPECT_EQ(l2, size == 0 ? 0 : enc ? ZRX_Crypto::cipher_size(size) : size);
      if (size == 1300) {
        // 1300 bytes and a 20-byte digest make 1320, and padding fills that up to the next
        // multiple of 16, which is 1328.
        EXPECT_EQ(l2, enc ? 1328u : 1300u);
      }
      ZRX_Archive_Msg ar;
      std::unique_ptr<ZRX_Message> got;
      // The peer_data policy has to let this message through in both forms, since the loop sends
      // it plain as well as enciphered.
      ASSERT_GT(ar.decode_frame(frame.data(), uint32_t(frame.size()), got, ZRX_Plain_Policy::peer_data), 0);
      auto* back = dynamic_cast<ZRX_Message_P2P_Mux_Data_Req*>(got.get());
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->payload_size(), size);
      EXPECT_EQ(hex(back->data.data(), back->data.size()), hex(m.data.data(), m.data.size()));
    }
  }
}

// A peer list long enough to pass 1,024 elements is refused by the writer with the code every
// reader would answer it with, plain and enciphered; one record fewer still travels.
TEST_F(MessagesTest, ListsBeyondTheElementLimitAreNotWritten) {
  ZRX_Message_PR_Get_Group_Peers_Res_V2 m;
  Filler fill;
  m.fields(fill);
  // One filled record is repeated, so each step adds the same number of elements. An empty record
  // stands in if the filler made no peers.
  ZRX_Source_Peer_Info_V2 record = m.peers.empty() ? ZRX_Source_Peer_Info_V2{} : m.peers.front();
  m.peers.clear();
  ZRX_ByteStream s;
  ZRX_Archive_Msg ar;
  int fits = 0;
  // Finds the limit by growing the list until the writer refuses, so the test need not know how
  // many elements a record takes.
  for (;;) {
    m.peers.push_back(record);
    // The break leaves the refused record in the list, so m now holds one peer more than fits.
    if (ar.write_frame(m, false, s) < 0) break;
    fits = int(m.peers.size());
  }
  ASSERT_GT(fits, 0);
  for (bool enc : {false, true}) EXPECT_EQ(ar.write_frame(m, enc, s), -26) << enc;
  // Back to exactly the number that was written last, the largest list that still goes through.
  m.peers.pop_back();
  for (bool enc : {false, true}) {
    ASSERT_GT(ar.write_frame(m, enc, s), 0) << enc;
    std::unique_ptr<ZRX_Message> out;
    EXPECT_GT(ar.decode_frame(s.data(), uint32_t(s.used()), out, ZRX_Plain_Policy::accept_all), 0) << enc;
  }
}
