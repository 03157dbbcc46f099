#include <vxl/http/HTTPInfo.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "text_adapter.h"

using namespace vxl_http;

HTTPInfo::HTTPInfo() { HTTPInfoManager::GetInstance()->Register(this); }

HTTPInfo::~HTTPInfo() { HTTPInfoManager::UnregisterFromCurrent(this); }

void HTTPInfo::SetHeader(const VXLString* header) { m_header = CopyOrNull(header); }

void HTTPInfo::SetBody(const VXLString* body) { m_body = CopyOrNull(body); }

void HTTPInfo::SetPath(const VXLString* path) { m_path = CopyOrNull(path); }

void HTTPInfo::SetUserAgent(VXLString* agent) { m_userAgent.reset(agent); }

void HTTPInfo::SetMacAddress(VXLString* mac) {
  if (mac == nullptr) return;
  m_mac.reset(mac);
}

void HTTPInfo::SetPeerAddress(std::uint32_t address) {
  m_address = address;
  m_addressText = std::make_unique<VXLString>(32);
  VXLSocketIPToString(address, m_addressText.get());
}

VXLString* HTTPInfo::LookupMacAddress(const VXLString* address) {
  // The platform call keeps the peers it found lately (both the control and the streaming path
  // ask per request).
  auto mac = std::make_unique<VXLString>();
  if (mac->GetBuffer() == nullptr) return nullptr;
  VXLGetMacAddress lookup;
  if (lookup.GetMacFromIP(const_cast<VXLString*>(address), mac.get()) == 0) return nullptr;
  return mac.release();  // the caller owns the new text (interface contract)
}

int HTTPInfo::GetErrorResponse(int code, VXLString** out) {
  if (out == nullptr) return 1;
  *out = NewText(vxl_http_text::ErrorResponse(code)).release();  // the caller owns the reply text
  return 0;
}

VXLString* HTTPInfo::GetHeaderValue(const char16_t* name) const {
  if (m_header == nullptr || name == nullptr) return nullptr;
  const auto value = vxl_http_text::HeaderValueAnywhere(View(m_header.get()), name);
  return value ? NewText(*value).release() : nullptr;  // the caller owns the value
}

// ---- registry of live messages ----

struct HTTPInfoManager::State {
  // Messages are built on the socket threads and, for the streaming side, on its own thread.
  std::mutex lock;
  VXLLinkedList list;
  bool destroying = false;
};

namespace {
std::mutex g_managerLock;
std::unique_ptr<HTTPInfoManager> g_manager;
}  // namespace

HTTPInfoManager::HTTPInfoManager() : m_state(std::make_unique<State>()) {}

HTTPInfoManager* HTTPInfoManager::GetInstance() {
  std::lock_guard<std::mutex> guard(g_managerLock);
  if (!g_manager) g_manager.reset(new HTTPInfoManager());  // private constructor
  return g_manager.get();
}

void HTTPInfoManager::DestroyInstance() {
  std::unique_ptr<HTTPInfoManager> manager;
  {
    // Cleared first, so that the messages deleted with the manager unregister from nothing.
    std::lock_guard<std::mutex> guard(g_managerLock);
    manager = std::move(g_manager);
  }
}

void HTTPInfoManager::Register(HTTPInfo* info) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  if (!m_state->destroying) m_state->list.Append(info);
}

void HTTPInfoManager::Unregister(HTTPInfo* info) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  if (!m_state->destroying) m_state->list.Remove(info);
}

void HTTPInfoManager::UnregisterFromCurrent(HTTPInfo* info) {
  std::lock_guard<std::mutex> guard(g_managerLock);
  if (g_manager) g_manager->Unregister(info);
}

int HTTPInfoManager::GetCount() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->list.GetCount();
}

HTTPInfoManager::~HTTPInfoManager() {
  // Messages deleted here unregister from whatever manager exists then; detach them first.
  VXLLinkedList pending;
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->destroying = true;
    m_state->list.MoveFirst();
    for (void* p = m_state->list.GetCurrent(); p != nullptr; p = m_state->list.MoveNext()) pending.Append(p);
    m_state->list.Clear(nullptr);
  }
  pending.MoveFirst();
  for (void* p = pending.GetCurrent(); p != nullptr; p = pending.MoveNext()) {
    // Messages a handler never released: the registry is their last owner.
    std::unique_ptr<HTTPInfo> info(static_cast<HTTPInfo*>(p));
  }
  pending.Clear(nullptr);
}
