// The control point's message rules (see CPRules.h). Every read checks its bounds first: the
// inputs come straight from the network.
#include "CPRules.h"

#include <memory>

#include <vxl/text/Ascii.h>
#include <vxl/upnp/XMLReader.h>

namespace cprules {
namespace {

constexpr std::size_t npos = Text::npos;

// Blanks are space and tab alone; line ends are dealt with by LineEnd.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The end of the line that starts at `from`: the position of its "\r\n" (or lone '\n'), or npos.
std::size_t LineEnd(View text, std::size_t from) {
  const std::size_t lf = text.find(u'\n', from);
  if (lf == npos) return npos;
  // The test `lf > from` keeps the look back inside the current line. In "A\r\nB" from 0 the '\n'
  // is at 2 and the result is 1, the position of the '\r'.
  return lf > from && text[lf - 1] == u'\r' ? lf - 1 : lf;
}

// Value of the header line "name:" (name given without the colon) at the start of a line,
// leading blanks dropped, trailing blanks kept out; `found` tells whether the line exists.
Text HeaderValue(View header, View name, bool* found = nullptr) {
  if (found != nullptr) *found = false;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = LineEnd(header, pos);
    // A last line without a line end still counts as a line and runs to the end of the text.
    const std::size_t stop = end == npos ? header.size() : end;
    const View line = header.substr(pos, stop - pos);
    // The colon must follow the name directly, so looking for "NT" does not stop at an "NTS:"
    // line. The size test comes first because it makes reading line[name.size()] valid.
    if (line.size() > name.size() && line[name.size()] == u':' &&
        vxl::text::EqualsIgnoreAsciiCase(line.substr(0, name.size()), name)) {
      std::size_t v = name.size() + 1;
      while (v < line.size() && IsBlank(line[v])) ++v;
      std::size_t e = line.size();
      while (e > v && IsBlank(line[e - 1])) --e;
      if (found != nullptr) *found = true;
      return Text(line.substr(v, e - v));
    }
    if (end == npos) break;
    // Steps over two characters for "\r\n" and over one for a lone '\n', which mirrors what
    // LineEnd returned.
    pos = header[end] == u'\r' ? end + 2 : end + 1;
  }
  return Text();
}

// Tells a header that is present but empty from one that is absent. HeaderValue returns an empty
// text for both, and "EXT:" normally carries no value.
bool HasHeader(View header, View name) {
  bool found = false;
  HeaderValue(header, name, &found);
  return found;
}

// Decimal digits at `pos` into *value (bounded so that it never overflows); false when none.
bool ReadNumber(View text, std::size_t pos, long long limit, long long* value) {
  if (pos >= text.size() || !IsDigit(text[pos])) return false;
  long long v = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    // The limit is tested after each digit, so `v` never exceeds it when the next multiplication
    // happens. The largest limit used here is 4294967295, and ten times that fits a long long
    // easily. A number above the limit gives false and leaves *value untouched.
    v = v * 10 + (text[pos] - u'0');
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

}  // namespace

std::size_t FindNoCase(View text, View what, std::size_t from) {
  // An empty `what` is found at `from` itself as long as that lies within the text. ContainsNoCase
  // is thus true for an empty `what`.
  if (what.empty()) return from <= text.size() ? from : npos;
  for (std::size_t i = from; i + what.size() <= text.size(); ++i) {
    if (vxl::text::EqualsIgnoreAsciiCase(text.substr(i, what.size()), what)) return i;
  }
  return npos;
}

bool ContainsNoCase(View text, View what) { return FindNoCase(text, what) != npos; }

// Takes the part of the USN before "::". "uuid:abc::urn:x" has its first colon at 4, the pair is
// found at 8, and the result is "uuid:abc", with its prefix kept. A USN without "::" is returned
// whole; one without any colon gives an empty text.
Text UdnFromUsn(View header) {
  bool found = false;
  const Text usn = HeaderValue(header, u"USN", &found);
  // A USN in a last line that has no line end may be cut short, so it yields no UDN.
  if (!found || LineEnd(header, FindNoCase(header, u"USN:")) == npos) return Text();
  const std::size_t colon = usn.find(u':');
  if (colon == npos) return Text();
  const std::size_t pair = usn.find(u"::", colon + 1);
  return usn.substr(0, pair == npos ? usn.size() : pair);
}

// Reads the lifetime in seconds: "max-age=1800" and "max-age = 1800" both give 1800. A missing
// header, a missing number, 0, or anything over 86400 gives kDefaultMaxAge, so the result is
// usable as an expiry time without another check.
int MaxAgeSeconds(View header) {
  const Text cache = HeaderValue(header, u"Cache-Control");
  const std::size_t directive = FindNoCase(cache, u"max-age");
  if (directive == npos) return kDefaultMaxAge;
  // The 7 is the length of "max-age", so an '=' belonging to an earlier directive is not picked
  // up.
  std::size_t eq = cache.find(u'=', directive + 7);
  if (eq == npos) return kDefaultMaxAge;
  std::size_t pos = eq + 1;
  while (pos < cache.size() && IsBlank(cache[pos])) ++pos;
  long long value = 0;
  // A day is the longest lifetime we keep; longer or unreadable values fall back.
  if (!ReadNumber(cache, pos, 86400, &value) || value <= 0) return kDefaultMaxAge;
  return static_cast<int>(value);
}

Text LocationOf(View header) {
  Text value = HeaderValue(header, u"Location");
  // The value ends at its first control character, which can still be there when a stray '\r' or
  // tab sits inside the line.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] < 0x20) {
      value.resize(i);
      break;
    }
  }
  const std::size_t pair = value.find(u"::");
  if (pair != npos) value.resize(pair);
  return value;
}

