/*
 * Turns the `source` element of a job profile into a CSourceProfile. The constructor reads the
 * start time and the filter module, then lets the `capture` attribute pick one Read...Capture
 * method. That method builds one source struct into m_source and, except for http, may set
 * m_subtitle. For the url capture the text of the url itself decides the struct, through
 * ClassifyUrl. Broken rules throw out of the constructor, so a CSourceProfile that exists has
 * passed every check here.
 */
#include "SourceProfile.h"

#include <boost/numeric/conversion/cast.hpp>

#include "ProfileRules.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {

using namespace rules;

namespace {

constexpr const char16_t* kSourceProfileFile = u"SourceProfile";
constexpr const char16_t* kSourceProfileFunction = u"qvt::CSourceProfile::CSourceProfile";

// The url, sugarsync and ktucloud subtitles share these three members. fontSize and weight
// are read only when there is a url, since an empty url means no subtitle.
void ReadFileSubtitle(pugi::xml_node subtitle, CSourceProfile::FileSubtitleProfile& out) {
  const pugi::xml_node url = Child(subtitle, "url");
  if (HasContent(url)) out.m_url = Wide(Text(url));
  // Size and weight keep their default 0 on this path; the callers test m_url themselves and then
  // leave m_subtitle null.
  if (out.m_url.empty()) return;
  const pugi::xml_node font = Child(subtitle, "fontSize");
  if (HasContent(font)) out.m_font_size = Unsigned(Text(font));
  const pugi::xml_node weight = Child(subtitle, "weight");
  if (HasContent(weight)) out.m_weight = Integer(Text(weight));
}

// auth/token of a subtitle: `auth` present and `token` present with content.
pugi::xml_node SubtitleToken(pugi::xml_node subtitle) {
  // A null node comes back when either element is missing, and it tests false in the callers'
  // `if`, so their m_token stays empty.
  const pugi::xml_node auth = Child(subtitle, "auth");
  if (!auth) return {};
  const pugi::xml_node token = Child(auth, "token");
  return HasContent(token) ? token : pugi::xml_node();
}

// Each value but kInvalid selects one alternative of SourceKind in ReadUrlCapture; kInvalid
// becomes an exception there.
enum class UrlKind { kSourceProfileFile, kMms, kUdp, kRtp, kInvalid };

// Classifies a copy of the url: quotes around it removed, lower case. A drive letter, a UNC
// prefix, or (on this platform) a POSIX absolute path is a file.
UrlKind ClassifyUrl(std::string text) {
  while (!text.empty() && text.front() == '"') text.erase(text.begin());
  while (!text.empty() && text.back() == '"') text.pop_back();
  text = AsciiLower(text);
  if (text.find(':') == 1) return UrlKind::kSourceProfileFile;
  // rfind with position 0 can match only at the start, so this and the tests below are prefix
  // tests; the literal is two backslashes.
  if (text.rfind("\\\\", 0) == 0) return UrlKind::kSourceProfileFile;
  if (text.rfind("/", 0) == 0) return UrlKind::kSourceProfileFile;
  if (text.rfind("mms:", 0) == 0) return UrlKind::kMms;
  if (text.rfind("udp:", 0) == 0) return UrlKind::kUdp;
  if (text.rfind("rtp:", 0) == 0) return UrlKind::kRtp;
  return UrlKind::kInvalid;
}

// The url element of a kind that needs one; throws "missing url tag" from that kind's file.
pugi::xml_node RequireUrl(pugi::xml_node source, const char16_t* file, const char16_t* function) {
  const pugi::xml_node url = Child(source, "url");
  // Only a missing element throws; an element that is present but empty is returned to the caller.
  if (!url) throw CExceptInfo(file, __LINE__, function, u"url_node").AppendDescription(u"missing url tag");
  return url;
}

}  // namespace

// MapProfilePath works on UTF-16 text, so the url is widened, mapped, and narrowed to UTF-8 for
// the path.
CFileSourceProfile::CFileSourceProfile(pugi::xml_node source)
    : m_path(WideToUtf8(MapProfilePath(
          Wide(Text(RequireUrl(source, u"FileSourceProfile", u"qvt::CFileSourceProfile::CFileSourceProfile")))))) {}

CMmsSourceProfile::CMmsSourceProfile(pugi::xml_node source)
    : m_url(Wide(Text(RequireUrl(source, u"MmsPath", u"qvt::CMmsSourceProfile::CMmsSourceProfile")))) {}

