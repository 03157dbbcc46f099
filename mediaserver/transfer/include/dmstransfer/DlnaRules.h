// The GET/HEAD request rules of the media streaming server and the response it plans: DLNA
// request headers, ranges, the DLNA and vendor answer headers, and the body as a list of
// literal bytes and file spans. No I/O, so every rule is tested without sockets or files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dmstransfer/ByteRanges.h"

namespace dmstransfer {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Value of the first header named `name` (ASCII case ignored), or null.
const std::string* FindHeader(const HeaderList& headers, std::string_view name);

struct GetRequest {
  bool http11 = true;
  bool hasHost = false;
  HeaderList headers;  // the fields the engine does not keep in a record field of its own
};

// Checks in the order the server applies them; 0 to go on, else the HTTP status to answer:
// getcontentFeatures.dlna.org other than 1 (400), HTTP/1.1 without Host (400), a bad Range
// (400), TimeSeekRange.dlna.org (406: time-based seeking is not offered). Fills the ranges.
int CheckRequestHead(const GetRequest& request, std::vector<ByteRange>* ranges);

// transferMode.dlna.org against the resource's MIME type: Streaming of an image and Interactive
// of audio or video give 406; Interactive of an image with PlaySpeed.dlna.org or
// realTimeInfo.dlna.org gives 400; 0 otherwise (also without the header).
int CheckTransferMode(const HeaderList& headers, std::string_view mimeType);

// What the server knows of the resource behind the URI.
struct ResourceInfo {
  std::string mimeType;
  std::string profile;       // DLNA profile name of a composite URL, empty for none
  std::string dlnaFeatures;  // fourth protocolInfo field from the presenter, empty for none
  std::string captionUrl;    // subtitle URL when the composite URL names one, empty for none
  std::string durationText;  // duration of a composite URL, empty for none
  int64_t durationMs = 0;    // presenter duration of an ordinary resource
};

struct BodyPiece {
  std::string literal;  // sent first
  int64_t offset = 0;   // then `count` file bytes from `offset`
  int64_t count = 0;
};

struct ResponsePlan {
  int status = 200;
  bool http11 = true;
  std::string contentType;
  int64_t contentLength = -1;  // -1: none
  HeaderList extra;            // in sending order
  std::vector<BodyPiece> body;
};

constexpr const char* kMultipartBoundary = "DLNA_MIME_BOUNDARY";
constexpr const char* kDefaultFeatures = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";

// Plans the answer for a file of `size` bytes. 0 with the plan; 416 when no range lies inside
// the file; 400 when a value bound for a header carries a control character (CR/LF injection
// through the URI or stored texts).
int PlanResponse(const GetRequest& request, const ResourceInfo& resource, int64_t size,
                 const std::vector<ByteRange>& ranges, ResponsePlan* plan);

}  // namespace dmstransfer
