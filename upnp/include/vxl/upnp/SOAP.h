// SOAP pieces of the stack: the envelope around a body (as UTF-8 bytes), the UPnP fault bodies
// of the two error tables, the success body of an action, and the message templates.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>

class SOAPMessage : public VXLUncopyable {
 public:
  SOAPMessage();
  ~SOAPMessage() override;
  // 0 built; 1 no body; 3 no memory. Replaces an earlier message.
  int SetSOAPBody(const VXLString* body);
  // The same from a UTF-8 body of `length` bytes, without a round trip through wide text.
  int SetSOAPBodyUtf8(const char* body, size_t length);
  // The same, taking the body over: a large answer is not copied on its way to the socket.
  int SetSOAPBodyUtf8(std::string body);
  // The whole envelope in one piece (joined on first use); null when no message was built.
  const char* GetMessage() const;
  int GetMessageLength() const;
  // Whether the body is a SOAP Fault (its first element's local name is "Fault").
  bool IsFault() const { return m_fault; }
  // The envelope as the three pieces a sender writes one after the other.
  std::string_view Head() const { return m_head; }
  const std::string& Body() const { return m_body; }
  std::string_view Tail() const;

 private:
  std::string_view m_head;  // empty: no message
  std::string m_body;
  mutable std::string m_joined;
  bool m_fault = false;
};

class SOAPGenerator : public VXLUncopyable {
 public:
  static SOAPGenerator* GetInstance();
  static void DestroyInstance();
  // 0 the fault of the device table's row for `code` is in the message; 1 otherwise.
  int GenerateErrorSOAPBody(int code, SOAPMessage* message);

 private:
  SOAPGenerator() = default;
};

// The UPnP fault body (the same template as SOAPGenerator's).
constexpr const char16_t* kUPnPFaultTemplate =
    u"<s:Fault>\r\n<faultcode>s:Client</faultcode>\r\n<faultstring>UPnPError</faultstring>\r\n<detail>\r\n"
    u"<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\r\n<errorCode>%d\r\n</errorCode>\r\n"
    u"<errorDescription>%s\r\n</errorDescription>\r\n</UPnPError>\r\n</detail>\r\n</s:Fault>";

// The description of a code in the device's table, or null.
const char16_t* SOAPDeviceErrorText(int code);
// The description of a code for a service type (without version) in the service table, or null.
const char16_t* SOAPServiceErrorText(int code, const VXLString* serviceType);

// The two bodies below are the application's interface (the media server's action paths): raw
// new texts the caller deletes.
// New success body "<u:ActionResponse ...>" of {name, value} ArgumentList records, or null.
VXLString* SOAPActionResponseBody(const VXLString* serviceType, const VXLString* actionName, VXLLinkedList* arguments);
// New fault body for a code and service type, or null.
VXLString* UPnPErrorSOAPBody(int code, const VXLString* serviceType);

class UPnPHelper : public VXLUncopyable {
 public:
  static UPnPHelper* GetInstance();
  static int DestroyInstance();
  VXLString MSearchTemplate{
      u"M-SEARCH * HTTP/1.1\r\nST: %s\r\nMX: %d\r\nMAN: \"ssdp:discover\"\r\nHOST: 239.255.255.250:1900\r\n\r\n"};
  VXLString MSearchToHostTemplate{
      u"M-SEARCH * HTTP/1.1\r\nHOST: %s:%d\r\nMAN: \"ssdp:discover\"\r\nST: %s\r\nMX: 10\r\n\r\n"};
  VXLString SubscribeTemplate{
      u"SUBSCRIBE %s HTTP/1.1\r\nCALLBACK: <http://%s:%d%s/>\r\nNT: upnp:event\r\nTIMEOUT: Second-%d\r\nHOST: "
      u"%s\r\n\r\n"};
  VXLString UnsubscribeTemplate{u"UNSUBSCRIBE %s HTTP/1.1\r\nHOST: %s\r\nSID: uuid:%s\r\n\r\n"};
  VXLString RenewTemplate{u"SUBSCRIBE %s HTTP/1.1\r\nHOST: %s\r\nSID: uuid:%s\r\nTIMEOUT: Second-%d\r\n\r\n"};
  VXLString SoapPostVersionTemplate{
      u"POST %s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\nSOAPACTION: \"%s:%s#%s\"\r\nCONTENT-TYPE: "
      u"%s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"};
  VXLString SoapEnvelopeVersionTemplate{
      u"<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
      u"s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      u"xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:%s xmlns:u=\"%s:%s\">%s</u:%s></s:Body></"
      u"s:Envelope>"};
  VXLString ControlNamespace{u"urn:schemas-upnp-org:control-1-0"};
  VXLString SoapPostTemplate{
      u"POST %s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\nSOAPACTION: \"%s#%s\"\r\nCONTENT-TYPE: "
      u"%s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"};
  VXLString SoapEnvelopeTemplate{
      u"<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      u"xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:%s xmlns:u=\"%s\">%s</u:%s></s:Body></"
      u"s:Envelope>"};
  VXLString QueryStateVariableAction{u"QueryStateVariable"};
  VXLString SoapResponseOkHead{
      u"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nDATE: "
      u"%s\r\nEXT:\r\nSERVER: UPnP/1.0\r\nConnection: close\r\n\r\n"};
  VXLString SoapResponseErrorHead{
      u"HTTP/1.1 500 Internal Server Error\r\nContent-Length: %d\r\nContent-Type: text/xml; "
      u"charset=\"utf-8\"\r\nDATE: %s\r\nEXT:\r\nSERVER: UPnP/1.0\r\nConnection: close\r\n\r\n"};

 private:
  UPnPHelper() = default;
};
