/*
 * Works out the answer to a GET of a media resource as plain data, without opening a file or
 * sending anything. CheckRequestHead and CheckTransferMode return 0 to go on, or the HTTP status
 * to refuse with. The ranges that CheckRequestHead fills are the input of PlanResponse, which
 * resolves them against the file size and puts status, headers, length and body parts into the
 * plan. PlanResponse repeats neither check, so a caller has to look at both results itself.
 */
#include "dmstransfer/DlnaRules.h"

#include <cinttypes>
#include <cstdio>

#include "dmstransfer/RequestUri.h"

namespace dmstransfer {
namespace {

// Folds only the ASCII letters A to Z, whatever the locale; bytes from 0x80 up must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// Case counts here, unlike in the two helpers above. A text shorter than the word is cut by substr
// and compares unequal.
bool StartsWith(std::string_view text, std::string_view word) { return text.substr(0, word.size()) == word; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ContentRange(int64_t first, int64_t last, int64_t size) {
  char text[96];
  // Both ends are inclusive: the first 100 bytes of a 1000-byte file give "bytes 0-99/1000". Three
  // numbers of 20 characters and the fixed text need 69 characters, so nothing is cut off.
  std::snprintf(text, sizeof text, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, first, last, size);
  return text;
}

}  // namespace

// The first of several equal names wins. The pointer goes into the list, so it holds only while
// the list stays unchanged.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualsNoCase(h.first, name)) return &h.second;
  }
  return nullptr;
}

int CheckRequestHead(const GetRequest& request, std::vector<ByteRange>* ranges) {
  ranges->clear();
  if (const std::string* v = FindHeader(request.headers, "getcontentFeatures.dlna.org")) {
    if (TrimBlanks(*v) != "1") return 400;
  }
  if (request.http11 && !request.hasHost) return 400;
  if (const std::string* v = FindHeader(request.headers, "Range")) {
    // A Range that holds no readable byte range (another unit, an end below its start) is
    // ignored and the whole file is sent (RFC 7233 2.1, 3.1).
    if (ParseRangeHeader(*v, ranges) != RangeParse::Ok) ranges->clear();
  }
  if (FindHeader(request.headers, "TimeSeekRange.dlna.org") != nullptr) return 406;
  return 0;
}

// Without the header every type passes. "Streaming" with image/jpeg and "Interactive" with
// video/mp4 give 406; a mode with neither prefix passes for any type.
int CheckTransferMode(const HeaderList& headers, std::string_view mime) {
  const std::string* mode = FindHeader(headers, "transferMode.dlna.org");
  if (mode == nullptr) return 0;
  if (StartsWith(*mode, "Streaming") && StartsWith(mime, "image")) return 406;
  if (StartsWith(*mode, "Interactive")) {
    if (StartsWith(mime, "video") || StartsWith(mime, "audio")) return 406;
    if (mime.find("image") != std::string_view::npos && (FindHeader(headers, "PlaySpeed.dlna.org") != nullptr ||
                                                         FindHeader(headers, "realTimeInfo.dlna.org") != nullptr))
      return 400;
  }
  return 0;
}

// After a nonzero return the plan may be partly filled, so its contents are no answer to send.
int PlanResponse(const GetRequest& request, const ResourceInfo& resource, int64_t size,
                 const std::vector<ByteRange>& ranges, ResponsePlan* plan) {
  *plan = ResponsePlan();
  const HeaderList& in = request.headers;
  HeaderList& extra = plan->extra;
  if (FindHeader(in, "getcontentFeatures.dlna.org") || FindHeader(in, "getCaptionInfo.xal") ||
      FindHeader(in, "getMediaInfo.xal")) {
    std::string features;
    // The resource's profile wins over its stored features; the default serves only when both are
    // empty.
    if (!resource.profile.empty()) {
      features = "DLNA.ORG_PN=" + resource.profile +
                 ";DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + "01500000000000000000000000000000";
    } else if (!resource.dlnaFeatures.empty()) {
      features = resource.dlnaFeatures;
    } else {
      features = kDefaultFeatures;
    }
    extra.emplace_back("contentFeatures.dlna.org", features);
  }
  if (FindHeader(in, "getCaptionInfo.xal") && !resource.captionUrl.empty()) {
    extra.emplace_back("CaptionInfo.xal", resource.captionUrl);
  }
  if (FindHeader(in, "getMediaInfo.xal")) {
    extra.emplace_back("MediaInfo.xal",
                       "XAL_Duration=" + (!resource.durationText.empty() ? resource.durationText
                                                                         : std::to_string(resource.durationMs)));
  }
  std::string mode;
  // The client's own mode is returned word for word, so it is among the values checked at the end.
  if (const std::string* asked = FindHeader(in, "transferMode.dlna.org")) {
    mode = *asked;
  } else if (ContainsNoCase(resource.mimeType, "image")) {
    mode = "Interactive";
  } else if (ContainsNoCase(resource.mimeType, "video") || ContainsNoCase(resource.mimeType, "audio")) {
    mode = "Streaming";
  } else {
    mode = "Interactive";
  }
  extra.emplace_back("transferMode.dlna.org", mode);
  plan->contentType = resource.mimeType;

  std::vector<FileSpan> spans;
  switch (ResolveRanges(ranges, size, &spans)) {
    case RangeAnswer::Unsatisfiable:
      return 416;
    case RangeAnswer::Whole:
      plan->status = 200;
      plan->http11 = request.http11;
      plan->contentLength = size;
      plan->body.push_back({std::string(), 0, size});
      break;
    case RangeAnswer::Single:
      plan->status = 206;
      plan->contentLength = spans[0].Length();
      extra.emplace_back("Content-Range", ContentRange(spans[0].first, spans[0].last, size));
      plan->body.push_back({std::string(), spans[0].first, spans[0].Length()});
      break;
    case RangeAnswer::Multiple: {
      // multipart/byteranges (RFC 7233 appendix A): each part opens with a boundary line and
      // its own Content-Type and Content-Range; a closing delimiter ends the body.
      plan->status = 206;
      plan->contentType = std::string("multipart/byteranges; boundary=") + kMultipartBoundary;
      int64_t total = 0;
      for (size_t i = 0; i < spans.size(); ++i) {
        // The line break before a boundary belongs to the delimiter, not to the file bytes before
        // it. The first part has no bytes before it and needs none.
        std::string head = i == 0 ? "" : "\r\n";
        head += std::string("--") + kMultipartBoundary + "\r\nContent-Type: " + resource.mimeType +
                "\r\nContent-Range: " + ContentRange(spans[i].first, spans[i].last, size) + "\r\n\r\n";
        // The head is counted before it is moved into the body below, since a moved-from string no
        // longer has a dependable size.
        total += static_cast<int64_t>(head.size()) + spans[i].Length();
        plan->body.push_back({std::move(head), spans[i].first, spans[i].Length()});
      }
      std::string tail = std::string("\r\n--") + kMultipartBoundary + "--\r\n";
      total += static_cast<int64_t>(tail.size());
      plan->body.push_back({std::move(tail), 0, 0});
      plan->contentLength = total;
      break;
    }
  }
  // Checked last, when the content type and the extra headers are final. A CR or LF inside a value
  // would end its header line early and start another.
  if (!IsSafeHeaderValue(plan->contentType)) return 400;
  for (const auto& h : extra) {
    if (!IsSafeHeaderValue(h.second)) return 400;
  }
  return 0;
}

}  // namespace dmstransfer
