/*
 * Turns the metadata a device sends for a new upload into a UPnPCDSObject, and derives the file
 * name, resource type and published protocolInfo from its fields. ParseUPnPCDSObject removes a
 * layer of escaping where there is one, loads the XML and hands the first element inside the root
 * to ParseItem, which fills the fields or answers 712. CreateUploadObject parses first, then has
 * IsAcceptableTitle judge the title before UploadFileName builds a name from it. Nothing here
 * keeps state between calls or touches the disk or the presenter.
 */
#include "dmstransfer/UploadObject.h"

#include <pugixml.hpp>

#include <cstdlib>
#include <cstring>

namespace dmstransfer {
namespace {

// A MIME type, searched for as a case-sensitive substring of the protocolInfo, and the extension
// it gives, dot included.
struct MimeExtension {
  const char* mime;
  const char* extension;
};

// Tried in order; the first MIME type found wins (so "audio/x-aiff" is tested before a
// protocolInfo could match a shorter type).
constexpr MimeExtension kExtensions[] = {
    {"audio/aiff", ".aif"},
    {"audio/x-aiff", ".aifc"},
    {"audio/basic", ".au"},
    {"audio/lpcm", ".lpcm"},
    {"audio/midi", ".mid"},
    {"audio/mp1", ".mp1"},
    {"audio/mp2", ".mp2"},
    {"audio/mp4", ".mp4"},
    {"audio/mpeg", ".mp3"},
    {"audio/x-ac3", ".ac3"},
    {"audio/x-aac", ".aac"},
    {"audio/x-atrac3", ".at3p"},
    {"audio/x-dts", ".dts"},
    {"audio/x-ogg", ".ogg"},
    {"audio/ogg", ".ogg"},
    {"audio/x-quicktime", ".mov"},
    {"audio/x-pn-realaudio", ".ra"},
    {"audio/wav", ".wav"},
    {"audio/x-ms-wma", ".wma"},
    {"audio/vnd.dlna.adts", ".adts"},
    {"audio/3gpp", ".3gp"},
    {"video/x-dv", ".dv"},
    {"video/x-motion-jpeg", ".mpeg"},
    {"video/quicktime", ".mov"},
    {"video/MP1S", ".mpg"},
    {"video/mpeg2", ".mpeg2"},
    {"video/MP2T", ".mp2t"},
    {"video/MP2P", ".mp2p"},
    {"video/MP4V-ES", ".mp4"},
    {"video/mp4", ".mp4"},
    {"video/x-pn-realmedia", ".rm"},
    {"video/x-ms-wmv", ".wmv"},
    {"image/bmp", ".bmp"},
    {"image/gif", ".gif"},
    {"image/x-icon", ".ico"},
    {"image/jpeg", ".jpeg"},
    {"image/png", ".png"},
    {"image/x-quicktime", ".qtif"},
    {"image/tiff", ".tiff"},
    {"video/x-msvideo", ".avi"},
    {"video/avi", ".avi"},
    {"video/x-ms-avi", ".avi"},
    {"video/x-ms-asf", ".asf"},
    {"video/x-ms-asx", ".asx"},
    {"video/x-mkv", ".mkv"},
    {"video/3gpp", ".3gp"},
    {"audio/x-mpegurl", ".m3u"},
    {"application/smil", ".smi"},
    {"application/octet-stream", ".dlna"},
    {"text/html", ".html"},
    {"text/plain", ".txt"},
};

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool HasWordNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    // The casts matter: tolower is undefined for a negative char, which a UTF-8 byte can be.
    while (k < word.size() &&
           std::tolower(static_cast<unsigned char>(text[i + k])) == std::tolower(static_cast<unsigned char>(word[k])))
      ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// Decodes in a single pass and never rescans its output, so exactly one layer goes: "&amp;lt;"
// becomes "&lt;", which the XML parser then reads as a literal "<" in the text rather than as
// markup.
std::string Unescape(std::string_view s) {
  static constexpr struct {
    const char* entity;
    char c;
  } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (const auto& e : kEntities) {
        const size_t n = std::strlen(e.entity);
        if (s.substr(i, n) == e.entity) {
          out.push_back(e.c);
          i += n;
          done = true;
          break;
        }
      }
    }
    // Ordinary characters land here, and so does an '&' that starts none of the five entities; it
    // is copied unchanged.
    if (!done) out.push_back(s[i++]);
  }
  return out;
}