bool SplitLocation(View location, LocationParts* out) {
  constexpr View kScheme = u"http://";
  if (!vxl::text::StartsWithIgnoreAsciiCase(location, kScheme)) return false;
  const std::size_t hostStart = kScheme.size();
  const std::size_t slash = location.find(u'/', hostStart);
  const View hostPort = location.substr(hostStart, slash == npos ? npos : slash - hostStart);
  if (hostPort.empty()) return false;
  out->path = slash == npos ? Text() : Text(location.substr(slash));
  out->port = 80;
  const std::size_t colon = hostPort.find(u':');
  if (colon != npos) {
    long long port = 0;
    if (!ReadNumber(hostPort, colon + 1, 65535, &port) || port == 0) return false;
    out->port = static_cast<int>(port);
  }
  return true;
}

// Collects the name and value of each header line other than the four known ones. True means the
// header was complete; when the last line lacks its line end the pairs gathered so far are dropped
// and the result is false.
bool UnknownHeaders(View header, Pairs* out) {
  out->clear();
  // The first line is the request or status line, not a header, so reading starts after it.
  std::size_t end = LineEnd(header, 0);
  if (end == npos) return false;
  std::size_t pos = header[end] == u'\r' ? end + 2 : end + 1;
  while (pos < header.size()) {
    end = LineEnd(header, pos);
    if (end == npos) break;
    const View line = header.substr(pos, end - pos);
    // An empty line closes the header, and whatever follows belongs to the body.
    if (line.empty()) return true;
    static constexpr View kKnown[] = {u"HOST:", u"NT:", u"NTS:", u"USN:"};
    bool known = false;
    // The colon is part of the known names, so a header that merely begins with "NT" is still
    // reported as unknown.
    for (View k : kKnown) known = known || vxl::text::StartsWithIgnoreAsciiCase(line, k);
    const std::size_t colon = line.find(u':');
    if (!known && colon != npos) {
      std::size_t v = colon + 1;
      while (v < line.size() && IsBlank(line[v])) ++v;
      out->emplace_back(Text(line.substr(0, colon)), Text(line.substr(v)));
    }
    pos = header[end] == u'\r' ? end + 2 : end + 1;
  }
  // A header the transport handed over without its closing empty line ends at the text's end.
  if (pos >= header.size() && !header.empty()) return true;
  out->clear();
  return false;
}

