#include "Access.h"

#include <arpa/inet.h>
#include <presenter/Veltroy.h>
#include <vxl/VXLNetworkInterface.h>
#include <vxl/upnp/DescriptionServer.h>

#include "Text.h"

namespace dmstransfer {

bool ClientAllowed(const std::string& peer) {
  if (peer == "127.0.0.1") return true;
  // Strict dotted-quad: the four bytes go to the observer as one value, first byte lowest.
  in_addr parsed{};
  if (inet_pton(AF_INET, peer.c_str(), &parsed) != 1) return false;
  std::u16string wide = ToWide(peer);
  VXLString peerText(wide.c_str());
  VXLString mac(u"");
  VXLGetMacAddress lookup;
  lookup.GetMacFromIP(&peerText, &mac);
  if (mac.GetLength() > 0) {
    if (CPInfo* client = Veltroy::GetInstance()->findClient(mac.GetBuffer())) {
      const bool allowed = client->getAccessibility() == 0;
      client->freeThis();
      return allowed;
    }
  }
  HTTPTServerObservable* observer = HTTPTServerObservableHolder::GetInstance()->GetObservable();
  if (observer == nullptr) return false;
  HTTPClientRecord record{parsed.s_addr, &mac, nullptr, 0};  // network order puts the first byte lowest
  return observer->CheckClientAccess(record) != 0;
}

}  // namespace dmstransfer
