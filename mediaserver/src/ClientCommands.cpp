// The access-list commands: allow, deny and remove one or all clients, the policy for new ones.
// Every change is committed so that it survives a restart, and announced to the network (user
// event 102) where a device must notice it.
#include "Internal.h"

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
    v->PublishUserDefinedEvent(102, nullptr, nullptr);
    return;
  }
  VXLString text(mac);
  v->PublishUserDefinedEvent(102, &text, nullptr);
}

DMSRet RefusedOr(ACLRet r) { return r == ACL_REFUSED ? DMS_RET_REFUSED : DMS_RET_SUCCESS; }

// allowClient and denyClient: look up, change, report the client as it was before the change.
DMSRet ChangeOne(Brannock* f, ClientInfo* client, int accessibility, int eventType, const char16_t* announcedMac) {
  Veltroy* v = FacadeState(f)->presenter;
  ClientPtr found(v->findClient(client->getMacAddress()));
  DMSRet result = DMS_RET_NOT_FOUND;
  if (found) {
    result = RefusedOr(v->changeAccessability(client->getMacAddress(), accessibility));
    std::unique_ptr<ClientInfo> info(ClientInfoFromCPInfo(found.get()));
    PostClient(f, eventType, info.get());
  }
  PublishAlive(v, announcedMac);
  if (result == DMS_RET_SUCCESS) Commit(v);
  return result;
}

}  // namespace

void Commit(Veltroy* v) {
  v->EndWrite();
  v->BeginWrite();
}

}  // namespace brannock

using namespace brannock;

DMSRet Brannock::allowClient(ClientInfo* client) {
  if (!client || !client->getMacAddress()) return DMS_RET_BAD_ARGUMENT;
  if (!s_->presenter) return DMS_RET_NOT_APPLIED;
  if (s_->presenter->getAllowedClientNumber() >= kMaxAllowedClients) return DMS_RET_CLIENT_LIMIT;
  return ChangeOne(this, client, 0, EV_CLIENT_ALLOWED, nullptr);
}

DMSRet Brannock::denyClient(ClientInfo* client) {
  if (!client || !client->getMacAddress()) return DMS_RET_BAD_ARGUMENT;
  if (!s_->presenter) return DMS_RET_NOT_APPLIED;
  return ChangeOne(this, client, 1, EV_CLIENT_DENIED, client->getMacAddress());
}

DMSRet Brannock::removeClient(ClientInfo* client) {
  if (!client || !client->getMacAddress()) return DMS_RET_BAD_ARGUMENT;
  Veltroy* v = s_->presenter;
  if (!v) return DMS_RET_NOT_APPLIED;
  DMSRet result = DMS_RET_NOT_FOUND;
  if (ClientPtr found{v->findClient(client->getMacAddress())})
    result = RefusedOr(v->removeClient(client->getMacAddress()));
  PublishAlive(v, client->getMacAddress());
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
