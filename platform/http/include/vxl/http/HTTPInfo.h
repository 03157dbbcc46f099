// Parsed HTTP, HTTPU and HTTPMU messages as the protocol handlers receive them.
#pragma once

#include <cstdint>
#include <memory>

#include <vxl/http/Platform.h>

// Method codes of HTTPInfo::GetMethod.
enum {
  VXL_HTTP_METHOD_GET = 1,
  VXL_HTTP_METHOD_HEAD = 2,
  VXL_HTTP_METHOD_POST = 4,
  VXL_HTTP_METHOD_SUBSCRIBE = 8,
  VXL_HTTP_METHOD_UNSUBSCRIBE = 16,
  VXL_HTTP_METHOD_NOTIFY = 32,
};

// Transports, used by the servers, clients and the handler registry.
enum {
  VXL_TRANSPORT_TCP = 0,
  VXL_TRANSPORT_HTTPU = 1,
  VXL_TRANSPORT_HTTPMU = 2,
};

// One complete message. Owns all its texts; text getters return the message's own text.
class HTTPInfo : public VXLUncopyable {
 public:
  HTTPInfo();
  ~HTTPInfo() override;

  int GetSocket() const { return m_socket; }
  void SetSocket(int socket) { m_socket = socket; }
  int GetPort() const { return m_port; }
  void SetPort(int port) { m_port = port; }
  int GetMethod() const { return m_method; }
  void SetMethod(int method) { m_method = method; }
  int GetHttpVersion() const { return m_httpVersion; }
  void SetHttpVersion(int version) { m_httpVersion = version; }
  int IsConnectionClose() const { return m_close; }
  void SetConnectionClose(int close) { m_close = close; }
  std::uint8_t GetDlnaVersion() const { return m_dlnaVersion; }
  void SetDlnaVersion(std::uint8_t version) { m_dlnaVersion = version; }
  int GetTransportKind() const { return m_transport; }
  void SetTransportKind(int transport) { m_transport = transport; }
  int GetBodyKind() const { return m_bodyKind; }
  void SetBodyKind(int kind) { m_bodyKind = kind; }

  VXLString* GetPath() const { return m_path.get(); }
  VXLString* GetHeader() const { return m_header.get(); }
  VXLString* GetBody() const { return m_body.get(); }
  VXLString* GetUserAgent() const { return m_userAgent.get(); }
  VXLString* GetMacAddress() const { return m_mac.get(); }
  VXLString* GetIPAddress() const { return m_addressText.get(); }
  VXLString* GetClientIPAddress() const { return m_addressText.get(); }
  std::uint32_t GetIPAddressValue() const { return m_address; }

  // Store a copy; null clears.
  void SetHeader(const VXLString* header);
  void SetBody(const VXLString* body);
  // Take the text over instead of copying it (the engine hands on what it assembled).
  void SetHeader(std::unique_ptr<VXLString> header) { m_header = std::move(header); }
  void SetBody(std::unique_ptr<VXLString> body) { m_body = std::move(body); }
  // The body moves out (null when there is none), for a handler that keeps it past its callback.
  std::unique_ptr<VXLString> TakeBody() { return std::move(m_body); }
  void SetPath(const VXLString* path);
  // Take ownership. A null MAC keeps the old one.
  void SetUserAgent(VXLString* agent);
  void SetMacAddress(VXLString* mac);

  // Stores the address (network order) and its dotted form.
  void SetPeerAddress(std::uint32_t address);

  // New text with the peer's MAC ("%02X-..."), empty when unknown, null without memory.
  static VXLString* LookupMacAddress(const VXLString* address);

  // New text of the standard error reply for the status code; 1 when `out` is null, else 0.
  static int GetErrorResponse(int code, VXLString** out);

  // Value of the header line whose name (given with its colon, as "CALLBACK:") occurs anywhere
  // in the header, ignoring case; leading blanks dropped; new text or null.
  VXLString* GetHeaderValue(const char16_t* name) const;

 private:
  std::uint32_t m_address = 0;
  std::unique_ptr<VXLString> m_addressText;
  std::unique_ptr<VXLString> m_mac;
  int m_port = 0;
  int m_socket = -1;
  int m_bodyKind = 0;
  int m_method = VXL_HTTP_METHOD_GET;
  std::unique_ptr<VXLString> m_path;
  int m_httpVersion = 0;
  int m_close = 0;
  std::unique_ptr<VXLString> m_header;
  std::unique_ptr<VXLString> m_body;
  std::unique_ptr<VXLString> m_userAgent;
  std::uint8_t m_dlnaVersion = 15;
  int m_transport = VXL_TRANSPORT_TCP;
};

// Every live HTTPInfo, so that stack shutdown can free messages a handler never released.
class HTTPInfoManager : public VXLUncopyable {
 public:
  static HTTPInfoManager* GetInstance();
  static void DestroyInstance();
  void Register(HTTPInfo* info);
  void Unregister(HTTPInfo* info);
  // Unregisters from the live manager, if any (never creates one).
  static void UnregisterFromCurrent(HTTPInfo* info);
  int GetCount();
  ~HTTPInfoManager() override;

 private:
  HTTPInfoManager();
  struct State;
  std::unique_ptr<State> m_state;
};