// First attribute whose name contains `part`, case ignored.
pugi::xml_attribute FindAttribute(const pugi::xml_node& node, std::string_view part) {
  for (pugi::xml_attribute a : node.attributes()) {
    if (HasWordNoCase(a.name(), part)) return a;
  }
  // An empty attribute tests false and its value() is "", so callers can tell absent from present.
  return pugi::xml_attribute();
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// protocolInfo: at least three ':'; the MIME type between the second and the third.
bool ParseProtocolInfo(std::string_view info, UPnPCDSObject* out) {
  // For "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01" the colons are at 8, 10 and 21, so
  // the MIME type is the 10 characters from 11, "audio/mpeg".
  size_t colons[3];
  size_t from = 0;
  for (size_t& c : colons) {
    c = info.find(':', from);
    if (c == std::string_view::npos) return false;
    from = c + 1;
  }
  const std::string_view mime = info.substr(colons[1] + 1, colons[2] - colons[1] - 1);
  // Both go back out in answer headers and DIDL-Lite: refuse control characters here.
  if (mime.empty() || HasControl(info)) return false;
  // The search starts at the third colon, so a ';' inside the MIME type does not cut the text. In
  // the example above "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3" is kept; without a ';' the whole
  // text is.
  const size_t semicolon = info.find(';', colons[2]);
  out->protocolInfo = std::string(info.substr(0, semicolon));
  out->mimeType = std::string(mime);
  return true;
}

// Required text of a child element; false when it has none.
bool RequiredText(const pugi::xml_node& child, std::optional<std::string>* field) {
  // pugixml gives "" for an element without text, so an empty element is refused just like one
  // with no child at all.
  const char* text = child.child_value();
  if (text == nullptr || *text == '\0') return false;
  *field = std::string(text);
  return true;
}

// Fills `out` as it goes and may leave it half filled on 712; ParseUPnPCDSObject clears it then.
int ParseItem(const pugi::xml_node& item, UPnPCDSObject* out) {
  const pugi::xml_attribute restricted = FindAttribute(item, "restricted");
  if (!restricted) return 712;
  const std::string r = restricted.value();
  if (r != "0" && r != "1") return 712;
  out->restricted = r;
  const pugi::xml_attribute managed = FindAttribute(item, "dlna:dlnaManaged");
  std::string managedText = managed ? managed.value() : "";
  // `end` stays null when the attribute is absent or empty, which counts as 0. Otherwise it must
  // reach the end of the text, so "1x" is refused.
  char* end = nullptr;
  const long m = managedText.empty() ? 0 : std::strtol(managedText.c_str(), &end, 10);
  // The range and the bit test together leave 0, 1 and 4; 2 and 3 have the refused bit set.
  if ((end != nullptr && *end != '\0') || m < 0 || m > 4 || (m & 2) != 0) return 712;
  out->dlnaManaged = managedText;

  // Required means that the element must have text if it is there; a missing one leaves its field
  // unset and is not refused here. CreateUploadObject itself insists on the class and replaces a
  // missing title with an empty one.
  static constexpr struct {
    const char* name;
    std::optional<std::string> UPnPCDSObject::*field;
  } kRequired[] = {
      {"dc:title", &UPnPCDSObject::title},
      {"upnp:class", &UPnPCDSObject::upnpClass},
      {"dc:date", &UPnPCDSObject::date},
      {"xal:uploadItemID", &UPnPCDSObject::uploadItemId},
      {"xal:uploadDeviceType", &UPnPCDSObject::uploadDeviceType},
      {"xal:uploadDeviceName", &UPnPCDSObject::uploadDeviceName},
  };
  for (pugi::xml_node child : item.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    if (name.empty()) return 712;
    bool matched = false;
    for (const auto& rule : kRequired) {
      if (Contains(name, rule.name)) {
        if (!RequiredText(child, &(out->*rule.field))) return 712;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (Contains(name, "res")) {
      const pugi::xml_attribute info = FindAttribute(child, "protocolInfo");
      if (!info || !ParseProtocolInfo(info.value(), out)) return 712;
      // Kept as text and not checked here; SizeFits in the upload creation turns it into a number.
      if (const pugi::xml_attribute size = FindAttribute(child, "size")) out->size = std::string(size.value());
    } else if (Contains(name, "artist")) {
      out->artist = std::string(child.child_value());
    } else if (Contains(name, "creator")) {
      out->creator = std::string(child.child_value());
    }
    // anything else is ignored
  }
  // An item needs a res with a valid protocolInfo. A plain container passes without one, and
  // CreateUploadObject refuses it only after its container checks, so 710 or 713 can come first.
  if (out->protocolInfo || (out->upnpClass && *out->upnpClass == "object.container")) return 0;
  return 712;
}

}  // namespace

int ParseUPnPCDSObject(std::string_view elements, UPnPCDSObject* out) {
  *out = UPnPCDSObject();
  size_t lead = 0;
  while (lead < elements.size() && std::isspace(static_cast<unsigned char>(elements[lead]))) ++lead;
  // Some input arrives with its markup escaped; only text whose first non-blank characters are
  // "&lt;" is unescaped, as doing it to plain XML would turn escaped text into markup.
  const std::string text = elements.substr(lead, 4) == "&lt;" ? Unescape(elements) : std::string(elements);
  pugi::xml_document doc;
  // No DOCTYPE processing: entities come only from the five predefined ones.
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype)) return 712;
  const pugi::xml_node didl = doc.first_child().type() == pugi::node_element
                                  ? doc.first_child()
                                  : doc.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
  if (!didl) return 712;
  pugi::xml_node item;
  // Only the first element child is read; further items are ignored.
  for (pugi::xml_node n : didl.children()) {
    if (n.type() == pugi::node_element) {
      item = n;
      break;
    }
  }
  if (!item) return 712;
  const int rc = ParseItem(item, out);
  // A caller never sees the fields of a refused item.
  if (rc != 0) *out = UPnPCDSObject();
  return rc;
}