// Sorts a packet by checking in a fixed order, and each early return leaves `kind` at its initial
// value or at Ignored. The UDN comes first because a packet that names no device cannot be
// assigned to one. Maximum age and location are filled before the kind is known, so they may be
// set in a packet that is not accepted.
SsdpPacket ClassifySsdp(View header, View targetType) {
  SsdpPacket p;
  p.udn = UdnFromUsn(header);
  if (header.empty() || p.udn.empty()) return p;
  p.maxAge = MaxAgeSeconds(header);
  p.location = LocationOf(header);
  const bool notify = vxl::text::StartsWithIgnoreAsciiCase(header, u"NOTIFY");
  if (!notify) {
    // Anything that is neither a NOTIFY nor a 200 answer ends here, such as another control
    // point's M-SEARCH.
    if (!vxl::text::StartsWithIgnoreAsciiCase(header, u"HTTP/1.1 200")) return p;
    const Text st = HeaderValue(header, u"ST");
    // ST and the location need a value, while SERVER and EXT need only be present.
    if (p.location.empty() || !HasHeader(header, u"SERVER") || st.empty() || !HasHeader(header, u"EXT")) return p;
    // Answers that name a service type tell nothing a device answer does not.
    if (ContainsNoCase(st, u"serviceType")) {
      p.kind = SsdpKind::Ignored;
      return p;
    }
    p.kind = SsdpKind::SearchResponse;
    return p;
  }
  const Text nt = HeaderValue(header, u"NT");
  const Text nts = HeaderValue(header, u"NTS");
  if (nt.empty()) {
    p.kind = SsdpKind::Ignored;
    return p;
  }
  // With a device type as target this also drops the announcements a device sends for
  // "upnp:rootdevice" and for its bare UUID, so one device is not reported several times.
  if (!ContainsNoCase(nt, targetType)) {
    p.kind = SsdpKind::Ignored;
    return p;
  }
  const bool alive = ContainsNoCase(nts, u"ssdp:alive");
  const bool byebye = ContainsNoCase(nts, u"ssdp:byebye");
  if (!alive && !byebye) return p;
  // Reached when the target type occurs in the type of a service announcement; those are ignored
  // like the service answers above.
  if (ContainsNoCase(nt, u"service")) {
    p.kind = SsdpKind::Ignored;
    return p;
  }
  if (alive) {
    // An alive message needs a location to fetch the description from. A byebye is not held to
    // this, since it carries no location.
    if (!ContainsNoCase(header, u"HTTP/1.1") || !HasHeader(header, u"SERVER") || p.location.empty()) return p;
    p.kind = SsdpKind::Alive;
    return p;
  }
  p.kind = ContainsNoCase(header, u"HTTP/1.1") ? SsdpKind::ByeBye : SsdpKind::Unusable;
  return p;
}

// Reads the number after the first blank: "HTTP/1.1 200 OK" gives 200. Without a blank, without
// digits behind it, or above 999 the result is -1, which callers treat as a failure because it
// lies outside 200 to 299.
int StatusCode(View header) {
  const std::size_t blank = header.find(u' ');
  long long code = 0;
  if (blank == npos || !ReadNumber(header, blank + 1, 999, &code)) return -1;
  return static_cast<int>(code);
}

// "Second-600" gives 600. A missing header or a value without "Second-" gives 1800, while
// "Second-infinite", "Second-0" and numbers beyond the int range give 300. The result is thus
// positive and fits an int.
int GrantedTimeout(View header) {
  const Text value = HeaderValue(header, u"TIMEOUT");
  const std::size_t second = FindNoCase(value, u"Second-");
  if (second == npos) return 1800;
  long long t = 0;
  if (!ReadNumber(value, second + 7, 0x7fffffff, &t) || t <= 0) return 300;
  return static_cast<int>(t);
}

