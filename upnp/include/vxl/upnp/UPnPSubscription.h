// One GENA subscriber of one service, kept in the service's subscriber list.
#pragma once

#include <cstdint>

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>

class UPnPSubscription : public VXLUncopyable {
 public:
  UPnPSubscription();
  ~UPnPSubscription() override;
  void SetSID(const VXLString* sid);
  VXLString* GetSID() const;  // a copy
  const VXLString* SIDRef() const { return m_sid; }
  void SetCallbackURLs(VXLLinkedList* urls);  // takes the list over
  void AddCallbackURL(const VXLString* url);
  VXLLinkedList* GetCallbackURLs() const { return m_urls; }
  void ClearCallbackURLs();
  void SetPeerAddress(const VXLString* address);
  VXLString* GetPeerAddress() const;  // a copy
  void SetTimeout(int seconds) { m_timeout = seconds; }
  int GetTimeout() const { return m_timeout; }
  void SetEventKey(std::uint32_t key) { m_eventKey = key; }
  std::uint32_t GetEventKey() const { return m_eventKey; }

 private:
  VXLString* m_sid = nullptr;
  VXLLinkedList* m_urls;
  VXLString* m_peer = nullptr;
  int m_timeout = 0;
  std::uint32_t m_eventKey = 0;
};
