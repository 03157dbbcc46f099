// The three SSDP handlers: ALIVEClient announces the device on one interface (each set twice,
// again after 10 s, then every max-age/2), BYEBYEClient says goodbye on one interface, MSEARCH
// answers one search request after a random delay per target.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <vxl/upnp/Service.h>

class UPnPControlDevice;

// Sends one pass of a message set: the rootdevice message first (a failure there ends the
// pass), then the rest. Returns the number of datagrams sent. Exposed for tests.
using SSDPSendFn = bool (*)(void* context, const std::u16string& message);

class ALIVEClient : public Service {
 public:
  ALIVEClient(StatusNotifier* owner, UPnPControlDevice* device);
  ~ALIVEClient() override;
  // The owner's start: takes over and deletes the record and its Command (data: address text).
  int SendAliveMsg(int event, ProfileEventData* data, const VXLString* deniedMac);
  void ProcessServiceEvent(int event, ProfileEventData* data) override { SendAliveMsg(event, data, nullptr); }
  void ProcessTimerEvent(VXLString* name) override;
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  std::unique_ptr<VXLString> Describe() override;
  // Datagrams sent so far (both passes of every cycle).
  int SentCount() const { return m_sent; }

 private:
  void RunCycle(bool first, const VXLString* deniedMac);
  int SendPass(const VXLString* deniedMac);

  UPnPControlDevice* m_device;
  std::unique_ptr<VXLString> m_udn;
  int m_serviceId = 0;
  int m_timerId = -1;
  std::unique_ptr<VXLString> m_address;
  int m_sent = 0;
};

class BYEBYEClient : public Service {
 public:
  BYEBYEClient(StatusNotifier* owner, UPnPControlDevice* device);
  ~BYEBYEClient() override;
  void ProcessServiceEvent(int event, ProfileEventData* data) override;
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  std::unique_ptr<VXLString> Describe() override;

 private:
  StatusNotifier* m_owner;
  UPnPControlDevice* m_device;
  std::unique_ptr<VXLString> m_udn;
  int m_serviceId = 0;
};

class MSEARCH : public Service {
 public:
  MSEARCH(StatusNotifier* owner, UPnPControlDevice* device);
  ~MSEARCH() override;
  void ProcessSocketReadEvent(int event, HTTPInfo* request) override;
  void ProcessTimerEvent(VXLString* name) override;
  int GetServiceId() override { return m_serviceId; }
  void SetServiceId(int id) override { m_serviceId = id; }
  std::unique_ptr<VXLString> Describe() override;

 private:
  struct Reply {
    std::u16string client;
    int port;
    std::u16string st;
    std::u16string timerName;
    int timerId;
  };
  bool Schedule(const std::u16string& st);
  void SendReply(const Reply& reply);

  std::unique_ptr<VXLString> m_client;
  int m_port = 0;
  StatusNotifier* m_owner;
  UPnPControlDevice* m_device;
  std::unique_ptr<VXLString> m_udn;
  int m_serviceId = 0;
  std::vector<Reply> m_pending;
  int m_mx = 0;
};
