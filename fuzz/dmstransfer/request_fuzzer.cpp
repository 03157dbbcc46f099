// Input: lines "name: value"; the first line is the request URI. Every header value goes through
// the rules and the planned answer for a few file sizes; every byte of outside input is checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dmstransfer/ByteRanges.h"
#include "dmstransfer/DlnaRules.h"
#include "dmstransfer/RequestUri.h"

using namespace dmstransfer;

// Splits the input into a URI and headers and takes each as far as the rules let it. A URI that
// decodes goes on to the two path parsers, but a refused one does not stop the header checks.
// Headers that pass yield the ranges from which the answers are planned, and a plan that leaves
// the file or misstates its length traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  GetRequest request;
  request.hasHost = true;
  size_t from = 0;
  std::string uri;
  bool first = true;
  // With <= even an empty input runs once and gives an empty URI.
  while (from <= text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    if (first) {
      uri = line;
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos) request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  std::string decoded;
  if (DecodeRequestUri(uri, &decoded) == UriCheck::Ok) {
    MarkedUrl marked;
    ParseMarkedUrl(decoded, &marked);
    ResourceName name;
    SplitResourcePath(decoded, &name);
  }
  std::vector<ByteRange> ranges;
  if (CheckRequestHead(request, &ranges) != 0) return 0;
  ResourceInfo resource;
  resource.mimeType = "video/mp4";
  CheckTransferMode(request.headers, resource.mimeType);
  // Covers an empty file, a single byte, and 5 GiB, whose offsets do not fit 32 bits.
  for (int64_t fileSize : {int64_t{0}, int64_t{1}, int64_t{1000}, int64_t{5} << 30}) {
    ResponsePlan plan;
    if (PlanResponse(request, resource, fileSize, ranges, &plan) == 0) {
      int64_t total = 0;
      for (const BodyPiece& p : plan.body) {
        if (p.count < 0 || p.offset < 0 || p.offset + p.count > fileSize) __builtin_trap();
        // A piece may hold literal text, file bytes or both, and all of it counts towards the
        // content length.
        total += static_cast<int64_t>(p.literal.size()) + p.count;
      }
      if (plan.contentLength != total) __builtin_trap();
    }
  }
  return 0;
}
