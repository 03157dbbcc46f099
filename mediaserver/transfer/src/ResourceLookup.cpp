#include "dmstransfer/ResourceLookup.h"

#include <presenter/Veltroy.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dmstransfer/RequestUri.h"

namespace dmstransfer {
namespace {

// Album art is a JPEG thumbnail of its track: its features are fixed.
constexpr char kAlbumArtFeatures[] = "DLNA.ORG_PN=ALBUM;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00D00000000000000000000000000000";

const char* MimeForResourceType(int type) {
  switch (type) {
    case 1:
      return "audio/mpeg";
    case 2:
      return "video/mp4";
    case 3:
      return "application/txt";
    case 5:
      return "smi/caption";
    default:
      return "image/jpeg";
  }
}

// The text after the third ':' of a protocolInfo, with the third field before it; false when
// there are fewer than three.
bool SplitProtocolInfo(std::string_view info, std::string_view* mime, std::string_view* features) {
  size_t at = 0;
  size_t colons[3];
  for (size_t& c : colons) {
    c = info.find(':', at);
    if (c == std::string_view::npos) return false;
    at = c + 1;
  }
  *mime = info.substr(colons[1] + 1, colons[2] - colons[1] - 1);
  *features = info.substr(colons[2] + 1);
  return true;
}

// Upload targets are found by their URL name, a token of their own, never by a row id: SQLite
// gives a deleted row's id to the next row, so an id could name a second upload.
int ImportTargetNamed(Veltroy* v, int providerId, const std::string& name) {
  QLMLinkedList* list = nullptr;
  if (v->GetResListByProvider(providerId, &list) != 0 || list == nullptr) return -1;
  int found = -1;
  for (QLMLinkedList* n = list; n != nullptr && found < 0; n = n->getNext()) {
    Res* raw = nullptr;
    if (v->GetResByID(n->getIntValue(), &raw) != 0 || raw == nullptr) continue;
    const char* url = raw->GetResourceURL();
    if (url != nullptr && name == url) found = n->getIntValue();
    raw->freeThis();
  }
  list->freeThis();  // the whole chain
  return found;
}

// A self-resolving provider's observers name the file and its type.
bool AskProvider(Veltroy* v, const std::string& provider, const std::string& name, ResolvedResource* out) {
  char* path = nullptr;
  char* mime = nullptr;
  const bool resolved = v->RequestPathEvent(provider.c_str(), name.c_str(), &path, &mime) == 0 && path != nullptr;
  if (resolved) out->path = path;
  if (resolved && mime != nullptr) out->mimeType = mime;
  std::free(path);
  std::free(mime);
  // It may answer with no file; the caller refuses that request.
  return resolved;
}

}  // namespace

int64_t DurationTextMs(std::string_view text) {
  int64_t total = 0;
  for (;;) {
    const size_t end = text.find(':');
    const std::string part(text.substr(0, end));
    // Checked as a double first: a huge or negative field must not reach the integer cast.
    const double ms = std::strtod(part.c_str(), nullptr) * 1000.0;
    if (!(ms >= 0.0 && ms <= INT32_MAX)) return 0;
    total = total * 60 + static_cast<int64_t>(ms);
    if (total > INT32_MAX) return 0;
    if (end == std::string_view::npos) return total;
    text.remove_prefix(end + 1);
  }
}

bool ResolveResourceUrl(std::string_view decodedUri, ResolvedResource* out) {
  *out = ResolvedResource();
  ResourceName name;
  if (!SplitResourcePath(decodedUri, &name)) return false;
  Veltroy* v = Veltroy::GetInstance();
  int providerId = 0;
  QLMProvider* provider = nullptr;
  if (v->GetProvIDByName(name.provider.c_str(), &providerId) != 0 || v->GetProvByID(providerId, &provider) != 0 ||
      provider == nullptr) {
    return false;
  }
  out->providerType = provider->getType();
  provider->freeThis();
  if (out->providerType == 1) return AskProvider(v, name.provider, name.name, out);
  if (out->providerType != 0 && out->providerType != 3) return false;
  out->resId = out->providerType == 3 ? ImportTargetNamed(v, providerId, name.name) : static_cast<int>(name.resId);
  if (out->resId < 0) return false;
  // The duration belongs to the number the name starts with: album art reports its track's.
  const int durationId = name.albumArt ? out->resId - 1 : out->resId;
  QLMStreamResource res;
  if (v->GetStreamResource(out->resId, durationId, &res) != 0 || res.providerId != providerId) return false;
  out->path = std::move(res.path);
  out->folder = std::move(res.folder);
  std::string_view mime;
  std::string_view features;
  const bool hasInfo = SplitProtocolInfo(res.protocolInfo, &mime, &features);
  if (out->providerType == 0) out->mimeType = hasInfo ? std::string(mime) : MimeForResourceType(res.type);
  if (name.albumArt) {
    out->dlnaFeatures = kAlbumArtFeatures;
  } else if (hasInfo && features != "*") {
    // "*" says nothing about the resource: the caller then sends its default flags.
    out->dlnaFeatures = std::string(features);
  }
  if (!res.duration.empty()) out->durationMs = DurationTextMs(res.duration);
  return !out->path.empty();
}

bool ResourcePathById(std::string_view resIdText, std::string* path) {
  path->clear();
  int64_t id = 0;
  size_t digits = 0;
  while (digits < resIdText.size() && resIdText[digits] >= '0' && resIdText[digits] <= '9' && id <= INT32_MAX) {
    id = id * 10 + (resIdText[digits] - '0');
    ++digits;
  }
  Res* res = nullptr;
  if (digits == 0 || id > INT32_MAX || Veltroy::GetInstance()->GetResByID(static_cast<int>(id), &res) != 0 ||
      res == nullptr) {
    return false;
  }
  if (res->GetPath() != nullptr) *path = res->GetPath();
  res->freeThis();
  return !path->empty();
}

}  // namespace dmstransfer
