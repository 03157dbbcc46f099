// The registry of live protocol handlers.
#include <new>

#include <vxl/VXLTimer.h>
#include <vxl/upnp/Service.h>

// Keeps the list of handlers and owns what is on it. The find methods lend out pointers, while the
// remove methods unlink a handler and delete it, so a pointer found earlier is dead after removal.
// Once RemoveAllServices has dropped the list, adding, finding and keyed removal report failure.
// ServiceTimerCallback does not use the list: it passes a tick straight to the handler given when
// the timer was started.
ServiceAggregator::ServiceAggregator(const VXLString* name) : m_services(new VXLLinkedList()) {
  if (name != nullptr) m_name = std::make_unique<VXLString>(name);
}

ServiceAggregator::~ServiceAggregator() { RemoveAllServices(); }

int ServiceAggregator::AddService(Service* service) {
  if (m_services == nullptr || service == nullptr) return 1;
  // On a return of 1 the service is not on the list and still belongs to the caller.
  return m_services->Append(service) == 0 ? 0 : 1;
}

Service* ServiceAggregator::FindServiceById(int id) {
  if (m_services == nullptr) return nullptr;
  for (VXLListNode* n = m_services->GetHeadNode(); n != nullptr; n = n->next) {
    auto* s = static_cast<Service*>(n->data);
    if (s->GetServiceId() == id) return s;
  }
  return nullptr;
}

Service* ServiceAggregator::FindServiceByUniqueId(const VXLString* id) {
  if (m_services == nullptr || id == nullptr) return nullptr;
  for (VXLListNode* n = m_services->GetHeadNode(); n != nullptr; n = n->next) {
    auto* s = static_cast<Service*>(n->data);
    VXLString* unique = s->GetUniqueId();
    // Exact, case and length: one SID must never match another.
    if (unique != nullptr && unique->GetBuffer() != nullptr && unique->Compare(id) == 0) return s;
  }
  return nullptr;
}

Service* ServiceAggregator::FindServiceBySocket(int socket) {
  if (m_services == nullptr) return nullptr;
  for (VXLListNode* n = m_services->GetHeadNode(); n != nullptr; n = n->next) {
    auto* s = static_cast<Service*>(n->data);
    if (s->GetSocket() == socket) return s;
  }
  return nullptr;
}

int ServiceAggregator::RemoveFirst(bool (*match)(Service*, const void*), const void* key) {
  if (m_services == nullptr || m_services->GetCount() == 0) return 1;
  for (VXLListNode* n = m_services->GetHeadNode(); n != nullptr; n = n->next) {
    auto* s = static_cast<Service*>(n->data);
    if (!match(s, key)) continue;
    // Unlinked before the delete, so the list holds no dead pointer while the destructor runs.
    m_services->RemoveNode(n);
    delete s;
    // Stops at the first match because n is no longer in the list; later handlers with the same
    // key stay.
    return 0;
  }
  return 1;
}

int ServiceAggregator::RemoveServiceByServiceID(int id) {
  // A lambda without captures converts to the plain function pointer, so the id travels through
  // key. Its address stays valid because RemoveFirst returns before id goes out of scope.
  return RemoveFirst([](Service* s, const void* k) { return s->GetServiceId() == *static_cast<const int*>(k); }, &id);
}

int ServiceAggregator::RemoveServiceByUniqueId(const VXLString* id) {
  if (id == nullptr) return 1;
  return RemoveFirst(
      [](Service* s, const void* k) {
        VXLString* unique = s->GetUniqueId();
        return unique != nullptr && unique->Compare(static_cast<const VXLString*>(k)) == 0;
      },
      id);
}

void ServiceAggregator::RemoveAllServices() {
  if (m_services == nullptr) return;
  // A handler's destructor may reach back into the owner; unlink each before deleting it.
  while (m_services->GetCount() > 0) {
    // The head and the count are read anew in each round, so the loop holds no node across a
    // delete.
    auto* s = static_cast<Service*>(m_services->GetFirst());
    m_services->RemoveNode(m_services->GetHeadNode());
    delete s;
  }
  // The null pointer marks the registry as closed, and a second call, such as the destructor's,
  // returns at once.
  m_services.reset();
}

void ServiceTimerCallback(int timerId, void* handler, int) {
  if (handler == nullptr) return;
  // The name is owned here and stays valid while the handler cancels the timer it came from.
  std::unique_ptr<VXLString> name(VXLGetTimerName(timerId));
  if (name == nullptr) return;
  static_cast<Service*>(handler)->ProcessTimerEvent(name.get());
}