CUdpSourceProfile::CUdpSourceProfile(pugi::xml_node source)
    : m_url(Wide(Text(RequireUrl(source, u"UdpSourceProfile", u"qvt::CUdpSourceProfile::CUdpSourceProfile")))) {}

CRtpSourceProfile::CRtpSourceProfile(pugi::xml_node source)
    : m_url(Wide(Text(RequireUrl(source, u"RtpSourceProfile", u"qvt::CRtpSourceProfile::CRtpSourceProfile")))) {}

CSugarsyncSourceProfile::CSugarsyncSourceProfile(pugi::xml_node source)
    : m_url(Wide(Text(
          RequireUrl(source, u"SugarsyncSourceProfile", u"qvt::CSugarsyncSourceProfile::CSugarsyncSourceProfile")))) {
  // Here both elements need only exist, while SubtitleToken also asks for content in the token. A
  // missing token is no error.
  const pugi::xml_node auth = Child(source, "auth");
  const pugi::xml_node token = Child(auth, "token");
  if (auth && token) m_token = Wide(Text(token));
}

// Url and token are read as for sugarsync, with its failure texts.
CKtucloudSourceProfile::CKtucloudSourceProfile(pugi::xml_node source) {
  // A missing url throws from this line, before the proxy is looked at.
  CSugarsyncSourceProfile common(source);
  m_url = std::move(common.m_url);
  m_token = std::move(common.m_token);
  const pugi::xml_node proxy = Child(source, "proxy");
  // Without proxy content the address stays empty and the port 0, and ReadKtucloudCapture copies
  // those values into the subtitle as well.
  if (HasContent(proxy)) {
    m_ip_address = Text(Child(proxy, "ip_address"));
    m_port = Integer(Text(Child(proxy, "port")));
  }
}

CHttpSourceProfile::CHttpSourceProfile(pugi::xml_node source) {
  const pugi::xml_node path = Child(source, "path");
  const pugi::xml_node url = Child(path, "url");
  // Unlike the other kinds, a missing url does not throw: m_url stays empty and the headers are
  // skipped with it.
  if (HasContent(path) && HasContent(url)) {
    m_url = Wide(Text(url));
    for (pugi::xml_node header : path.children("header")) {
      const pugi::xml_node name = Child(header, "name");
      const pugi::xml_node value = Child(header, "value");
      // A header lacking a name or a value is dropped silently. A repeated name keeps the last
      // value, but names differing in case, such as "Range" and "range", are separate keys.
      if (HasContent(name) && HasContent(value)) m_headers[Text(name)] = Text(value);
    }
  }
  const pugi::xml_node proxy = Child(source, "proxy");
  if (HasContent(proxy)) m_proxy = std::make_shared<qvi::xcoder::profile::CProxyProfile>(proxy);
}

CSourceProfile::CSourceProfile(pugi::xml_node source) {
  const pugi::xml_attribute start = source.attribute("start_time");
  // Without the attribute the default 0xFFFFFFFF remains, which keeps "not given" apart from a
  // start at 0.
  if (start) m_start_time = AttributeUnsigned(start.value());

  const pugi::xml_node module = Child(source, "module");
  // The module is optional, but once present it must carry a valid id; its name may be absent.
  // Without a module m_clsid stays GUID_NULL.
  if (module) {
    const pugi::xml_node name = Child(module, "name");
    if (name) m_filter_module.m_name = Wide(Text(name));
    const pugi::xml_node id = Child(module, "id");
    if (!id)
      throw CExceptInfo(kSourceProfileFile, __LINE__, kSourceProfileFunction, u"id_node")
          .AppendDescription(u"missing id node");
    const auto clsid = GuidFromText(Text(id));
    if (!clsid) {
      throw CExceptInfo(kSourceProfileFile, __LINE__, kSourceProfileFunction,
                        u"0L == UuidFromStringW(clsid, &m_filter_module.m_clsid)")
          .AppendDescription(u"invalid GUID format");
    }
    m_filter_module.m_clsid = *clsid;
  }

  const pugi::xml_node subtitle = Child(source, "subtitle");
  // A missing attribute reads as an empty string, matches no branch and ends in the "unknown
  // attribute" exception, so `capture` is mandatory.
  const std::string capture = source.attribute("capture").value();
  if (EqualsNoCase(capture, "url")) {
    ReadUrlCapture(source, subtitle);
  } else if (EqualsNoCase(capture, "sugarsync")) {
    ReadSugarsyncCapture(source, subtitle);
  } else if (EqualsNoCase(capture, "ktucloud")) {
    ReadKtucloudCapture(source, subtitle);
  } else if (EqualsNoCase(capture, "http")) {
    ReadHttpCapture(source);
  } else {
    throw CExceptInfo(kSourceProfileFile, __LINE__, kSourceProfileFunction, u"capture_attr")
        .AppendDescription(u"unknown attribute: " + Utf8ToWide(capture));
  }

  const pugi::xml_attribute rate = source.attribute("playback_rate");
  if (rate) m_playback_rate = AttributeNumber(rate.value());
}