// Removes the prefix so that SIDs compare equal whether or not the device sent "uuid:". Code that
// compares against this result must use the bare form as well.
Text SubscriptionSid(View header) {
  Text sid = HeaderValue(header, u"SID");
  if (vxl::text::StartsWithIgnoreAsciiCase(sid, u"uuid:")) sid.erase(0, 5);
  return sid;
}

// Decides what a reply means without changing anything itself; the caller carries out the returned
// step. `state` is 1 after a subscribe, 2 after a renewal and 3 after an unsubscribe. A status
// outside 200 to 299, another state or a missing SID returns the outcome with its initial step.
SubscribeOutcome ApplySubscribeReply(int state, View header, View heldSid) {
  SubscribeOutcome out;
  // Any answer ends an unsubscription: a refusal leaves nothing to wait for either.
  if (state == 3) {
    out.step = SubscribeStep::Unsubscribed;
    return out;
  }
  const int status = StatusCode(header);
  if (status < 200 || status > 299) return out;
  if (state != 1 && state != 2) return out;
  out.sid = SubscriptionSid(header);
  if (out.sid.empty()) return out;
  out.timeout = GrantedTimeout(header);
  out.renewalMs = RenewalDelayMs(out.timeout);
  if (state == 1) {
    out.step = SubscribeStep::Attach;
  } else {
    // A renewal must come back with the SID already held, compared exactly and without prefix. On
    // a mismatch the new SID and timeout are still in the outcome.
    out.step = out.sid == heldSid ? SubscribeStep::Update : SubscribeStep::SidMismatch;
  }
  return out;
}

// Returns the event key, or -1 when SEQ is missing, does not start with a digit or exceeds
// 4294967295. The key uses all 32 unsigned bits and 0 is a valid first key, hence the wider type
// and the negative error value.
long long EventSeq(View header) {
  bool found = false;
  const Text seq = HeaderValue(header, u"SEQ", &found);
  long long v = 0;
  if (!found || !ReadNumber(seq, 0, 0xffffffffLL, &v)) return -1;
  return v;
}

// The order of the checks fixes the verdict when several things are wrong: an unknown SID gives
// 412 even if NT is missing too. A missing NT or NTS is 400, a wrong one is 412, and so is a bad
// SEQ. The 1 is no HTTP status; it marks an empty header or a control point without subscriptions.
// `sidKnown` gets the SID without its prefix and must be callable once `anySubscription` is true.
int ValidateEventHeader(View header, bool anySubscription, const std::function<bool(View)>& sidKnown) {
  if (header.empty()) return 1;
  const Text sid = SubscriptionSid(header);
  if (sid.empty()) return 412;
  if (!anySubscription) return 1;
  if (!sidKnown(sid)) return 412;
  bool found = false;
  const Text nt = HeaderValue(header, u"NT", &found);
  if (!found) return 400;
  if (nt != u"upnp:event") return 412;
  const Text nts = HeaderValue(header, u"NTS", &found);
  if (!found) return 400;
  if (nts != u"upnp:propchange") return 412;
  if (EventSeq(header) < 0) return 412;
  return 0;
}

