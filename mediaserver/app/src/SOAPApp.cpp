/*
 * Turns the outputs of an action, or an error code, into the XML body of a SOAP response and
 * stores it as UTF-8 in a SOAPAppMessage, which also holds the constant envelope text that goes
 * before and after it. Outputs arrive either as a list of CDSArgument objects, which is converted
 * to UTF-8 first, or directly as a UTF-8 array; both routes end in the same assembly code. Errors
 * take their description from a small local table and then from the stack's own, and are formatted
 * through a fault template. One shared generator is created on demand under a mutex.
 */
#include "SOAPApp.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <vxl/DMSApp.h>
#include <vxl/text/Utf.h>
#include <vxl/upnp/SOAP.h>

namespace {

// Guards creation and deletion of g_generator, not the use of the generator after GetInstance has
// returned it.
std::mutex g_generatorMutex;
SOAPAppGenerator* g_generator = nullptr;

// Index = service number; the error rows refer to it.
constexpr const char16_t* kServices[] = {
    u"",
    u"urn:schemas-upnp-org:service:ContentDirectory",
    u"urn:schemas-upnp-org:service:ConnectionManager",
    u"urn:schemas-upnp-org:service:AVTransport",
};

// service is an index into kServices, so reordering that array changes which service a row applies
// to.
struct ErrorRow {
  int code;
  int service;
  const char16_t* description;
};

// The stack's fault table (SOAPServiceErrorText) with the two rows the media server adds for
// uploads into the ContentDirectory.
constexpr ErrorRow kApplicationErrors[] = {
    {730, 1, u"Upload Cancelled"},
    {812, 1, u"Disk Full"},
};

// The placeholders take the error code first and the description second, in the order
// GenerateErrorSOAPBody passes them to Format.
constexpr const char16_t* kFaultTemplate =
    u"<s:Fault>\r\n<faultcode>s:Client</faultcode>\r\n<faultstring>UPnPError</faultstring>\r\n<detail>\r\n"
    u"<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\r\n<errorCode>%d</errorCode>\r\n"
    u"<errorDescription>%s</errorDescription>\r\n</UPnPError>\r\n</detail>\r\n</s:Fault>";

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n";
constexpr const char* kTail = "\r\n</s:Body>\r\n</s:Envelope>";

// Returns 0 for a missing or unknown service type. No row of kApplicationErrors uses 0, so such a
// type never matches a local description.
int ServiceNumber(const VXLString* serviceType) {
  if (serviceType == nullptr || serviceType->GetBuffer() == nullptr) {
    return 0;
  }
  for (int i = 0; i < static_cast<int>(sizeof(kServices) / sizeof(kServices[0])); ++i) {
    if (serviceType->Compare(kServices[i]) == 0) {
      return i;
    }
  }
  return 0;
}

// The reported length leaves out the terminator, though it is allocated and copied. The memory
// comes from DMSAppMemAlloc, so the destructor has to hand it back through DMSAppMemFree.
char* CopyNarrow(const char* text, int* length) {
  *length = static_cast<int>(std::strlen(text));
  auto* out = static_cast<char*>(DMSAppMemAlloc(*length + 1));
  if (out != nullptr) {
    std::memcpy(out, text, static_cast<size_t>(*length) + 1);
  }
  return out;
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD so the body stays valid UTF-8.
std::string ToUtf8(const VXLString* text) {
  if (text == nullptr || text->GetBuffer() == nullptr) {
    return std::string();
  }
  return vxl::text::Utf16ToUtf8(std::u16string_view(text->GetBuffer(), static_cast<size_t>(text->GetLength())));
}

}  // namespace

// Copies both texts and owns the copies. A null name or value becomes an empty string, so both
// members are set after construction.
CDSArgument::CDSArgument(const VXLChar* n, const VXLChar* v)
    : name(new VXLString(n != nullptr ? n : u"")), value(new VXLString(v != nullptr ? v : u"")) {}

CDSArgument::~CDSArgument() {
  delete name;
  delete value;
}

void FreeCDSArgumentList(VXLLinkedList* list) {
  if (list == nullptr) {
    return;
  }
  list->Clear([](void* data) { delete static_cast<CDSArgument*>(data); });
  delete list;
}

// Local rows win over the stack's table, but only if code and service both match: 812 for
// ContentDirectory gives "Disk Full", while 812 for AVTransport is left to the stack.
const VXLChar* SOAPAppErrorDescription(int errorCode, const VXLString* serviceType) {
  int service = ServiceNumber(serviceType);
  for (const ErrorRow& row : kApplicationErrors) {
    if (row.code == errorCode && row.service == service) {
      return row.description;
    }
  }
  return SOAPServiceErrorText(errorCode, serviceType);
}

SOAPAppMessage::SOAPAppMessage() {
  head_ = CopyNarrow(kHead, &headLength_);
  tail_ = CopyNarrow(kTail, &tailLength_);
}

SOAPAppMessage::~SOAPAppMessage() {
  DMSAppMemFree(head_);
  DMSAppMemFree(tail_);
}

int SOAPAppMessage::SetBody(const VXLString* body) {
  if (body == nullptr) {
    return 1;
  }
  return SetBodyUtf8(ToUtf8(body));
}

int SOAPAppMessage::SetBodyUtf8(std::string body) {
  body_ = std::move(body);
  hasBody_ = true;
  return 0;
}

SOAPAppGenerator::SOAPAppGenerator() : faultTemplate_(new VXLString(kFaultTemplate)) {}
SOAPAppGenerator::~SOAPAppGenerator() { delete faultTemplate_; }

SOAPAppGenerator* SOAPAppGenerator::GetInstance() {
  std::lock_guard<std::mutex> lock(g_generatorMutex);
  if (g_generator == nullptr) {
    g_generator = new SOAPAppGenerator();
  }
  return g_generator;
}

// Resetting the pointer lets a later GetInstance create a fresh generator. Pointers obtained
// earlier are dangling after this call.
void SOAPAppGenerator::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_generatorMutex);
  delete g_generator;
  g_generator = nullptr;
}

