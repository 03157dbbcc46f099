// Request paths from the network through the file server's look-ups: decoding, the resource
// URL grammar, the presenter look-up (file, MIME type, DLNA features, duration) and the marked
// segments. None may crash, hang or read past the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <dmstransfer/RequestUri.h>
#include <dmstransfer/ResourceLookup.h>
#include <presenter/Veltroy.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/dmsapp-fuzz-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) {
    Veltroy::SetDatabasePath((std::string(tmpl) + "/presenter.db").c_str());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  if (dmstransfer::DecodeRequestUri(raw, &decoded) != dmstransfer::UriCheck::Ok) return 0;
  dmstransfer::ResolvedResource resource;
  (void)dmstransfer::ResolveResourceUrl(decoded, &resource);
  std::string path;
  (void)dmstransfer::ResourcePathById(decoded, &path);
  (void)dmstransfer::DurationTextMs(decoded);
  dmstransfer::MarkedUrl marked;
  (void)dmstransfer::ParseMarkedUrl(decoded, &marked);
  return 0;
}
