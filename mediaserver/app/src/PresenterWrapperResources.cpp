// The streaming and upload server's look-ups: request path to local file, MIME type, DLNA
// features and duration, and the marked-URL segments.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <vxl/DMSApp.h>

#include "PresenterText.h"
#include "dmsapp/PresenterWrapper.h"

using dmsapp::FromUtf8;
using dmsapp::PresenterText;
using dmsapp::ToUtf8Text;
using dmsapp::Utf8Text;

namespace {

// Res and QLMProvider objects are given back through freeThis, not delete. No null check is
// needed, as unique_ptr does not call its deleter for null.
struct ResDeleter {
  void operator()(Res* r) const { r->freeThis(); }
};
using ResPtr = std::unique_ptr<Res, ResDeleter>;
struct ProvDeleter {
  void operator()(QLMProvider* p) const { p->freeThis(); }
};

// Leading decimal digits of text from pos; -1 when there are none or the number overflows.
int LeadingNumber(const VXLString& text, int pos) {
  // Wider than the result so that the range test after each digit cannot itself overflow. "12.jpg"
  // gives 12, "jpg" gives -1 and "2147483648" gives -1.
  int64_t value = 0;
  int digits = 0;
  for (int i = pos; i < text.GetLength(); ++i) {
    VXLChar c = text.GetBuffer()[i];
    if (c < u'0' || c > u'9') {
      break;
    }
    value = value * 10 + (c - u'0');
    if (value > INT32_MAX) {
      return -1;
    }
    ++digits;
  }
  return digits > 0 ? static_cast<int>(value) : -1;
}

// The name of a decoded "/provider/name": the text after the '/' that follows the provider.
std::unique_ptr<VXLString> NameOfDecoded(const VXLString* decoded) {
  if (decoded == nullptr || decoded->GetBuffer() == nullptr || decoded->GetLength() < 2) {
    return nullptr;
  }
  const VXLChar* text = decoded->GetBuffer();
  int length = decoded->GetLength();
  // Starts at 1 to pass over the leading '/'. "/media/12.jpg" finds the '/' at 6 and gives
  // "12.jpg"; a path without a second '/' gives null.
  for (int i = 1; i < length; ++i) {
    if (text[i] == u'/') {
      return std::unique_ptr<VXLString>(decoded->Mid(i + 1, length - i - 1));
    }
  }
  return nullptr;
}

// The same for a URL-encoded request path.
std::unique_ptr<VXLString> NameOf(const VXLString* requestPath) {
  std::unique_ptr<VXLString> decoded(VXLUrlDecodeUtf8(requestPath));
  return NameOfDecoded(decoded.get());
}

// Fallback for a resource whose protocolInfo yields no MIME type; type 4 and unlisted values count
// as images.
const char16_t* MimeForResourceType(int type) {
  switch (type) {
    case 1:
      return u"audio/mpeg";
    case 2:
      return u"video/mp4";
    case 3:
      return u"application/txt";
    case 5:
      return u"smi/caption";
    default:
      return u"image/jpeg";
  }
}

// Text of [begin, end) of s as a new string.
VXLString* Slice(const VXLString& s, int begin, int end) {
  // An empty range gives an empty string, not null, so callers can use the result without a check.
  return end > begin ? s.Mid(begin, end - begin) : new VXLString(u"");
}

int IndexOf(const VXLString& s, VXLChar c, int from) {
  for (int i = from; i < s.GetLength(); ++i) {
    if (s.GetBuffer()[i] == c) {
      return i;
    }
  }
  return -1;
}

// Resolves a decoded request path. With |ownProviderOnly| a resource id of another provider
// than the one the path names resolves to nothing (an upload target is not a media file, and
// the other way round).
// Upload targets are found by their URL name, a token of their own, never by a row id: SQLite
// gives a deleted row's id to the next row, so an id could name a second upload.
int ImportTargetNamed(Veltroy* v, int providerId, const VXLString& name) {
  // Loads the provider's resources one by one and compares their URL with the name byte for byte,
  // so the cost grows with the number of uploads. An empty name or no match gives -1, which the
  // caller treats as "no resource".
  Utf8Text wanted = ToUtf8Text(&name);
  QLMLinkedList* list = nullptr;
  if (!wanted || v->GetResListByProvider(providerId, &list) != 0 || list == nullptr) {
    return -1;
  }
  int found = -1;
  // Walks with n and leaves list at the head, because the chain is freed from there. The first
  // match ends the walk.
  for (QLMLinkedList* n = list; n != nullptr && found < 0; n = n->getNext()) {
    Res* raw = nullptr;
    if (v->GetResByID(n->getIntValue(), &raw) != 0 || raw == nullptr) {
      // An id that no longer loads is passed over, so one missing row does not hide the targets
      // after it.
      continue;
    }
    ResPtr res(raw);
    const char* url = res->GetResourceURL();
    if (url != nullptr && std::strcmp(url, wanted.get()) == 0) {
      found = n->getIntValue();
    }
  }
  list->freeThis();  // the whole chain
  return found;
}

// Takes the text over because it is trimmed in place. The resource id and provider type are
// written as soon as they are known, so they can be set even when the result is null. A MIME slot,
// if given, must hold null or a heap string, as it is read and may be deleted here.
VXLString* ResolveDecodedPath(std::unique_ptr<VXLString> text, VXLString** mimeType, int* resId, int* providerTypeOut,
                              bool ownProviderOnly) {
  if (!text || text->GetBuffer() == nullptr) {
    return nullptr;
  }
  if (text->Find(u"http://") >= 0) {
    // http://host:port/provider/name: keep the path after the port.
    text->DropLeft(7);
    // The port is required: without a ':' after the host the URL resolves to nothing. From
    // host:8200/media/12.jpg first "host:" goes, then "8200", leaving "/media/12.jpg".
    int colon = IndexOf(*text, u':', 0);
    if (colon < 0) {
      return nullptr;
    }
    text->DropLeft(colon + 1);
    int slash = IndexOf(*text, u'/', 0);
    if (slash < 0) {
      return nullptr;
    }
    text->DropLeft(slash);
  }
  if (text->GetLength() < 2 || text->GetBuffer()[0] != u'/') {
    return nullptr;
  }
  int slash = IndexOf(*text, u'/', 1);
  if (slash < 0) {
    return nullptr;
  }
  std::unique_ptr<VXLString> provider(Slice(*text, 1, slash));
  // An empty provider, as in "//12.jpg", converts to null and ends here, before the presenter is
  // asked.
  Utf8Text providerName = ToUtf8Text(provider.get());
  if (!providerName) {
    return nullptr;
  }
  Veltroy* v = Veltroy::GetInstance();
  int providerId = 0;
  QLMProvider* rawProvider = nullptr;
  if (v->GetProvIDByName(providerName.get(), &providerId) != 0 || v->GetProvByID(providerId, &rawProvider) != 0 ||
      rawProvider == nullptr) {
    return nullptr;
  }
  std::unique_ptr<QLMProvider, ProvDeleter> prov(rawProvider);
  const int providerType = prov->getType();
  if (providerTypeOut != nullptr) {
    *providerTypeOut = providerType;
  }
  std::unique_ptr<VXLString> name(Slice(*text, slash + 1, text->GetLength()));
  int number = LeadingNumber(*name, 0);
  int id = number;
  // An album name stands for the resource after its number: "41.ALBUM" gives 42. The INT32_MAX
  // test keeps the addition from overflowing.
  if (number >= 0 && number < INT32_MAX && name->Find(u".ALBUM") >= 0) {
    id = number + 1;
  }
  if (providerType == 3) {
    // Replaces whatever number the name began with, since upload targets are matched by the whole
    // name.
    id = ImportTargetNamed(v, providerId, *name);
  }
  if (resId != nullptr) {
    *resId = id;
  }
  if (providerType == 0 || providerType == 3) {
    Res* raw = nullptr;
    // A negative id means the name had no usable number or no upload target matched.
    if (id < 0 || v->GetResByID(id, &raw) != 0 || raw == nullptr) {
      return nullptr;
    }
    ResPtr res(raw);
    if (ownProviderOnly && res->GetProviderID() != providerId) {
      return nullptr;
    }
    VXLString* path = FromUtf8(res->GetPath());
    // A MIME type the caller already put in the slot is kept. Otherwise protocolInfo decides first
    // and the resource type second; providers of type 3 leave the slot alone.
    if (path != nullptr && providerType == 0 && mimeType != nullptr && *mimeType == nullptr) {
      char* info = nullptr;
      if (v->GetResPropertyWithResID(id, v->protocolInfoPropertyId, &info) == 0 && info != nullptr) {
        PresenterText owned(info);
        PresenterText mime(GetMimeTypeFromProtocolInfo(info));
        if (mime) {
          *mimeType = FromUtf8(mime.get());
        }
      }
      if (*mimeType == nullptr) {
        *mimeType = new VXLString(MimeForResourceType(res->GetType()));
      }
    }
    return path;
  }
  if (providerType == 1) {
    Utf8Text nameText = ToUtf8Text(name.get());
    char* outPath = nullptr;
    char* outMime = nullptr;
    // Providers of type 1 have no resource row here: the path and MIME type come from whoever
    // answers the event. Both texts are freed on failure too, as either may have been set, and
    // free accepts null.
    if (v->RequestPathEvent(providerName.get(), nameText ? nameText.get() : "", &outPath, &outMime) != 0) {
      std::free(outPath);
      std::free(outMime);
      return nullptr;
    }
    PresenterText path(outPath);
    PresenterText mime(outMime);
    if (mimeType != nullptr && mime) {
      // Unlike the type 0 case, a MIME type from the event replaces the one in the slot, so the
      // old string is deleted first.
      delete *mimeType;
      *mimeType = FromUtf8(mime.get());
    }
    return FromUtf8(path.get());
  }
  return nullptr;
}

// The fourth field of the protocolInfo of the resource a request name gives, or null.
VXLString* DlnaFeaturesOfName(const VXLString* name) {
  if (name == nullptr) {
    return nullptr;
  }
  // Albums get fixed features without a look-up, so this answer does not show that the resource
  // exists.
  if (name->Find(u".ALBUM") >= 0) {
    return new VXLString(u"DLNA.ORG_PN=ALBUM;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00D00000000000000000000000000000");
  }
  int id = LeadingNumber(*name, 0);
  Veltroy* v = Veltroy::GetInstance();
  char* info = nullptr;
  if (id < 0 || v->GetResPropertyWithResID(id, v->protocolInfoPropertyId, &info) != 0 || info == nullptr) {
    std::free(info);
    return nullptr;
  }
  PresenterText owned(info);
  const char* p = info;
  // Steps past three colons: "http-get:*:video/mp4:DLNA.ORG_OP=01" leaves "DLNA.ORG_OP=01".
  // Further colons stay in the result, and fewer than three give null.
  for (int colons = 0; colons < 3; ++colons) {
    p = std::strchr(p, ':');
    if (p == nullptr) {
      return nullptr;
    }
    ++p;
  }
  return FromUtf8(p);
}

// The duration of the resource a request name gives, in milliseconds; 0 when unknown.
int DurationOfName(const VXLString* name) {
  if (name == nullptr) {
    return 0;
  }
  int id = LeadingNumber(*name, 0);
  Veltroy* v = Veltroy::GetInstance();
  char* text = nullptr;
  if (id < 0 || v->GetResPropertyWithResID(id, v->durationPropertyId, &text) != 0 || text == nullptr) {
    std::free(text);
    return 0;
  }
  PresenterText owned(text);
  // h:mm:ss.fff, each part times 60 on top of the parts before it, in milliseconds.
  int64_t total = 0;
  const char* p = text;
  for (;;) {
    const char* end = std::strchr(p, ':');
    std::string part = end != nullptr ? std::string(p, end) : std::string(p);
    // "0:03:25.500" runs 0, then 3000, then 3000 * 60 + 25500 = 205500. The number of parts is not
    // fixed, so "25.5" alone gives 25500.
    total = total * 60 + static_cast<int64_t>(std::strtod(part.c_str(), nullptr) * 1000.0);
    // Tested after each part, so the running total stays small enough for the next multiplication.
    // A duration beyond INT32_MAX milliseconds, about 596 hours, counts as unknown.
    if (total > INT32_MAX || total < 0) {
      return 0;
    }
    if (end == nullptr) {
      break;
    }
    p = end + 1;
  }
  return static_cast<int>(total);
}

}  // namespace

