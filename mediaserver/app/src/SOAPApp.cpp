#include "dmsapp/SOAPApp.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include <vxl/DMSApp.h>
#include <vxl/upnp/SOAP.h>

namespace {

std::mutex g_generatorMutex;
SOAPAppGenerator* g_generator = nullptr;

// Index = service number; the error rows refer to it.
constexpr const char16_t* kServices[] = {
    u"",
    u"urn:schemas-upnp-org:service:ContentDirectory",
    u"urn:schemas-upnp-org:service:ConnectionManager",
    u"urn:schemas-upnp-org:service:AVTransport",
};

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

constexpr const char16_t* kFaultTemplate =
    u"<s:Fault>\r\n<faultcode>s:Client</faultcode>\r\n<faultstring>UPnPError</faultstring>\r\n<detail>\r\n"
    u"<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\r\n<errorCode>%d</errorCode>\r\n"
    u"<errorDescription>%s</errorDescription>\r\n</UPnPError>\r\n</detail>\r\n</s:Fault>";

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n";
constexpr const char* kTail = "\r\n</s:Body>\r\n</s:Envelope>";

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

char* CopyNarrow(const char* text, int* length) {
  *length = static_cast<int>(std::strlen(text));
  auto* out = static_cast<char*>(DMSAppMemAlloc(*length + 1));
  if (out != nullptr) {
    std::memcpy(out, text, static_cast<size_t>(*length) + 1);
  }
  return out;
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD so the body stays valid UTF-8.
std::string ToUtf8(const VXLChar* text, int length) {
  std::string out;
  out.reserve(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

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
  DMSAppMemFree(body_);
  DMSAppMemFree(head_);
  DMSAppMemFree(tail_);
}

int SOAPAppMessage::SetBody(const VXLString* body) {
  if (body == nullptr) {
    return 1;
  }
  DMSAppMemFree(body_);
  body_ = nullptr;
  bodyLength_ = 0;
  std::string utf8 = ToUtf8(body->GetBuffer() != nullptr ? body->GetBuffer() : u"", body->GetLength());
  auto* buffer = static_cast<char*>(DMSAppMemAlloc(static_cast<int64_t>(utf8.size()) + 1));
  if (buffer == nullptr) {
    return 3;
  }
  DMSAppMemSet(buffer, 0, static_cast<int64_t>(utf8.size()) + 1);
  DMSAppMemCopy(buffer, utf8.data(), static_cast<int64_t>(utf8.size()));
  body_ = buffer;
  bodyLength_ = static_cast<int>(utf8.size());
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

void SOAPAppGenerator::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_generatorMutex);
  delete g_generator;
  g_generator = nullptr;
}

int SOAPAppGenerator::GenerateSOAPBody(const VXLString* serviceType, const VXLString* actionName,
                                       VXLLinkedList* outputs, SOAPAppMessage* message) {
  if (serviceType == nullptr || actionName == nullptr || outputs == nullptr || message == nullptr) {
    return 1;
  }
  VXLString text(100);
  if (text.GetBuffer() == nullptr) {
    return 1;
  }
  const VXLChar* action = actionName->GetBuffer() != nullptr ? actionName->GetBuffer() : u"";
  const VXLChar* service = serviceType->GetBuffer() != nullptr ? serviceType->GetBuffer() : u"";
  // Appended piece by piece: a Result of DIDL-Lite is far longer than Format's scratch.
  text.Append(u"<u:");
  text.Append(action);
  text.Append(u"Response xmlns:u=\"");
  text.Append(service);
  text.Append(u"\">\r\n");
  outputs->MoveFirst();
  int count = outputs->GetCount();
  for (int i = 0; i < count; ++i) {
    auto* arg = static_cast<CDSArgument*>(i == 0 ? outputs->GetCurrent() : outputs->MoveNext());
    if (arg == nullptr) {
      break;
    }
    text.Append(u"<");
    text.Append(arg->name);
    text.Append(u">");
    text.Append(arg->value);
    text.Append(u"</");
    text.Append(arg->name);
    text.Append(u">\r\n");
  }
  text.Append(u"</u:");
  text.Append(action);
  text.Append(u"Response>");
  if (text.GetBuffer() == nullptr) {
    return 1;
  }
  message->SetBody(&text);
  return 0;
}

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
