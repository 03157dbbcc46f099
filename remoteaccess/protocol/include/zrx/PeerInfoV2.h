// The 23-element peer record carried inside messages and swapped in the peer handshake.
#pragma once

#include <cstdint>
#include <string>

#include "zrx/Fields.h"

class ZRX_Peer_Info;

// An element's place on the wire comes from the order of calls in fields(), so that list and not
// the class layout is what peers must agree on.
class ZRX_Source_Peer_Info_V2 : public ZRX_Fields<ZRX_Source_Peer_Info_V2, ZRX_Serializable> {
 public:
  std::u16string peer_id;
  std::u16string group_id;
  std::u16string mapped_ip;
  uint16_t mapped_port = 0;
  std::u16string local_ip;
  uint16_t service_port = 0;
  std::u16string nat_ip;
  uint16_t nat_port = 0;
  uint8_t dev_type = 0;
  uint8_t nat_type = 0;
  uint8_t is_fw = 0;
  uint8_t os_type = 0;
  // The reservedNN members carry their one-based place in fields(): twelve members come before
  // reserved13. They are visited like the rest, since leaving one out would shift the elements
  // after it.
  uint64_t reserved13 = 0;
  uint64_t reserved14 = 0;
  uint32_t upload_speed = 0;
  double reserved16 = 0.0;
  std::u16string reserved17;
  uint32_t reserved18 = 0;
  uint32_t reserved19 = 0;
  std::u16string reserved20;
  uint8_t network_type = 0;
  std::u16string appid;
  std::u16string version;

  template <class V>
  void fields(V& v) {
    v.str(peer_id);
    v.str(group_id);
    v.str(mapped_ip);
    v.u16(mapped_port);
    v.str(local_ip);
    v.u16(service_port);
    v.str(nat_ip);
    v.u16(nat_port);
    v.u8(dev_type);
    v.u8(nat_type);
    v.u8(is_fw);
    v.u8(os_type);
    v.u64(reserved13);
    v.u64(reserved14);
    v.u32(upload_speed);
    v.dbl(reserved16);
    v.str(reserved17);
    v.u32(reserved18);
    v.u32(reserved19);
    v.str(reserved20);
    v.u8(network_type);
    // Sets appid and version, the 22nd and 23rd elements, apart from the 21 before them; the
    // visitor decides what the mark means.
    v.record_tail();
    v.str(appid);
    v.str(version);
  }

  // Conversion from the client's peer record (defined with that record).
  static ZRX_Source_Peer_Info_V2 fromPeerInfo(const ZRX_Peer_Info& peer);
};
