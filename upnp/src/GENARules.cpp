// GENA rules (UPnP Device Architecture 1.0, clause 4).
#include "GENARules.h"

#include <climits>
#include <memory>
#include <random>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>

namespace gena {

namespace {
// The digits and the minus sign are ASCII, so widening each char to a char16_t gives the right
// UTF-16 text.
std::u16string Num(long long v) {
  const std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}
// Folds ASCII letters only: 'A' (65) becomes 'a' (97), and other characters stay as they are. It
// works on its own copy of the text.
std::u16string Lower(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return s;
}
}  // namespace

// Works in two passes: the first checks the whole list, the second keeps the matching URLs. A
// malformed entry therefore returns 400 before anything is added to urls. The caller passes an
// empty vector, because the final 412 is decided by whether it holds anything.
int ParseCallback(const std::u16string& value, const std::u16string& subscriber, std::vector<std::u16string>* urls) {
  std::u16string rest = value;
  std::vector<std::u16string> all;
  for (;;) {
    size_t i = 0;
    while (i < rest.size() && (rest[i] == u' ' || rest[i] == u'\t')) ++i;
    if (i == rest.size()) break;
    if (rest[i] != u'<') return 400;
    const size_t close = rest.find(u'>', i);
    if (close == std::u16string::npos) return 400;
    const std::u16string url = rest.substr(i + 1, close - i - 1);
    if (url.find(u"http://") == std::u16string::npos) return 400;
    all.push_back(url);
    rest = rest.substr(close + 1);
  }
  if (all.empty()) return 400;
  // Only the subscriber's own address may receive its events (a CALLBACK naming another host
  // would turn the device into a traffic reflector).
  for (const std::u16string& url : all) {
    // SplitUrl drops the port, so a URL on any port of the subscriber matches. The comparison is
    // of exact text.
    if (SplitUrl(url).host == subscriber) urls->push_back(url);
  }
  return urls->empty() ? 412 : 0;
}

int TimeoutSeconds(const VXLString* header) {
  if (header == nullptr || header->GetBuffer() == nullptr) return kDefaultTimeout;
  // Tested first because "infinite" has no digits and would otherwise fall back to the default.
  if (header->FindNoCase(u"Second-infinite") >= 0) return kInfiniteTimeout;
  const int at = header->FindNoCase(u"TIMEOUT:");
  if (at < 0) return kDefaultTimeout;
  // 8 is the length of "TIMEOUT:".
  const VXLChar* p = header->GetBuffer() + at + 8;
  const VXLChar* end = header->GetBuffer() + header->GetLength();
  while (p < end && (*p == u' ' || *p == u'\t')) ++p;
  static const char16_t kSecond[] = u"second-";
  // Matches "second-" without regard to ASCII case and leaves p on the first digit.
  for (int i = 0; i < 7; ++i, ++p) {
    if (p >= end) return kDefaultTimeout;
    const VXLChar c = (*p >= u'A' && *p <= u'Z') ? static_cast<VXLChar>(*p + 32) : *p;
    if (c != kSecond[i]) return kDefaultTimeout;
  }
  long long seconds = 0;
  int digits = 0;
  // Twelve digits fit easily in a long long, so the sum can't overflow before the range check.
  // "Second-600" gives 600, "Second-3000000" gives 1800, and "Second--5" stops at the second minus
  // with no digits and also gives 1800.
  while (p < end && *p >= u'0' && *p <= u'9' && digits < 12) {
    seconds = seconds * 10 + (*p - u'0');
    ++p;
    ++digits;
  }
  if (digits == 0 || seconds <= 0 || seconds > kMaxTimeout) return kDefaultTimeout;
  return static_cast<int>(seconds);
}

Url SplitUrl(const std::u16string& text) {
  Url url;
  std::u16string rest = text;
  size_t scheme = rest.find(u"http://");
  if (scheme != std::u16string::npos) {
    rest = rest.substr(scheme + 7);
  } else if ((scheme = rest.find(u"https://")) != std::u16string::npos) {
    rest = rest.substr(scheme + 8);
  }
  const size_t slash = rest.find(u'/');
  // When there is no slash, npos makes substr take the whole rest; the host below relies on the
  // same with the colon.
  const std::u16string hostPort = rest.substr(0, slash);
  if (slash != std::u16string::npos) url.path = rest.substr(slash);
  const size_t colon = hostPort.find(u':');
  url.host = hostPort.substr(0, colon);
  if (colon != std::u16string::npos) {
    long long port = 0;
    // Stops at the first non-digit or once the value reaches 65536, so it can't pass 655359 and
    // fits the int below.
    for (size_t i = colon + 1; i < hostPort.size() && hostPort[i] >= u'0' && hostPort[i] <= u'9' && port < 65536; ++i) {
      port = port * 10 + (hostPort[i] - u'0');
    }
    url.port = static_cast<int>(port);
    url.hasPort = true;
  }
  return url;
}

std::u16string PropertySet(const std::vector<std::pair<std::u16string, std::u16string>>& variables) {
  std::u16string body = u"<?xml version=\"1.0\"?>\r<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
  for (const auto& v : variables) {
    VXLString raw(v.second.c_str());
    // An empty value skips the escaper, and a null result from it is treated as empty too; both
    // give an element without text.
    const std::unique_ptr<VXLString> escaped(v.second.empty() ? nullptr : VXLConversion::DlnaEscapeXmlValue(&raw));
    const std::u16string value =
        escaped != nullptr && escaped->GetBuffer() != nullptr ? std::u16string(escaped->GetBuffer()) : std::u16string();
    body += u"<e:property><" + v.first + u">" + value + u"</" + v.first + u"></e:property>";
  }
  body += u"</e:propertyset>";
  return body;
}

// bodyBytes counts UTF-8 bytes, not UTF-16 units: one "é" is 1 unit but 2 bytes. Utf8Length gives
// that number.
std::u16string NotifyHeader(const Url& url, int bodyBytes, const std::u16string& sid, std::uint32_t seq) {
  std::u16string h = u"NOTIFY " + url.path + u" HTTP/1.1\r\n";
  h += u"HOST: " + url.host + (url.hasPort ? u":" + Num(url.port) : u"") + u"\r\n";
  h += u"Content-Type: text/xml; charset=\"utf-8\"\r\n";
  h += u"Content-Length: " + Num(bodyBytes) + u"\r\n";
  h += u"NT: upnp:event\r\nNTS: upnp:propchange\r\n";
  h += u"SID: " + sid + u"\r\n";
  h += u"SEQ: " + Num(seq) + u"\r\n";
  h += u"Connection: close\r\n";
  h += u"User-Agent: SSDP CD Events\r\n";
  h += u"Cache-Control: no-cache\r\n\r\n";
  return h;
}

std::u16string MulticastNotifyHeader(const std::u16string& usn, const std::u16string& svcid, std::uint32_t seq,
                                     const std::vector<std::u16string>& levels, int bodyBytes) {
  std::u16string h = u"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.246:7900\r\n";
  h += u"Content-Type: text/xml; charset=\"utf-8\"\r\n";
  if (!usn.empty()) h += u"USN: " + usn + u"\r\n";
  if (!svcid.empty()) h += u"SVCID: " + svcid + u"\r\n";
  h += u"NT: upnp:event\r\nNTS: upnp:propchange\r\n";
  h += u"SEQ: " + Num(seq) + u"\r\n";
  for (const std::u16string& level : levels) h += u"LVL: " + level + u"\r\n";
  h += u"Content-Length: " + Num(bodyBytes) + u"\r\n\r\n";
  return h;
}

// Key 0 returns 1 and leaves 2; key 7 returns 7 and leaves 8.
std::uint32_t SeqForEvent(std::uint32_t* key) {
  if (*key == 0) *key = 1;
  const std::uint32_t seq = *key;
  *key = *key + 1;  // unsigned: 4294967295 wraps to 0, which the next event turns into 1
  return seq;
}

// USNs are compared without ASCII case, and an unknown one is taken with whatever SEQ it brings.
// With 5 stored, 5 and 1 are refused and leave it unchanged, while 6 or 4 is taken and replaces
// it. The table has no lock, so calls on one table must not overlap.
bool MulticastSeqTable::Accept(const std::u16string& usn, long long seq) {
  for (auto& entry : m_last) {
    if (Lower(entry.first) != Lower(usn)) continue;
    if (entry.second == seq) return false;
    if (seq == 1 && entry.second != 1 && entry.second != -1) return false;
    entry.second = seq;
    return true;
  }
  m_last.emplace_back(usn, seq);
  return true;
}

std::u16string RandomUuid() {
  static std::random_device device;
  // The distribution is over int because the standard does not allow character types here.
  std::uniform_int_distribution<int> byte(0, 255);
  unsigned char b[16];
  for (unsigned char& x : b) x = static_cast<unsigned char>(byte(device));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4 (RFC 4122, 4.4)
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
  // 32 hex digits, 4 hyphens and the closing null make 37; only the first 36 are returned.
  char text[37];
  snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::u16string(text, text + 36);
}

// The converted bytes exist only to be counted and are freed before returning.
int Utf8Length(const std::u16string& text) {
  VXLString s(text.c_str());
  char* bytes = VXLStringToUtf8(&s);
  const int n = VXLStrLenA(bytes);
  VXLMemFree(bytes);
  return n;
}

}  // namespace gena