VXLString* PresenterWrapper::GetResourcePathByURL(const VXLString* requestPath, VXLString** mimeType, int* resId) {
  // Does not ask for the provider check, so a numeric id resolves even if its resource belongs to
  // another provider than the path names.
  return ResolveDecodedPath(std::unique_ptr<VXLString>(VXLUrlDecodeUtf8(requestPath)), mimeType, resId, nullptr, false);
}

VXLString* PresenterWrapper::GetResourcePathByDecodedURL(const VXLString* decodedPath, VXLString** mimeType, int* resId,
                                                         int* providerType) {
  if (decodedPath == nullptr) {
    return nullptr;
  }
  // Works on a copy because resolving trims the text and the caller's string is const. The
  // provider check is on here.
  return ResolveDecodedPath(std::make_unique<VXLString>(decodedPath), mimeType, resId, providerType, true);
}

VXLString* PresenterWrapper::GetResourcePathByID(const VXLString* resId) {
  if (resId == nullptr || resId->GetBuffer() == nullptr) {
    return nullptr;
  }
  // The number is used as it stands, without the album step: "41.ALBUM" gives resource 41 here but
  // 42 through a path.
  int id = LeadingNumber(*resId, 0);
  Res* raw = nullptr;
  if (id < 0 || Veltroy::GetInstance()->GetResByID(id, &raw) != 0 || raw == nullptr) {
    return nullptr;
  }
  ResPtr res(raw);
  return FromUtf8(res->GetPath());
}

