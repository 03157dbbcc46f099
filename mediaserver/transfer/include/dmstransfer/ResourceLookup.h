// The file server's look-ups of request paths in the presenter, in UTF-8: a decoded resource URL
// (RequestUri.h grammar) to its local file, MIME type, DLNA features and duration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dmstransfer {

struct ResolvedResource {
  std::string path;          // local file (UTF-8)
  std::string mimeType;      // empty when the presenter gives none
  std::string dlnaFeatures;  // fourth protocolInfo field; empty for none or "*"
  int64_t durationMs = 0;    // 0 when unknown
  std::string folder;        // the shared folder the file was indexed in; empty when none
  int resId = -1;
  int providerType = -1;  // 0 files, 1 self-resolving, 3 upload targets
};

// A decoded request path of a resource of the provider it names (an upload target is not a
// media file, and the other way round). One presenter statement for a file resource.
bool ResolveResourceUrl(std::string_view decodedUri, ResolvedResource* out);
// The local file of a resource id given as text (its leading number).
bool ResourcePathById(std::string_view resIdText, std::string* path);
// "h:mm:ss.fff" in milliseconds: each ':' part times 60 on top of the parts before it; 0 when
// it does not fit.
int64_t DurationTextMs(std::string_view text);

}  // namespace dmstransfer
