// The access-list commands: allow, deny and remove one or all clients, the policy for new ones.
// Every change is committed so that it survives a restart, and announced to the network (user
// event 102) where a device must notice it.
#include "Internal.h"
#include "presenter/UserEvents.h"

namespace brannock {
namespace {

constexpr int kMaxAllowedClients = 10;

struct ClientDeleter {
  void operator()(CPInfo* c) const {
    if (c) c->freeThis();
  }
};
using ClientPtr = std::unique_ptr<CPInfo, ClientDeleter>;

// Takes a presenter list of records: each record and the list are freed here.
std::vector<ClientPtr> TakeList(std::list<CPInfo*>* list) {
  std::vector<ClientPtr> out;
  if (!list) return out;
  for (CPInfo* c : *list) out.emplace_back(c);
  delete list;
  return out;
}

void PublishAlive(Veltroy* v, const char16_t* mac) {
  if (!mac) {
    vxl_events::Publish<vxl_events::UserEvent::kAlive>(v);
    return;
  }
  VXLString text(mac);
  vxl_events::Publish<vxl_events::UserEvent::kAlive>(v, &text);
}

DMSRet RefusedOr(ACLRet r) { return r == ACL_REFUSED ? DMS_RET_REFUSED : DMS_RET_SUCCESS; }

// allowClient and denyClient: look up, change, report the client as it was before the change.
// A device not seen yet is entered with the access asked for, so that it can be allowed (or
// denied) before its first request.
DMSRet ChangeOne(Brannock* f, const char16_t* mac, int accessibility, int eventType, bool announceMac) {
  Veltroy* v = FacadeState(f)->presenter;
  ClientPtr found(v->findClient(mac));
  DMSRet result;
  if (found) {
    result = RefusedOr(v->changeAccessability(mac, accessibility));
    std::unique_ptr<ClientInfo> info(ClientInfoFromCPInfo(found.get()));
    PostClient(f, eventType, info.get());
  } else {
    CPInfo record;
    record.setMacAddress(mac);
    record.setAccessibility(accessibility);
    result = RefusedOr(v->addClient(&record));
    if (result == DMS_RET_SUCCESS) {
      std::unique_ptr<ClientInfo> info(ClientInfoFromCPInfo(&record));
      PostClient(f, eventType, info.get());
    }
  }
  PublishAlive(v, announceMac ? mac : nullptr);
  if (result == DMS_RET_SUCCESS) Commit(v);
  return result;
}

}  // namespace

void Commit(Veltroy* v) { v->CommitWrite(); }

bool CanonicalMac(const char16_t* text, std::u16string* out) {
  // Six pairs of hex digits, separated all by ':' or all by '-', either case: the form the
  // access list keeps (and the neighbour table reports) is upper case with dashes.
  std::u16string t(text ? text : u"");
  if (t.size() != 17) return false;
  const char16_t sep = t[2];
  if (sep != u':' && sep != u'-') return false;
  std::u16string mac;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i % 3 == 2) {
      if (t[i] != sep) return false;
      mac.push_back(u'-');
      continue;
    }
    char16_t c = t[i];
    if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
    mac.push_back(c);
  }
  *out = std::move(mac);
  return true;
}

}  // namespace brannock

using namespace brannock;

DMSRet Brannock::allowClient(ClientInfo* client) {
  if (!client || !client->getMacAddress()) return DMS_RET_BAD_ARGUMENT;
  std::u16string mac;
  if (!CanonicalMac(client->getMacAddress(), &mac)) return DMS_RET_BAD_ARGUMENT;
  if (!s_->presenter) return DMS_RET_NOT_APPLIED;
  if (s_->presenter->getAllowedClientNumber() >= kMaxAllowedClients) return DMS_RET_CLIENT_LIMIT;
  return ChangeOne(this, mac.c_str(), 0, EV_CLIENT_ALLOWED, false);
}

DMSRet Brannock::denyClient(ClientInfo* client) {
  if (!client || !client->getMacAddress()) return DMS_RET_BAD_ARGUMENT;
  std::u16string mac;
  if (!CanonicalMac(client->getMacAddress(), &mac)) return DMS_RET_BAD_ARGUMENT;
  if (!s_->presenter) return DMS_RET_NOT_APPLIED;
  return ChangeOne(this, mac.c_str(), 1, EV_CLIENT_DENIED, true);
}

DMSRet Brannock::removeClient(ClientInfo* client) {
  if (!client || !client->getMacAddress()) return DMS_RET_BAD_ARGUMENT;
  std::u16string mac;
  if (!CanonicalMac(client->getMacAddress(), &mac)) return DMS_RET_BAD_ARGUMENT;
  Veltroy* v = s_->presenter;
  if (!v) return DMS_RET_NOT_APPLIED;
  DMSRet result = DMS_RET_NOT_FOUND;
  if (ClientPtr found{v->findClient(mac.c_str())}) result = RefusedOr(v->removeClient(mac.c_str()));
  PublishAlive(v, mac.c_str());
  if (result == DMS_RET_SUCCESS) Commit(v);
  return result;
}

DMSRet Brannock::allowAllClient() {
  Veltroy* v = s_->presenter;
  if (!v) return DMS_RET_NOT_APPLIED;
  for (const ClientPtr& c : TakeList(v->getAllDeniedClient())) {
    std::unique_ptr<ClientInfo> info(ClientInfoFromCPInfo(c.get()));
    PostClient(this, EV_CLIENT_ALLOWED, info.get());
  }
  DMSRet result = RefusedOr(v->allowAllClient());
  // Committed like every other access-list change, so that it survives a restart.
  if (result == DMS_RET_SUCCESS) Commit(v);
  return result;
}

DMSRet Brannock::denyAllClient() {
  Veltroy* v = s_->presenter;
  if (!v) return DMS_RET_NOT_APPLIED;
  for (const ClientPtr& c : TakeList(v->getAllAllowedClient())) {
    std::unique_ptr<ClientInfo> info(ClientInfoFromCPInfo(c.get()));
    PostClient(this, EV_CLIENT_DENIED, info.get());
  }
  DMSRet result = RefusedOr(v->denyAllClient());
  if (result == DMS_RET_SUCCESS) Commit(v);
  return result;
}

DMSRet Brannock::removeAllClient() {
  Veltroy* v = s_->presenter;
  if (!v) return DMS_RET_NOT_APPLIED;
  ACLRet last = ACL_OK;
  for (const ClientPtr& c : TakeList(v->getAllClient())) last = v->removeClient(c->getMacAddress());
  DMSRet result = RefusedOr(last);
  if (result == DMS_RET_SUCCESS) Commit(v);
  return result;
}

int Brannock::getAllowedClientCount() { return s_->presenter ? s_->presenter->getAllowedClientNumber() : -1; }

std::list<ClientInfo*>* Brannock::getClientList() {
  Veltroy* v = s_->presenter;
  if (!v) return nullptr;
  std::list<CPInfo*>* records = v->getAllClient();
  if (!records) return nullptr;
  auto* out = new std::list<ClientInfo*>();
  for (const ClientPtr& c : TakeList(records)) out->push_back(ClientInfoFromCPInfo(c.get()));
  return out;
}

DMSRet Brannock::setDefaultAllowed() {
  if (s_->presenter) {
    s_->presenter->setDefaultAllowed(true);
    Commit(s_->presenter);
  }
  return DMS_RET_SUCCESS;
}

DMSRet Brannock::setDefaultDenied() {
  if (s_->presenter) {
    s_->presenter->setDefaultAllowed(false);
    Commit(s_->presenter);
  }
  return DMS_RET_SUCCESS;
}
