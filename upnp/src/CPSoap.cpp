// SOAP actions of the control point: the POST on a new connection, and the reply (action
// response or fault) handed to the profile.
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/text/Ascii.h>
#include <vxl/text/Utf.h>
#include <vxl/upnp/SOAP.h>

#include "CPHandlers.h"

using namespace cpdetail;

namespace {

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
    if (t[i] == u'%' && i + 1 < t.size() && (t[i + 1] == u's' || t[i + 1] == u'd') && next != arguments.end()) {
      out += *next++;
      ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

}  // namespace

int UPnPCPDevice::VXLSendSOAPRequestPacket(std::unique_ptr<UPnPSOAPRequest> request) {
  if (!request || request->path.empty() || request->host.empty() || request->serviceType.empty() ||
      request->serviceVersion.empty() || request->actionName.empty() || request->deviceIP.empty()) {
    VXLDebugPrint(2, u"[UPnPCPDevice::VXLSendSOAPRequestPacket ] Input argument is NULL \n");
    return -1;
  }
  static constexpr char16_t kContentType[] = u" text/xml; charset=\"utf-8\"";
  UPnPHelper* templates = UPnPHelper::GetInstance();
  const bool query = vxl::text::EqualsIgnoreAsciiCase(request->actionName, u"QueryStateVariable");
  const UPnPSOAPRequest& r = *request;
  Text body;
  Text message;
  if (!query) {
    body = Fill(templates->SoapEnvelopeVersionTemplate,
                {r.actionName, r.serviceType, r.serviceVersion, r.body, r.actionName});
    const Text length = Decimal(vxl::text::Utf8Length(body));
    message = Fill(templates->SoapPostVersionTemplate, {r.path, m_userAgent, r.host, r.serviceType, r.serviceVersion,
                                                        r.actionName, kContentType, length, body});
  } else {
    if (r.body.empty()) {
      VXLDebugPrint(2, u"[UPnPCPDevice::VXLSendSOAPRequestPacket ] nSoapBodyLen is 0 \n");
      return -1;
    }
    const Text ns = Str(&templates->ControlNamespace);
    body = Fill(templates->SoapEnvelopeTemplate, {r.actionName, ns, r.body, r.actionName});
    message =
        Fill(templates->SoapPostTemplate, {r.path, m_userAgent, r.host, ns, Str(&templates->QueryStateVariableAction),
                                           kContentType, Decimal(vxl::text::Utf8Length(body)), body});
  }
  return SendRequest(this, request->deviceIP, request->devicePort, message, &UPnPCPDevice::CPProfileHTTPReceived);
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
    info.SetActionId(socket);
    info.SetActionName(action.get());
    info.SetArgumentList(arguments);
    info.SetServiceType(type.get());
    m_profile->HandleActionResponse(&info);
    FreeArgumentListList(arguments);
    return;
  }
  cprules::Text code, description;
  cprules::ParseFault(body, &code, &description);
  auto codeText = Make(code);
  auto descriptionText = Make(description);
  m_profile->HandleActionErrorResponse(socket, codeText.get(), descriptionText.get(), 1);
}

void UPnPCPDevice::CloseClientSocket(int socket) {
  if (socket != -1) CnC::VXLCloseClientSocket(socket);
}
