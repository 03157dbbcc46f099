// The engine's three callback interfaces and their member-operation implementations.
#pragma once

#include <functional>

class HTTPInfo;

// A received message for a handler. The caller deletes the HTTPInfo after the call.
class cServerCallback {
 public:
  virtual void Invoke(HTTPInfo* info) = 0;
  virtual ~cServerCallback() = default;
};

// Sender notices: (kind, socket, event, error); (0, socket, 2, 0) means the exchange is over.
class cClientCallback {
 public:
  virtual void Invoke(int kind, int socket, int event, int error) = 0;
  virtual ~cClientCallback() = default;
};

// Connection-end notices: (0, socket) when a server connection is over.
class cNetworkNotificationCallback {
 public:
  virtual void Invoke(int kind, int socket) = 0;
  virtual ~cNetworkNotificationCallback() = default;
};

// Each implementation holds an owner and one member operation of it; empty until Init.
// Init accepts an operation of any base of the owner (the owner is converted to that base).
class ProfileServerCallback : public cServerCallback {
 public:
  template <class Owner, class Declarer, class R>
  void Init(Owner* owner, R (Declarer::*operation)(HTTPInfo*)) {
    Declarer* target = owner;
    m_owner = owner;
    m_call = [target, operation](HTTPInfo* info) { (target->*operation)(info); };
  }
  void Init(void* owner, std::function<void(HTTPInfo*)> call) {
    m_owner = owner;
    m_call = std::move(call);
  }
  void Invoke(HTTPInfo* info) override {
    if (m_call) m_call(info);
  }
  void* GetOwner() const { return m_owner; }

 private:
  void* m_owner = nullptr;
  std::function<void(HTTPInfo*)> m_call;
};

class ProfileClientCallback : public cClientCallback {
 public:
  template <class Owner, class Declarer, class R>
  void Init(Owner* owner, R (Declarer::*operation)(int, int, int, int)) {
    Declarer* target = owner;
    m_owner = owner;
    m_call = [target, operation](int kind, int socket, int event, int error) {
      (target->*operation)(kind, socket, event, error);
    };
  }
  void Init(void* owner, std::function<void(int, int, int, int)> call) {
    m_owner = owner;
    m_call = std::move(call);
  }
  void Invoke(int kind, int socket, int event, int error) override {
    if (m_call) m_call(kind, socket, event, error);
  }
  void* GetOwner() const { return m_owner; }

 private:
  void* m_owner = nullptr;
  std::function<void(int, int, int, int)> m_call;
};

class ProfileNetworkNotificationCallback : public cNetworkNotificationCallback {
 public:
  template <class Owner, class Declarer, class R>
  void Init(Owner* owner, R (Declarer::*operation)(int, int)) {
    Declarer* target = owner;
    m_owner = owner;
    m_call = [target, operation](int kind, int socket) { (target->*operation)(kind, socket); };
  }
  void Init(void* owner, std::function<void(int, int)> call) {
    m_owner = owner;
    m_call = std::move(call);
  }
  void Invoke(int kind, int socket) override {
    if (m_call) m_call(kind, socket);
  }
  void* GetOwner() const { return m_owner; }

 private:
  void* m_owner = nullptr;
  std::function<void(int, int)> m_call;
};