VXLString* PresenterWrapper::GetResourceDlnaFeatures(const VXLString* requestPath) {
  return DlnaFeaturesOfName(NameOf(requestPath).get());
}

VXLString* PresenterWrapper::GetResourceDlnaFeaturesByDecodedURL(const VXLString* decodedPath) {
  // For paths decoded already. Decoding twice would change names that hold a '%': "%2541" becomes
  // "%41" once and "A" the second time.
  return DlnaFeaturesOfName(NameOfDecoded(decodedPath).get());
}

int PresenterWrapper::GetResourceDuration(const VXLString* requestPath) {
  // The temporary that owns the name lives until the call returns, so passing its raw pointer is
  // enough.
  return DurationOfName(NameOf(requestPath).get());
}

int PresenterWrapper::GetResourceDurationByDecodedURL(const VXLString* decodedPath) {
  return DurationOfName(NameOfDecoded(decodedPath).get());
}

// Returns 255 and leaves the outputs untouched when the path has no "M$"; otherwise 1, with null
// for a marker that is absent. Slots are overwritten without freeing what they held, and the
// caller owns the new strings.
int PresenterWrapper::ParseMarkedURL(const VXLString* requestPath, VXLString** p, VXLString** i1, VXLString** i2,
                                     VXLString** m, VXLString** o, VXLString** s) {
  std::unique_ptr<VXLString> text(VXLUrlDecodeUtf8(requestPath));
  if (!text || text->GetBuffer() == nullptr || text->Find(u"M$") < 0) {
    return 255;
  }
  const int length = text->GetLength();
  // The text after a marker up to the next '/' (or the end).
  auto segment = [&](const char16_t* marker) -> VXLString* {
    int at = text->Find(marker);
    if (at < 0) {
      return nullptr;
    }
    // Markers are two characters long, so the text begins two past the match.
    int begin = at + 2;
    int end = IndexOf(*text, u'/', begin);
    return Slice(*text, begin, end < 0 ? length : end);
  };
  auto put = [](VXLString** slot, VXLString* value) {
    if (slot != nullptr) {
      *slot = value;
    } else {
      // A caller may pass null for a part it does not want; the value made for it is freed here.
      delete value;
    }
  };
  put(p, segment(u"P$"));
  put(m, segment(u"M$"));
  put(o, segment(u"O$"));
  put(s, segment(u"S$"));
  VXLString* first = nullptr;
  VXLString* second = nullptr;
  int at = text->Find(u"I$");
  if (at >= 0) {
    int begin = at + 2;
    // The text after "I$" is split at its second '/', not its first: "I$a/b/c" gives "a/b" and
    // "c", while "I$a/b" gives "a/b" and null. The second part runs to the end of the path,
    // whatever it contains.
    int slash1 = IndexOf(*text, u'/', begin);
    int slash2 = slash1 < 0 ? -1 : IndexOf(*text, u'/', slash1 + 1);
    first = Slice(*text, begin, slash2 < 0 ? length : slash2);
    if (slash2 >= 0) {
      second = Slice(*text, slash2 + 1, length);
    }
  }
  put(i1, first);
  put(i2, second);
  return 1;
}
