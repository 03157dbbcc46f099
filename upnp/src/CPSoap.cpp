// SOAP actions of the control point: the POST on a new connection, and the reply (action
// response or fault) handed to the profile.
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/http/HTTPUtility.h>
#include <vxl/text/Ascii.h>
#include <vxl/text/Utf.h>
#include <vxl/upnp/SOAP.h>

#include "CPHandlers.h"

using namespace cpdetail;

namespace {

// The digits are plain ASCII, so widening each char to a char16_t keeps the number's text: 1024
// becomes the four characters "1024".
Text Decimal(std::size_t n) {
  const std::string digits = std::to_string(n);
  return Text(digits.begin(), digits.end());
}

// The template with each %s / %d replaced by the next argument in turn (the arguments are
// already text). Unlike Format it has no size limit: an action's arguments may be long.
Text Fill(const VXLString& pattern, std::initializer_list<Text> arguments) {
  const std::u16string_view t = View(&pattern);
  auto next = arguments.begin();
  Text out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A placeholder is replaced only while arguments are left. Later ones, and a % before another
    // character or at the very end, are copied as they stand: with the single argument X, "a%sb%d"
    // gives "aXb%d".
    if (t[i] == u'%' && i + 1 < t.size() && (t[i + 1] == u's' || t[i + 1] == u'd') && next != arguments.end()) {
      // The argument goes straight to the output and is not scanned again, so a "%s" inside a SOAP
      // body stays as text and takes no argument from a later placeholder.
      out += *next++;
      ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

}  // namespace

// ---- the request record ----

namespace {

void SetText(std::u16string* field, const VXLString* text, const char16_t* setter) {
  // Clearing comes first, so a null argument leaves the field empty instead of keeping the old
  // value. VXLSendSOAPRequestPacket then refuses the request if the field is one it requires.
  field->clear();
  if (text == nullptr) {
    VXLDebugPrint(2, u"[UPnPSOAPRequest::%s] input argument is NULL \n", setter);
    return;
  }
  *field = Str(text);
}

}  // namespace

void UPnPSOAPRequest::setUPnPDeviceIP(const VXLString* ip) { SetText(&m_ip, ip, u"setUPnPDeviceIP"); }
void UPnPSOAPRequest::setServiceType(const VXLString* type) { SetText(&m_serviceType, type, u"setServiceType"); }
void UPnPSOAPRequest::setServiceVersion(const VXLString* version) {
  SetText(&m_serviceVersion, version, u"setServiceVersion");
}
void UPnPSOAPRequest::setSoapActionName(const VXLString* name) { SetText(&m_action, name, u"setSoapActionName"); }
void UPnPSOAPRequest::setSoapBody(const VXLString* body) { SetText(&m_body, body, u"setSoapBody"); }

void UPnPSOAPRequest::setAbsolutePath(const VXLString* location, const VXLString* urlBase,
                                      const VXLString* controlURL) {
  // Dropping the host, the path and the split flag with the old URL makes the getters split again;
  // otherwise they would return parts of the previous address.
  m_absolute.clear();
  m_host.clear();
  m_path.clear();
  m_split = false;
  if (controlURL == nullptr) {
    VXLDebugPrint(2, u"[UPnPSOAPRequest::setAbsolutePath] input argument is NULL \n");
    return;
  }
  // Declared outside the if because location may point to it until the extraction call at the end.
  VXLString fallback;
  if (location == nullptr) {
    // Without a location the base is built from the device's IP and port, so both must be set
    // before this call.
    if (m_ip.empty() || m_port == 0) {
      VXLDebugPrint(2, u"[UPnPSOAPRequest::setAbsolutePath] upnpdevie ip is NULL or port is 0 \n");
      return;
    }
    fallback.Format(u"http://%s:%d/", m_ip.c_str(), m_port);
    location = &fallback;
  }
  m_absolute = Take(HTTPUtility::extractAbsolutePathFromSvcURL(controlURL, urlBase, location));
}

void UPnPSOAPRequest::SplitAbsolutePath() {
  // The URL is split once, on the first getter call. While it is empty m_split stays false, so a
  // URL set later is still split.
  if (m_split || m_absolute.empty()) return;
  auto absolute = Make(m_absolute);
  m_host = Take(HTTPUtility::getHostFromAbsolutePath(absolute.get()));
  m_path = Take(HTTPUtility::getRelativePathFromAbsolutePath(absolute.get()));
  m_split = true;
}

const std::u16string& UPnPSOAPRequest::getHost() {
  SplitAbsolutePath();
  return m_host;
}

const std::u16string& UPnPSOAPRequest::getRelativePath() {
  SplitAbsolutePath();
  return m_path;
}

// ---- sending and replies ----

int UPnPCPDevice::VXLSendSOAPRequestPacket(std::unique_ptr<UPnPSOAPRequest> request) {
  // An empty SOAP body is not refused here, because only QueryStateVariable needs one. The request
  // is owned by this function and is freed on every return.
  if (!request || request->getRelativePath().empty() || request->getHost().empty() ||
      request->getServiceType().empty() || request->getServiceVersion().empty() ||
      request->getSoapActionName().empty() || request->getUPnPDeviceIP().empty()) {
    VXLDebugPrint(2, u"[UPnPCPDevice::VXLSendSOAPRequestPacket ] Input argument is NULL \n");
    return -1;
  }
  static constexpr char16_t kContentType[] = u" text/xml; charset=\"utf-8\"";
  UPnPHelper* templates = UPnPHelper::GetInstance();
  UPnPSOAPRequest& r = *request;
  const Text& action = r.getSoapActionName();
  const bool query = vxl::text::EqualsIgnoreAsciiCase(action, u"QueryStateVariable");
  Text body;
  Text message;
  if (!query) {
    // Fill matches arguments by position alone, so this list must keep the order of the template's
    // placeholders; the action name is passed twice.
    body = Fill(templates->SoapEnvelopeVersionTemplate,
                {action, r.getServiceType(), r.getServiceVersion(), r.getSoapBody(), action});
    // The length counts UTF-8 bytes, as the declared charset requires, not UTF-16 units: "é" is
    // one unit but adds 2. It must be taken from the finished body.
    const Text length = Decimal(vxl::text::Utf8Length(body));
    message =
        Fill(templates->SoapPostVersionTemplate, {r.getRelativePath(), m_userAgent, r.getHost(), r.getServiceType(),
                                                  r.getServiceVersion(), action, kContentType, length, body});
  } else {
    if (r.getSoapBody().empty()) {
      VXLDebugPrint(2, u"[UPnPCPDevice::VXLSendSOAPRequestPacket ] nSoapBodyLen is 0 \n");
      return -1;
    }
    const Text ns = Str(&templates->ControlNamespace);
    body = Fill(templates->SoapEnvelopeTemplate, {action, ns, r.getSoapBody(), action});
    message = Fill(templates->SoapPostTemplate,
                   {r.getRelativePath(), m_userAgent, r.getHost(), ns, Str(&templates->QueryStateVariableAction),
                    kContentType, Decimal(vxl::text::Utf8Length(body)), body});
  }
  return SendRequest(this, r.getUPnPDeviceIP(), r.getUPnPDevicePort(), message, &UPnPCPDevice::CPProfileHTTPReceived);
}

void UPnPCPDevice::CPProfileHTTPReceived(HTTPInfo* message) {
  if (message == nullptr || message->GetHeader() == nullptr || m_profile == nullptr) return;
  const int socket = message->GetSocket();
  const std::u16string_view body = View(message->GetBody());
  if (cprules::ContainsNoCase(View(message->GetHeader()), u"HTTP/1.1 200")) {
    cprules::ActionReply reply;
    if (!cprules::ParseActionResponse(body, &reply)) return;  // the profile's time-out ends the action
    auto* arguments = new VXLLinkedList();
    for (const auto& [name, value] : reply.arguments)
      arguments->Append(new ArgumentList(Make(name).get(), Make(value).get()));
    auto action = Make(reply.action);
    auto type = Make(reply.serviceType);
    SOAPResponseInfo info;
    // The socket number identifies the action to the profile, both here and in the error call
    // below.
    info.SetActionId(socket);
    info.SetActionName(action.get());
    info.SetArgumentList(arguments);
    info.SetServiceType(type.get());
    m_profile->HandleActionResponse(&info);
    // The list is released as soon as the handler returns, and info is a local, so the profile
    // must copy whatever it keeps.
    FreeArgumentListList(arguments);
    return;
  }
  cprules::Text code, description;
  // The result can be ignored: for a missing or unreadable fault ParseFault still fills in a code
  // and a text, so the profile gets an error either way.
  cprules::ParseFault(body, &code, &description);
  auto codeText = Make(code);
  auto descriptionText = Make(description);
  m_profile->HandleActionErrorResponse(socket, codeText.get(), descriptionText.get(), 1);
}

void UPnPCPDevice::CloseClientSocket(int socket) {
  if (socket != -1) CnC::VXLCloseClientSocket(socket);
}
