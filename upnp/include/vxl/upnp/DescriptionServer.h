// Answers GETs of the device description and the service descriptions; an access observer
// registered by the application decides which clients (other than the PC itself) are served.
#pragma once

#include <cstdint>

#include <vxl/upnp/Service.h>

class UPnPControlDevice;

struct HTTPClientRecord {
  std::uint32_t address;  // first address byte lowest
  VXLString* mac;
  VXLString* userAgent;
  int port;  // 0: not told (the stored port stays)
};

class HTTPTServerObservable {
 public:
  virtual int CheckClientAccess(HTTPClientRecord client) = 0;  // non-zero: serve

 protected:
  ~HTTPTServerObservable() = default;
};

class HTTPTServerObservableHolder {
 public:
  static HTTPTServerObservableHolder* GetInstance();
  void SetObservable(HTTPTServerObservable* observable);
  HTTPTServerObservable* GetObservable();
  void ClearObservable();
  // True when the registered observer refuses the request's client; the PC itself (127.0.0.1)
  // and every client while no observer is registered are served.
  // With `tellPort` false the record carries port 0: a control or eventing request comes from a
  // fresh source port each time, and recording it would write the access list on every action.
  bool Refuses(HTTPInfo* request, bool tellPort = true);
  // Refuses the request with 401 when its client is refused; the connection closes after it.
  bool RefuseWith401(HTTPInfo* request, bool tellPort = true);

 private:
  HTTPTServerObservableHolder() = default;
};

class HTTPGETDescription : public Service {
 public:
  HTTPGETDescription(StatusNotifier* owner, UPnPControlDevice* device);
  ~HTTPGETDescription() override;
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  int GetSocket() override { return m_socket; }
  void SetSocket(int socket) override { m_socket = socket; }
  std::unique_ptr<VXLString> Describe() override;
  void ProcessSocketReadEvent(int event, HTTPInfo* request) override;
  void ProcessSocketCloseEvent(int socket) override;

 private:
  void SendError(int socket, int code);
  StatusNotifier* m_owner;
  UPnPControlDevice* m_device;
  int m_serviceId = 0;
  int m_socket = -1;
};
