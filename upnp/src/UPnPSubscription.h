// One GENA subscriber of one service, kept in the service's subscriber list.
#pragma once

#include <cstdint>
#include <memory>

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>

// Stores what is known of one subscriber: SID, callback list, peer address, timeout and event key.
// Timeout and key are kept just as given; expiry and counting are up to the caller. Strings and
// list belong to the object.
class UPnPSubscription : public VXLUncopyable {
 public:
  UPnPSubscription();
  ~UPnPSubscription() override;
  void SetSID(const VXLString* sid);
  std::unique_ptr<VXLString> GetSID() const;  // a copy
  // Lent, and possibly null, which is why FindSubscription tests it before comparing.
  const VXLString* SIDRef() const { return m_sid.get(); }
  void SetCallbackURLs(VXLLinkedList* urls);  // takes the list over
  void AddCallbackURL(const VXLString* url);
  // The list is lent; the caller must not delete it.
  VXLLinkedList* GetCallbackURLs() const { return m_urls.get(); }
  void ClearCallbackURLs();
  void SetPeerAddress(const VXLString* address);
  std::unique_ptr<VXLString> GetPeerAddress() const;  // a copy
  void SetTimeout(int seconds) { m_timeout = seconds; }
  int GetTimeout() const { return m_timeout; }
  void SetEventKey(std::uint32_t key) { m_eventKey = key; }
  std::uint32_t GetEventKey() const { return m_eventKey; }

 private:
  std::unique_ptr<VXLString> m_sid;
  std::unique_ptr<VXLLinkedList> m_urls;
  std::unique_ptr<VXLString> m_peer;
  int m_timeout = 0;
  std::uint32_t m_eventKey = 0;
};