int SOAPAppGenerator::GenerateSOAPBody(const VXLString* serviceType, const VXLString* actionName,
                                       VXLLinkedList* outputs, SOAPAppMessage* message) {
  if (outputs == nullptr) {
    return 1;
  }
  std::vector<std::string> names;
  std::vector<std::string> values;
  for (VXLListNode* n = outputs->GetHeadNode(); n != nullptr; n = n->next) {
    auto* arg = static_cast<CDSArgument*>(n->data);
    // A null entry ends the conversion, so arguments behind it do not reach the body.
    if (arg == nullptr) {
      break;
    }
    names.push_back(ToUtf8(arg->name));
    values.push_back(ToUtf8(arg->value));
  }
  // The c_str() pointers are taken only now that names is complete. While it was still growing, a
  // reallocation could move short strings, whose characters sit inside the string object, and
  // leave earlier pointers dangling.
  std::vector<SOAPAppOutput> utf8(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    utf8[i] = SOAPAppOutput{names[i].c_str(), values[i]};
  }
  return GenerateSOAPBody(serviceType, actionName, utf8.data(), utf8.size(), message);
}

int SOAPAppGenerator::GenerateSOAPBody(const VXLString* serviceType, const VXLString* actionName,
                                       const SOAPAppOutput* outputs, size_t count, SOAPAppMessage* message) {
  // A null array is fine with a count of 0, which is what an empty vector may pass; the action
  // element is then written without arguments.
  if (serviceType == nullptr || actionName == nullptr || (outputs == nullptr && count != 0) || message == nullptr) {
    return 1;
  }
  const std::string action = ToUtf8(actionName);
  const std::string service = ToUtf8(serviceType);
  static constexpr std::string_view kOpen = "<u:";
  static constexpr std::string_view kResponse = "Response xmlns:u=\"";
  static constexpr std::string_view kOpenEnd = "\">\r\n";
  static constexpr std::string_view kClose = "</u:";
  static constexpr std::string_view kCloseEnd = "Response>";
  size_t size = kOpen.size() + action.size() + kResponse.size() + service.size() + kOpenEnd.size() + kClose.size() +
                action.size() + kCloseEnd.size();
  // Adds up the exact length so that the text is allocated once. Name "Index" with value "12"
  // needs 2 * 5 + 2 + 7 = 19 bytes, the 7 being the brackets, slash and line break. A change to
  // the appends below belongs here as well.
  for (size_t i = 0; i < count; ++i) {
    size += 2 * std::strlen(outputs[i].name) + outputs[i].value.size() + outputs[i].more[0].size() +
            outputs[i].more[1].size() + 7;  // <n>v</n>\r\n
  }
  std::string text;
  text.reserve(size);
  text.append(kOpen).append(action).append(kResponse).append(service).append(kOpenEnd);
  for (size_t i = 0; i < count; ++i) {
    text.append("<").append(outputs[i].name).append(">");
    // The two extra pieces follow the value directly, so a long value can be supplied in parts
    // without being joined beforehand.
    text.append(outputs[i].value).append(outputs[i].more[0]).append(outputs[i].more[1]);
    text.append("</").append(outputs[i].name).append(">\r\n");
  }
  text.append(kClose).append(action).append(kCloseEnd);
  return message->SetBodyUtf8(std::move(text));
}

// The message is changed only in the last step. A code that is not positive, a code without a
// description or a failed format returns 1 and leaves the earlier body in place.
int SOAPAppGenerator::GenerateErrorSOAPBody(int errorCode, const VXLString* serviceType, SOAPAppMessage* message) {
  if (errorCode <= 0 || message == nullptr) {
    return 1;
  }
  const VXLChar* description = SOAPAppErrorDescription(errorCode, serviceType);
  if (description == nullptr) {
    return 1;
  }
  VXLString text;
  text.Format(faultTemplate_->GetBuffer(), errorCode, description);
  if (text.GetBuffer() == nullptr || text.GetLength() == 0) {
    return 1;
  }
  message->SetBody(&text);
  return 0;
}
