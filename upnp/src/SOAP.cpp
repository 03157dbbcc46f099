// SOAP envelopes, fault bodies and action response bodies.
#include <vxl/upnp/SOAP.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <vxl/VXLConversion.h>
#include <vxl/VXLInstance.h>
#include <vxl/VXLPlatform.h>
#include <vxl/upnp/UPnPModel.h>

namespace {

// Both heads stop just inside the open Body element, which the tail closes. They have static
// storage, so a message can refer to them by string_view without a copy.
constexpr const char kHeadWithDeclaration[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n";
constexpr const char kHead[] =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n";
constexpr const char kTail[] = "\r\n</s:Body>\r\n</s:Envelope>";

struct DeviceError {
  int code;
  const char16_t* text;
};
// Codes with one text regardless of service; SOAPServiceErrorText uses the other table, where a
// code from 701 up depends on the service.
constexpr DeviceError kDeviceErrors[] = {
    {401, u"Invalid Action"},
    {402, u"Invalid Args"},
    {412, u"precondition failed"},
    {501, u"Action Failed"},
    {600, u"Argument Value Invalid"},
    {601, u"Argument Value Out of Range"},
    {602, u"Optional Action Not implemented"},
    {603, u"Out of Memory"},
    {604, u"Human Intervention Required"},
    {605, u"String Argument Too Long"},
    {606, u"Action not authorized"},
    {607, u"Signature failure"},
    {608, u"Signature missing"},
    {609, u"Not encrypted"},
    {610, u"Invalid Sequence"},
    {611, u"Invalid control URL"},
    {612, u"No such session"},
    {701, u"No such object"},
    {702, u"No contents"},
    {703, u"Read error"},
    {704, u"Format not supported for playback"},
    {705, u"Transport is locked"},
    {706, u"Invalid connection reference."},
    {708, u"Invalid search criteria"},
    {709, u"Invalid sort criteria"},
    {710, u"No such container"},
    {711, u"Illegal seek target"},
    {712, u"Bad metadata"},
    {713, u"Restricted parent object"},
    {714, u"Illegal MIME-type"},
    {715, u"Content BUSY"},
    {716, u"Resource not found"},
    {717, u"Play speed not supported"},
    {718, u"Invalid InstanceID"},
    {720, u"Cannot process the request"},
};

struct ServiceError {
  int code;
  int service;  // 0 every service, 1 ContentDirectory, 2 ConnectionManager, 3 AVTransport
  const char16_t* text;
};
// Codes up to 612 apply to every service. From 701 the same number repeats with another meaning:
// 701 is "No such object" for service 1, but "Transition not available" for service 3.
constexpr ServiceError kServiceErrors[] = {
    {401, 0, u"Invalid Action"},
    {402, 0, u"Invalid Arguments"},
    {412, 0, u"precondition failed"},
    {501, 0, u"Action Failed"},
    {600, 0, u"Argument Value Invalid"},
    {601, 0, u"Argument Value Out of Range"},
    {602, 0, u"Optional Action Not implemented"},
    {603, 0, u"Out of Memory"},
    {604, 0, u"Human Intervention Required"},
    {605, 0, u"String Argument Too Long"},
    {606, 0, u"Action not authorized"},
    {607, 0, u"Signature failure"},
    {608, 0, u"Signature missing"},
    {609, 0, u"Not encrypted"},
    {610, 0, u"Invalid Sequence"},
    {611, 0, u"Invalid control URL"},
    {612, 0, u"No such session"},
    {701, 1, u"No such object"},
    {702, 1, u"Invalid CurrentTagValue"},
    {703, 1, u"Invalid NewTagValue"},
    {704, 1, u"Required tag"},
    {705, 1, u"Read only tag"},
    {706, 1, u"Parameter Mismatch"},
    {708, 1, u"Unsupported or invalid search criteria"},
    {709, 1, u"Unsupported or invalid sort criteria"},
    {710, 1, u"No such container"},
    {711, 1, u"Restricted object"},
    {712, 1, u"Bad metadata"},
    {713, 1, u"Restricted parent object"},
    {714, 1, u"No such source resource"},
    {715, 1, u"Source resource access denied"},
    {716, 1, u"Transfer busy"},
    {717, 1, u"No such file transfer"},
    {718, 1, u"No such destination resource"},
    {719, 1, u"Destination resource access denied"},
    {720, 1, u"Cannot process the request"},
    {721, 1, u"Restricted source parent object"},
    {722, 1, u"Incompatible parent class"},
    {723, 1, u"Illegal destination"},
    {701, 2, u"Incompatible protocol info"},
    {702, 2, u"Incompatible directions"},
    {703, 2, u"Insufficient network resources"},
    {704, 2, u"Local restrictions"},
    {705, 2, u"Access denied"},
    {706, 2, u"Invalid connection reference"},
    {707, 2, u"Not in network"},
    {708, 2, u"Connection Table overflow"},
    {709, 2, u"Internal processing resources exceeded"},
    {710, 2, u"Internal memory resources exceeded"},
    {711, 2, u"Internal storage system capabilities exceeded"},
    {701, 3, u"Transition not available"},
    {702, 3, u"No contents"},
    {703, 3, u"Read error"},
    {704, 3, u"Format not supported for playback"},
    {705, 3, u"Transport is locked"},
    {706, 3, u"Write error"},
    {707, 3, u"Media is protected or not writable"},
    {708, 3, u"Format not supported for recording"},
    {709, 3, u"Media is full"},
    {710, 3, u"Seek mode not supported"},
    {711, 3, u"Illegal seek target"},
    {712, 3, u"Play mode not supported"},
    {713, 3, u"Record quality not supported"},
    {714, 3, u"Illegal MIME-type"},
    {715, 3, u"Content BUSY"},
    {716, 3, u"Resource not found"},
    {717, 3, u"Play speed not supported"},
    {718, 3, u"Invalid InstanceID"},
    {719, 3, u"DRM error"},
    {720, 3, u"Expired content"},
    {721, 3, u"Non-allowed use"},
    {722, 3, u"Cannot determine allowed uses"},
    {723, 3, u"Exhausted allowed use"},
    {724, 3, u"Device authentication failure"},
    {725, 3, u"Device revocation"},
    {726, 3, u"Invalid StateVariableList"},
    {727, 3, u"Ill-formed CSV List"},
    {728, 3, u"Invalid State Variable Value"},
    {729, 3, u"Invalid Service Type"},
    {730, 3, u"Invalid Service Id"},
};

// The order carries meaning: position plus one is the service number used in the table above, so
// both must change together.
constexpr const char16_t* kServiceTypes[] = {
    u"urn:schemas-upnp-org:service:ContentDirectory",
    u"urn:schemas-upnp-org:service:ConnectionManager",
    u"urn:schemas-upnp-org:service:AVTransport",
};

VXLInstance<SOAPGenerator> g_generator;
VXLInstance<UPnPHelper> g_helper;

// The local name of the first element of a UTF-8 body ("s:Fault" gives "Fault").
bool FirstElementIsFault(const char* p, size_t n) {
  // For s:Fault in angle brackets the name starts at 1, the colon at 2 moves the start to 3, and
  // the closing bracket stops the scan at 8; 8 - 3 = 5 letters are then compared.
  size_t i = 0;
  while (i < n && p[i] != '<') ++i;
  // Steps past the opening bracket. Without one, i and start both become n + 1, the length is 0
  // and the answer is false.
  size_t start = ++i;
  while (i < n && p[i] != '>' && p[i] != ' ' && p[i] != '/' && p[i] != '\r' && p[i] != '\n' && p[i] != '\t') {
    // A namespace prefix is dropped by restarting the name after the colon.
    if (p[i] == ':') start = i + 1;
    ++i;
  }
  // The length is checked first, which keeps the comparison inside the body; letter case counts
  // here.
  return i - start == 5 && std::memcmp(p + start, "Fault", 5) == 0;
}

// Whether the body holds the control namespace, ignoring letter case. Every occurrence ends in
// "-1-0", which has no letters: the candidates are the '-' bytes (memchr runs at memory speed;
// a DIDL answer has a few per object), and only those followed by "1-0" get the caseless compare.
bool HasControlNamespace(const char* p, size_t n) {
  static constexpr char kNamespace[] = "urn:schemas-upnp-org:control-1-0";
  // The namespace has 32 characters: a head of 28 and the tail of 4 that begins with the dash.
  constexpr size_t kLength = sizeof kNamespace - 1;
  constexpr size_t kTailLength = 4;
  constexpr size_t kHeadLength = kLength - kTailLength;
  // A shorter body cannot hold the namespace, and the starting position below would lie beyond its
  // end.
  if (n < kLength) return false;
  const char* end = p + n;
  // The search starts at offset 28, so each dash found has room for the whole head in front of it;
  // the condition keeps at least 4 bytes ahead.
  for (const char* from = p + kHeadLength; from + kTailLength <= end;) {
    // The last 3 bytes are left out of the search, so "1-0" can be read after any dash found. With
    // 4 bytes left, just one is searched.
    const auto* dash = static_cast<const char*>(std::memchr(from, '-', static_cast<size_t>(end - from) - 3));
    if (dash == nullptr) return false;
    // The cheap 3-byte test comes first and spares most dashes the caseless comparison of 28
    // bytes.
    if (std::memcmp(dash + 1, "1-0", 3) == 0 && strncasecmp(dash - kHeadLength, kNamespace, kHeadLength) == 0) {
      return true;
    }
    // Goes on right after this dash, not after its tail, because the next dash may be the one that
    // matches.
    from = dash + 1;
  }
  return false;
}

}  // namespace

SOAPMessage::SOAPMessage() = default;
SOAPMessage::~SOAPMessage() = default;

// Returns 1 for a missing body; otherwise the text is converted to UTF-8 and the result of the
// byte version is passed on.
int SOAPMessage::SetSOAPBody(const VXLString* body) {
  if (body == nullptr || body->GetBuffer() == nullptr) {
    VXLDebugPrint(2, u"[SOAPMessage::SetSOAPBody] SoapBody is NULL.. \n");
    return 1;
  }
  char* utf8 = VXLStringToUtf8(body);
  // A failed conversion is stored as an empty body, so the message still has a valid envelope.
  const int result = SetSOAPBodyUtf8(utf8 != nullptr ? utf8 : "", utf8 != nullptr ? std::strlen(utf8) : 0);
  // Can be freed here because the call above made its own copy.
  VXLMemFree(utf8);
  return result;
}

// Copies the bytes, so the caller keeps its buffer. The length counts, not a terminator.
int SOAPMessage::SetSOAPBodyUtf8(const char* body, size_t bodyLength) {
  if (body == nullptr) {
    VXLDebugPrint(2, u"[SOAPMessage::SetSOAPBody] SoapBody is NULL.. \n");
    return 1;
  }
  std::string copy;
  try {
    copy.assign(body, bodyLength);
  } catch (const std::bad_alloc&) {
    VXLDebugPrint(2, u"[SOAPMessage::SetSOAPBody] CORE_MEMORY_NOT_AVAILABLE.. \n");
    // The message has not been touched yet, so it keeps its former body when memory runs out.
    return 3;
  }
  // The move selects the overload that takes the string itself and avoids a second copy.
  return SetSOAPBodyUtf8(std::move(copy));
}

int SOAPMessage::SetSOAPBodyUtf8(std::string body) {
  // The joined text belongs to the old body. GetMessage rebuilds it only when it is empty, so
  // leaving it would send the previous message; shrinking also returns its memory.
  m_joined.clear();
  m_joined.shrink_to_fit();
  // The body must be in place before the two tests below, which read the member and not the
  // parameter.
  m_body = std::move(body);
  // A fault body (it carries the control namespace) goes without the XML declaration.
  m_head = HasControlNamespace(m_body.data(), m_body.size()) ? std::string_view(kHead)
                                                             : std::string_view(kHeadWithDeclaration);
  // Decided separately from the head: this looks at the name of the first element, the head at the
  // namespace anywhere in the body.
  m_fault = FirstElementIsFault(m_body.data(), m_body.size());
  return 0;
}

// An empty head means that no body was ever set; the tail is then empty too, and the total length
// is 0.
std::string_view SOAPMessage::Tail() const { return m_head.empty() ? std::string_view() : std::string_view(kTail); }

// Counts UTF-8 bytes, not characters, and needs no joined text.
int SOAPMessage::GetMessageLength() const { return static_cast<int>(m_head.size() + m_body.size() + Tail().size()); }

// Returns null before a body is set and when memory runs out. The pointer belongs to the message
// and holds only until the next body is set.
const char* SOAPMessage::GetMessage() const {
  if (m_head.empty()) return nullptr;
  // The parts are joined on the first request and kept, so later calls return the same text at no
  // cost.
  if (m_joined.empty()) {
    try {
      // Reserving the full length first means the three appends need no further allocation.
      m_joined.reserve(static_cast<size_t>(GetMessageLength()));
      m_joined.append(m_head).append(m_body).append(Tail());
    } catch (const std::bad_alloc&) {
      // Back to empty, so a later call tries again.
      m_joined.clear();
      return nullptr;
    }
  }
  return m_joined.c_str();
}

// The function passed in creates the object when the holder needs one.
SOAPGenerator* SOAPGenerator::GetInstance() {
  return g_generator.Get([] { return new SOAPGenerator(); });
}
void SOAPGenerator::DestroyInstance() { g_generator.Destroy(); }

// Returns null for a code without an entry, such as 707 or 719; callers use that to reject the
// code.
const char16_t* SOAPDeviceErrorText(int code) {
  for (const DeviceError& e : kDeviceErrors) {
    if (e.code == code) return e.text;
  }
  return nullptr;
}

// For 701 and the AVTransport type the service becomes 3, the 701 entries of services 1 and 2 are
// passed over, and the text is "Transition not available".
const char16_t* SOAPServiceErrorText(int code, const VXLString* serviceType) {
  // Stays 0 for a null or unlisted type; such a caller gets texts only for the general codes,
  // since no entry from 701 up has service 0.
  int service = 0;
  for (int i = 0; i < 3 && serviceType != nullptr; ++i) {
    if (serviceType->Compare(kServiceTypes[i]) == 0) service = i + 1;
  }
  for (const ServiceError& e : kServiceErrors) {
    // Codes up to 700 match on the number alone, whatever the service.
    if (e.code == code && (e.code <= 700 || e.service == service)) return e.text;
  }
  return nullptr;
}

// Returns 1 and leaves the message as it was when the code is not positive, has no text, or there
// is no message.
int SOAPGenerator::GenerateErrorSOAPBody(int code, SOAPMessage* message) {
  if (code <= 0 || message == nullptr) {
    VXLDebugPrint(2, u"[SOAPGenerator::GenerateErrorSOAPBody] Invalid Args!!! \n");
    return 1;
  }
  const char16_t* text = SOAPDeviceErrorText(code);
  if (text == nullptr) {
    VXLDebugPrint(2, u"[SOAPGenerator::GenerateErrorSOAPBody] Invalid Error code!!! \n");
    return 1;
  }
  // The fault is built as a wide text from the template with the code and its description;
  // SetSOAPBody then converts it and picks the head.
  VXLString body;
  body.Format(kUPnPFaultTemplate, code, text);
  message->SetSOAPBody(&body);
  return 0;
}

// For the action Browse with one argument Result of value 5, the body is a BrowseResponse element
// in the namespace of the service type, holding a Result element with the text 5. Arguments keep
// the order of the list.
VXLString* SOAPActionResponseBody(const VXLString* serviceType, const VXLString* actionName, VXLLinkedList* arguments) {
  if (serviceType == nullptr || actionName == nullptr) {
    VXLDebugPrint(2, u"[SOAPGenerator] Invalid Args!!!");
    return nullptr;
  }
  std::unique_ptr<VXLString> body(new (std::nothrow) VXLString());
  if (body == nullptr) {
    VXLDebugPrint(2, u"[SOAPGenerator] SOAP Message allocation fail!!!");
    return nullptr;
  }
  body->Format(u"<u:%sResponse xmlns:u=\"%s\">\r\n", actionName->GetBuffer(), serviceType->GetBuffer());
  // A null list is allowed and gives a response without arguments.
  for (VXLListNode* n = arguments != nullptr ? arguments->GetHeadNode() : nullptr; n != nullptr; n = n->next) {
    auto* a = static_cast<ArgumentList*>(n->data);
    // One argument without a name voids the whole response; the unique_ptr frees the part already
    // built.
    if (a == nullptr || a->name == nullptr) {
      VXLDebugPrint(2, u"[SOAPGenerator] Invalid Args!!!");
      return nullptr;
    }
    body->Append(u"<");
    body->Append(a->name.get());
    body->Append(u">");
    // A missing value leaves the element empty. The text is appended unchanged, so it must already
    // be fit to stand inside XML.
    if (a->value != nullptr) body->Append(a->value.get());
    body->Append(u"</");
    body->Append(a->name.get());
    body->Append(u">\r\n");
  }
  body->Append(u"</u:");
  body->Append(actionName);
  body->Append(u"Response>");
  return body.release();  // the C interface's raw text: the caller deletes it
}

// Takes its text by service, unlike GenerateErrorSOAPBody: 702 for ContentDirectory is "Invalid
// CurrentTagValue" here and "No contents" there.
VXLString* UPnPErrorSOAPBody(int code, const VXLString* serviceType) {
  if (serviceType == nullptr) return nullptr;
  const char16_t* text = SOAPServiceErrorText(code, serviceType);
  // A code unknown for this service gives null instead of a fault with an empty description, so
  // the caller has to handle null.
  if (text == nullptr) return nullptr;
  auto body = std::make_unique<VXLString>();
  body->Format(kUPnPFaultTemplate, code, text);
  return body.release();  // the C interface's raw text: the caller deletes it
}

UPnPHelper* UPnPHelper::GetInstance() {
  return g_helper.Get([] { return new UPnPHelper(); });
}
// The result is 1 in every case and does not tell whether an instance existed.
int UPnPHelper::DestroyInstance() {
  g_helper.Destroy();
  return 1;
}