void CSourceProfile::ReadUrlCapture(pugi::xml_node source, pugi::xml_node subtitle) {
  const pugi::xml_node url = Child(source, "url");
  // With no url element m_source keeps its default, the variant's first alternative: a
  // CFileSourceProfile with an empty path. The subtitle is still read.
  if (url) {
    // The chosen constructor receives the whole source element and looks up the url again;
    // RequireUrl cannot fail there, as the element was just found.
    switch (ClassifyUrl(Text(url))) {
      case UrlKind::kSourceProfileFile:
        m_source = CFileSourceProfile(source);
        break;
      case UrlKind::kMms:
        m_source = CMmsSourceProfile(source);
        break;
      case UrlKind::kUdp:
        m_source = CUdpSourceProfile(source);
        break;
      case UrlKind::kRtp:
        m_source = CRtpSourceProfile(source);
        break;
      case UrlKind::kInvalid:
        throw CExceptInfo(kSourceProfileFile, __LINE__, kSourceProfileFunction, u"source")
            .AppendDescription(u"source node has invalid URL");
    }
  }
  if (!subtitle) return;
  FileSubtitleProfile sub;
  ReadFileSubtitle(subtitle, sub);
  sub.m_url = MapProfilePath(sub.m_url);  // a local file, named as the profile's other paths
  if (!sub.m_url.empty()) m_subtitle = std::make_shared<Subtitle>(std::move(sub));
}

void CSourceProfile::ReadSugarsyncCapture(pugi::xml_node source, pugi::xml_node subtitle) {
  m_source = CSugarsyncSourceProfile(source);
  if (!subtitle) return;
  SugarsyncSubtitleProfile sub;
  // The common members are filled through a base reference, while the variant below picks its
  // alternative from the static type of `sub`, so the token is kept.
  ReadFileSubtitle(subtitle, sub);
  if (const pugi::xml_node token = SubtitleToken(subtitle)) sub.m_token = Wide(Text(token));
  if (!sub.m_url.empty()) m_subtitle = std::make_shared<Subtitle>(std::move(sub));
}

void CSourceProfile::ReadKtucloudCapture(pugi::xml_node source, pugi::xml_node subtitle) {
  CKtucloudSourceProfile kind(source);
  if (subtitle) {
    KtucloudSubtitleProfile sub;
    ReadFileSubtitle(subtitle, sub);
    if (const pugi::xml_node token = SubtitleToken(subtitle)) sub.m_token = Text(token);
    sub.m_proxy_address = kind.m_ip_address;
    sub.m_proxy_port = kind.m_port;
    if (!sub.m_url.empty()) m_subtitle = std::make_shared<Subtitle>(std::move(sub));
  }
  // Moved last, because the subtitle copies the proxy address out of `kind` above; after the move
  // that string's content is unspecified.
  m_source = std::move(kind);
}

// No subtitle is passed in, so a `subtitle` element beside an http capture is ignored without an
// error.
void CSourceProfile::ReadHttpCapture(pugi::xml_node source) { m_source = CHttpSourceProfile(source); }

}  // namespace qvt

namespace qvi::xcoder::profile {

// A proxy without an address is still stored, with an empty address and port 0.
CProxyProfile::CProxyProfile(pugi::xml_node proxy) {
  const pugi::xml_node address = qvt::rules::Child(proxy, "ip_address");
  if (!qvt::rules::HasContent(proxy) || !qvt::rules::HasContent(address)) return;
  m_ip_address = qvt::rules::Text(address);
  // numeric_cast throws when the number does not fit 16 bits: 70000 is refused instead of wrapping
  // to 4464.
  m_port = boost::numeric_cast<uint16_t>(qvt::rules::Unsigned(qvt::rules::Text(qvt::rules::Child(proxy, "port"))));
}

}  // namespace qvi::xcoder::profile