namespace {

// These deleters let the parsers below return at any point without leaking the reader or a node.
// Nodes are declared after the reader, so they are released before it.
struct ReaderDeleter {
  void operator()(XMLReader* r) const { XMLReaderDestroy(r); }
};
struct InfoDeleter {
  void operator()(XMLNodeInfo* i) const { XMLReaderFreeNodeInfo(i); }
};
using ReaderPtr = std::unique_ptr<XMLReader, ReaderDeleter>;
using InfoPtr = std::unique_ptr<XMLNodeInfo, InfoDeleter>;

View Of(const VXLString* s) {
  return s != nullptr && s->GetBuffer() != nullptr ? View(s->GetBuffer(), s->GetLength()) : View();
}

ReaderPtr Parse(View body) {
  // An empty body gives a null reader, which callers handle like a body that fails to parse.
  if (body.empty()) return nullptr;
  VXLString text(Text(body).c_str());
  return ReaderPtr(VXLXmlParserGetDomMA(&text));
}

// Attribute value of `name` (exact) in the node's attribute pairs.
Text Attribute(const XMLNodeInfo* info, View name) {
  // The array alternates names and values and ends with a null entry, so it is read in pairs; a
  // name without a value ends the search.
  for (VXLString** a = info->attributes; a != nullptr && a[0] != nullptr && a[1] != nullptr; a += 2) {
    if (Of(a[0]) == name) return Text(Of(a[1]));
  }
  return Text();
}

}  // namespace

