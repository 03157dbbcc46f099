/*
 * Holds the small inline conversions shared by the request handlers and the event bridge: a
 * ClientInfo is flattened into a plain record for sending, and rebuilt from one when a request
 * names a client.
 */
#pragma once
// Between the facade's value classes and the IPC records; a null text travels as empty text.
#include <memory>
#include <string>

#include "mediaserver/Brannock.h"
#include "vxlipc/Records.h"

namespace wystemar {

// The null test must come first, since a std::u16string cannot be built from a null pointer. The
// result owns its characters, so the caller may free the source afterwards.
inline std::u16string text(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

inline vxlipc::stDMS_ClientInfo toRecord(const ClientInfo& c) {
  vxlipc::stDMS_ClientInfo r;
  r.ipaddrA = static_cast<uint32_t>(c.getIpaddrA());
  r.ipaddrB = static_cast<uint32_t>(c.getIpaddrB());
  r.ipaddrC = static_cast<uint32_t>(c.getIpaddrC());
  r.ipaddrD = static_cast<uint32_t>(c.getIpaddrD());
  r.macAddress = text(c.getMacAddress());
  r.userAgentName = text(c.getUserAgentName());
  r.port = c.getPort();
  r.nickname = text(c.getNickname());
  r.accessibility = c.getAccessibility();
  return r;
}

// The caller owns the result. A text that was null before toRecord comes back as empty, not as
// null.
inline std::unique_ptr<ClientInfo> toClientInfo(const vxlipc::stDMS_ClientInfo& r) {
  auto c = std::make_unique<ClientInfo>();
  c->setIpaddrA(static_cast<int>(r.ipaddrA));
  c->setIpaddrB(static_cast<int>(r.ipaddrB));
  c->setIpaddrC(static_cast<int>(r.ipaddrC));
  c->setIpaddrD(static_cast<int>(r.ipaddrD));
  c->setMacAddress(r.macAddress.c_str());
  c->setUserAgentName(r.userAgentName.c_str());
  c->setPort(r.port);
  c->setNickname(r.nickname.c_str());
  c->setAccessibility(static_cast<Accessibility>(r.accessibility));
  return c;
}

}  // namespace wystemar