std::string ExtensionForProtocolInfo(std::string_view protocolInfo) {
  for (const auto& e : kExtensions) {
    const size_t at = protocolInfo.find(e.mime);
    // A match at position 0 does not count: in a protocolInfo the MIME type follows other fields.
    // "http-get:*:audio/mpeg:*" matches at 11 and gives ".mp3".
    if (at != std::string_view::npos && at > 0) return e.extension;
  }
  return std::string();
}

int ResourceTypeForClass(std::string_view upnpClass) {
  static constexpr struct {
    const char* prefix;
    int type;
  } kTypes[] = {{"object.item.audioItem", 1},
                {"object.item.imageItem", 0},
                {"object.item.videoItem", 2},
                {"object.item.textItem", 3}};
  // A substring test lets derived classes match: "object.item.audioItem.musicTrack" gives 1. Types
  // 3 and 4 both end up in the general upload folder, through the default of MediaTypeOf.
  for (const auto& t : kTypes) {
    if (Contains(upnpClass, t.prefix)) return t.type;
  }
  return 4;
}

std::string PublishedProtocolInfo(const UPnPCDSObject& object) {
  const std::string mime = object.mimeType.value_or("");
  const std::string info = object.protocolInfo.value_or("");
  // Of the device's fourth field only the profile name is carried over: "DLNA.ORG_PN=MP3" with
  // audio/mpeg gives "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_CI=0". Without a profile the
  // field is "*".
  const size_t pn = info.find("DLNA.ORG_PN=");
  if (pn == std::string::npos) return "http-get:*:" + mime + ":*";
  const size_t from = pn + std::strlen("DLNA.ORG_PN=");
  const size_t end = info.find(';', from);
  return "http-get:*:" + mime + ":DLNA.ORG_PN=" + info.substr(from, end == std::string::npos ? end : end - from) +
         ";DLNA.ORG_CI=0";
}

// Stricter than SafeFileName, which would turn a '/' into '_': here such a title is refused
// outright. A backslash passes and is replaced later.
bool IsAcceptableTitle(std::string_view title) {
  if (title.empty() || title == "." || title == "..") return false;
  return title.find('/') == std::string_view::npos && title.find('\0') == std::string_view::npos;
}

std::string SafeFileName(std::string_view title) {
  std::string out;
  for (char c : title) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The control test must come before strchr, which also finds the terminating zero of its list.
    out.push_back(u < 0x20 || u == 0x7f || std::strchr("\\/:*?\"<>|", c) != nullptr ? '_' : c);
  }
  // A name made only of dots would be "." or ".." or hidden; keep it visible and inside.
  if (out.find_first_not_of('.') == std::string::npos) out.insert(0, "_");
  return out;
}

std::string UploadFileName(const UPnPCDSObject& object) {
  std::string name = SafeFileName(object.title.value_or(""));
  const std::string ext = ExtensionForProtocolInfo(object.protocolInfo.value_or(""));
  // "song" with audio/mpeg becomes "song.mp3", while "song.mp3" stays as it is. An unknown MIME
  // type adds nothing. The name need not be unique; ClaimFile numbers it if it is taken.
  if (!ext.empty() && name.find(ext) == std::string::npos) name += ext;
  return name;
}

}  // namespace dmstransfer