bool ParseActionResponse(View body, ActionReply* out) {
  *out = ActionReply();
  ReaderPtr reader = Parse(body);
  if (!reader) return false;
  InfoPtr root(VXLXmlParserGetFirstNode(reader.get()));
  if (!root) return false;
  // The reader keeps its own position, and each child call descends one level from the node read
  // last: envelope, body, response, arguments. An extra call or a changed order would read the
  // wrong level.
  InfoPtr soapBody(VXLXmlParserGetChildNode(reader.get()));
  if (!soapBody || !(vxl::text::EqualsIgnoreAsciiCase(Of(soapBody->name), u"s:Body") ||
                     vxl::text::EqualsIgnoreAsciiCase(Of(soapBody->name), u"SOAP-ENV:Body")))
    return false;
  InfoPtr response(VXLXmlParserGetChildNode(reader.get()));
  if (!response) return false;
  const View name = Of(response->name);
  if (!(vxl::text::StartsWithIgnoreAsciiCase(name, u"u:") || vxl::text::StartsWithIgnoreAsciiCase(name, u"m:")))
    return false;
  constexpr View kSuffix = u"Response";
  // The first 2 is the length of the "u:" or "m:" prefix. "u:PlayResponse" has 14 characters, and
  // 14 - 2 - 8 leaves the 4 of "Play". The size test keeps that subtraction from wrapping around.
  if (name.size() < 2 + kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  out->action = Text(name.substr(2, name.size() - 2 - kSuffix.size()));
  // The namespace is looked up by the prefix letter in use, "xmlns:u" or "xmlns:m", and has to be
  // declared on the response element itself.
  const Text ns = Attribute(response.get(), Text(u"xmlns:") + Text(name.substr(0, 1)));
  if (ns.empty()) return false;
  if (ns.find(u"control-1-0") != npos) {
    out->serviceType = u"control-1-0";
  } else {
    // From "urn:schemas-upnp-org:service:AVTransport:1" the text between "service:" and the next
    // colon is kept, giving "AVTransport" without the version. A namespace lacking that second
    // colon is refused.
    const std::size_t service = ns.find(u"service:");
    if (service == npos) return false;
    const std::size_t colon = ns.find(u':', service + 8);
    if (colon == npos) return false;
    out->serviceType = ns.substr(service + 8, colon - service - 8);
  }
  // Arguments are kept in document order, duplicates included. The next sibling is fetched before
  // reset releases the current node.
  for (InfoPtr arg(VXLXmlParserGetChildNode(reader.get())); arg; arg.reset(XMLReaderGetNextSibling(reader.get()))) {
    out->arguments.emplace_back(Text(Of(arg->name)), Text(Of(arg->text)));
  }
  return true;
}

bool ParseFault(View body, Text* code, Text* description) {
  code->clear();
  description->clear();
  // Failures share one fixed code and description, so the caller has something to report even when
  // the body is no fault.
  auto fail = [&] {
    *code = u"8";
    *description = u"Xml not found in Control request ";
    return false;
  };
  ReaderPtr reader = Parse(body);
  if (!reader) return fail();
  InfoPtr root(VXLXmlParserGetFirstNode(reader.get()));
  if (!root) return fail();
  InfoPtr soapBody(VXLXmlParserGetChildNode(reader.get()));
  if (!soapBody || Of(soapBody->name) != u"s:Body") return fail();
  InfoPtr fault(VXLXmlParserGetChildNode(reader.get()));
  if (!fault || !vxl::text::StartsWithIgnoreAsciiCase(Of(fault->name), u"s:Fault")) return fail();
  // faultcode, faultstring, detail.
  InfoPtr child(VXLXmlParserGetChildNode(reader.get()));
  // The detail element is reached by position, two siblings after the first child, not by its
  // name.
  for (int i = 0; i < 2 && child; ++i) child.reset(XMLReaderGetNextSibling(reader.get()));
  if (!child) return fail();
  InfoPtr error(VXLXmlParserGetChildNode(reader.get()));
  if (!error) return fail();
  InfoPtr codeElement(VXLXmlParserGetChildNode(reader.get()));
  if (!codeElement) return true;  // a fault without an error code: both stay empty
  // An error code element without text is reported as 500. If the first element is not an error
  // code, both outputs stay empty and the result is still true.
  if (ContainsNoCase(Of(codeElement->name), u"errorcode")) {
    *code = Of(codeElement->text).empty() ? Text(u"500") : Text(Of(codeElement->text));
    InfoPtr desc(XMLReaderGetNextSibling(reader.get()));
    if (desc && ContainsNoCase(Of(desc->name), u"errordescription"))
      *description = Of(desc->text).empty() ? Text(u"Internal Server Error") : Text(Of(desc->text));
  }
  return true;
}

// Remembers the last key per source and tells whether an event is new. With 5 stored, another 5 is
// a repeat and 1 is refused, both leaving 5 in place; 0 is accepted, and after it 1 is accepted as
// well. An unknown source is accepted with whatever key it brings.
bool MulticastSeqTable::Accept(View usn, long long seq) {
  for (auto& [known, last] : m_entries) {
    if (!vxl::text::EqualsIgnoreAsciiCase(known, usn)) continue;
    if (last == seq) return false;  // a repeat
    // SEQ 1 is an old sequence starting over, unless the key wrapped: a device's key goes from
    // 4294967295 to 1, never through 0.
    if (seq == 1 && last != 0 && last != -1 && last != 0xffffffffLL) return false;
    last = seq;
    return true;
  }
  // A full table drops the entry added first, which bounds its size however many sources show up.
  // A dropped source counts as new when it is heard again.
  if (m_entries.size() >= kMaxSources) m_entries.erase(m_entries.begin());
  m_entries.emplace_back(Text(usn), seq);
  return true;
}

// The entries are keyed by USN, which contains the UDN, so this removes all sources of one device.
// erase returns the following position, and stepping past it would skip an entry.
void MulticastSeqTable::Forget(View udn) {
  for (auto it = m_entries.begin(); it != m_entries.end();)
    it = ContainsNoCase(it->first, udn) ? m_entries.erase(it) : it + 1;
}

// Gives each profile its own block of 10000 ids, so ids of different profiles do not collide:
// profile 2 starts at 1020000 with its limit at 1029999.
void HandlerIds::Reset(int profileId) {
  m_first = 1000000 + 10000 * profileId;
  m_next = m_first;
  m_limit = m_first + 9999;
}

// Hands out ids in rising order and starts over at the first one near the limit; for profile 2 the
// id after 1029997 is 1020000. Ids still in use are skipped, which matters after such a restart.
// An empty `inUse` accepts the first candidate, and -1 means that no free id was found.
int HandlerIds::Next(const std::function<bool(int)>& inUse) {
  for (int tries = 0; tries < 9999; ++tries) {
    int id = m_next++;
    if (m_next >= m_limit) {
      id = m_first;
      m_next = m_first + 1;
    }
    if (!inUse || !inUse(id)) return id;
  }
  return -1;
}

}  // namespace cprules
