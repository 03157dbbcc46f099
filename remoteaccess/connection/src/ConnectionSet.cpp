/*
 * Keeps live connections under process-wide ids and lends them to users without letting one be
 * destroyed while in use. insert takes ownership and assigns the id, acquire and release count the
 * users, and remove waits for that count to reach zero before handing ownership back. Where locks
 * nest, the set's lock comes first and the connection's state or record lock second. Each insert
 * also raises a counter, so that a thread can wait for new arrivals.
 */
#include <atomic>

#include "zrx/Connection.h"

namespace {

// One counter for the process; ids are positive 32-bit numbers.
std::atomic<int32_t> g_last_id{0};

// After 2147483647 comes 1, and 0 is never given out, since insert returns it for a null
// connection. A failed exchange reloads cur, so next is worked out again from the newer value.
int32_t next_id() {
  int32_t cur = g_last_id.load();
  int32_t next;
  do {
    next = cur >= 2147483647 || cur < 0 ? 1 : cur + 1;
  } while (!g_last_id.compare_exchange_weak(cur, next));
  return next;
}

}  // namespace

// The next id tried is value + 1.
void ZRX_Connection_Set::reset_counter(int32_t value) { g_last_id = value; }

ZRX_Connection_Set::~ZRX_Connection_Set() {
  // Does not wait for users, so every acquired connection must have been released before.
  for (auto& entry : by_id_) delete entry.second;
}

int32_t ZRX_Connection_Set::insert(ZRX_Connection* conn, ZRX_Connection_Info* record_out) {
  if (!conn) return 0;
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto held = by_id_.find(conn->connection_id_);
  // The pointer is compared too, because an id alone could belong to another connection. On -9, as
  // on 0, ownership does not change hands.
  if (held != by_id_.end() && held->second == conn) return -9;
  // After the counter wrapped, an id still held by a live connection is passed over.
  int32_t id = next_id();
  while (by_id_.count(id)) id = next_id();
  by_id_.emplace(id, conn);
  conn->connection_id_ = id;
  {
    std::lock_guard<std::recursive_mutex> r(conn->record_lock_);
    conn->record_.connection_id = static_cast<uint32_t>(id);
    // Copied after the id is written, so the caller's copy carries it.
    if (record_out) *record_out = conn->record_;
  }
  ++inserts_;
  inserted_.notify_all();
  return id;
}

uint64_t ZRX_Connection_Set::inserts() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return inserts_;
}

// Take seen from inserts() before looking for a connection: an insert between the look and this
// call then ends the wait at once. stop runs with the set's lock held. False means the deadline
// passed or stop asked, with nothing inserted.
bool ZRX_Connection_Set::await_insert(uint64_t seen, std::chrono::steady_clock::time_point deadline,
                                      const std::function<bool()>& stop) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  inserted_.wait_until(g, deadline, [&] { return inserts_ != seen || stop(); });
  return inserts_ != seen;
}

void ZRX_Connection_Set::wake_waiters() {
  // Without the lock, the signal could fall between a waiter's check of stop and its sleep, and be
  // lost. Whatever stop reads must be changed before this call.
  std::lock_guard<std::recursive_mutex> g(lock_);
  inserted_.notify_all();
}

std::unique_ptr<ZRX_Connection> ZRX_Connection_Set::remove(int32_t id) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return nullptr;
  ZRX_Connection* conn = it->second;
  // Users leave through release, which needs the set's lock: never wait holding it.
  g.unlock();
  // The entry stays in the map during the wait, because release finds the connection by its id.
  conn->close_wait();
  g.lock();
  it = by_id_.find(id);
  if (it == by_id_.end() || it->second != conn) return nullptr;  // another remove took it
  by_id_.erase(it);
  return std::unique_ptr<ZRX_Connection>(conn);
}

ZRX_Connection* ZRX_Connection_Set::acquire(int32_t id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return nullptr;
  ZRX_Connection* conn = it->second;
  std::lock_guard<std::recursive_mutex> s(conn->state_lock_);
  // The check and the count share the state lock with close_wait, so a user is either counted
  // before the wait or refused.
  if (conn->state_ != ZRX_CONN_ESTABLISHED) return nullptr;
  ++conn->user_count_;
  return conn;
}

int ZRX_Connection_Set::release(int32_t id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return -8;
  ZRX_Connection* conn = it->second;
  std::lock_guard<std::recursive_mutex> s(conn->state_lock_);
  // A surplus release leaves the count at zero.
  if (conn->user_count_ > 0) --conn->user_count_;
  if (conn->user_count_ == 0) conn->users_gone_.notify_all();
  return 1;
}

int ZRX_Connection_Set::get_type(int32_t id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? -8 : it->second->type();
}

int ZRX_Connection_Set::count() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return static_cast<int>(by_id_.size());
}

int ZRX_Connection_Set::find_by_peer(const std::u16string& peer_id, uint32_t initiator, ZRX_Connection_Info* record_out,
                                     int32_t skip_id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (auto& entry : by_id_) {
    if (entry.first == skip_id) continue;
    ZRX_Connection_Info rec;
    // Works on a copy, so the record returned is the very one that matched. On -8 record_out is
    // left untouched.
    entry.second->get_record(&rec);
    if (rec.getPeerId() == peer_id && rec.initiator == initiator) {
      if (record_out) *record_out = rec;
      return 0;
    }
  }
  return -8;
}

void ZRX_Connection_Set::list(std::vector<ZRX_Conn_Info>* out) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  out->clear();
  out->reserve(by_id_.size());
  for (auto& entry : by_id_) {
    ZRX_Conn_Info info;
    info.conn_id = static_cast<uint16_t>(entry.first);
    info.conn_type = static_cast<uint8_t>(entry.second->type());
    // Takes the record lock under the set's lock, the same order as in insert.
    info.remote_peer_id = entry.second->remote_peer_id();
    out->push_back(info);
  }
}
