// The DLNA request rules and the planned answers (heads and bodies), without sockets or files.
#include <gtest/gtest.h>

#include "dmstransfer/DlnaRules.h"

using namespace dmstransfer;

namespace {

// Plans answers in memory from a request, a resource description and a file size. CheckRequestHead
// judges the head and fills the ranges, CheckTransferMode judges the mode against the MIME type,
// and PlanResponse turns the request and ranges into a status, headers and body pieces. Each
// returns 0 to go on or the HTTP status to refuse with, so a planned 206 is found in the plan and
// not in the return value.
GetRequest Request(HeaderList headers, bool http11 = true, bool host = true) {
  GetRequest r;
  r.http11 = http11;
  r.hasHost = host;
  r.headers = std::move(headers);
  return r;
}

// Joins the headers in the order the plan holds them, so the expected texts fix their order as
// well as their values.
std::string Extra(const ResponsePlan& p) {
  std::string out;
  for (const auto& h : p.extra) out += h.first + ": " + h.second + "\n";
  return out;
}

}  // namespace

TEST(DlnaRules, RequestHeadChecks) {
  const struct {
    HeaderList headers;
    bool http11;
    bool host;
    int status;
  } cases[] = {
      {{}, true, true, 0},
      {{{"getcontentFeatures.dlna.org", "1"}}, true, true, 0},
      {{{"getcontentFeatures.dlna.org", "0"}}, true, true, 400},
      {{{"GETCONTENTFEATURES.DLNA.ORG", "x"}}, true, true, 400},
      {{}, true, false, 400},  // HTTP/1.1 without Host
      {{}, false, false, 0},   // HTTP/1.0 needs none
      // A Range no byte range can be read from is ignored: the whole file, 200 (RFC 7233 3.1).
      {{{"range", "pages=1-2"}}, true, true, 0},
      {{{"Range", "bytes=500-100"}}, true, true, 0},
      {{{"Range", "bytes=5-2"}}, true, true, 0},
      {{{"TimeSeekRange.dlna.org", "npt=10-"}}, true, true, 406},
  };
  for (const auto& c : cases) {
    std::vector<ByteRange> ranges;
    EXPECT_EQ(CheckRequestHead(Request(c.headers, c.http11, c.host), &ranges), c.status);
    // None of the accepted cases carries a usable Range, so a malformed one must leave nothing
    // behind that would later be planned as a partial answer.
    if (c.status == 0) {
      EXPECT_TRUE(ranges.empty());
    }
  }
}

// Streaming is refused for an image and Interactive for audio and video, while Background passes
// for video. Interactive alone is fine for image/png, so the 400 comes from the PlaySpeed header
// beside it.
TEST(DlnaRules, TransferModes) {
  const struct {
    HeaderList headers;
    const char* mime;
    int status;
  } cases[] = {
      {{}, "image/jpeg", 0},
      {{{"transferMode.dlna.org", "Streaming"}}, "image/jpeg", 406},
      {{{"transferMode.dlna.org", "Streaming"}}, "video/mp4", 0},
      {{{"transferMode.dlna.org", "Interactive"}}, "video/mp4", 406},
      {{{"transferMode.dlna.org", "Interactive"}}, "audio/mpeg", 406},
      {{{"transferMode.dlna.org", "Interactive"}}, "image/png", 0},
      {{{"transferMode.dlna.org", "Interactive"}, {"PlaySpeed.dlna.org", "speed=1"}}, "image/png", 400},
      {{{"transferMode.dlna.org", "Background"}}, "video/mp4", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckTransferMode(c.headers, c.mime), c.status) << c.mime;
}

TEST(DlnaRules, PlansTheExampleAnswer) {
  ResourceInfo video;
  video.mimeType = "video/mp4";
  std::vector<ByteRange> ranges;
  GetRequest req = Request({{"Range", "bytes=0-499"}});
  ASSERT_EQ(CheckRequestHead(req, &ranges), 0);
  ResponsePlan p;
  ASSERT_EQ(PlanResponse(req, video, 1000, ranges, &p), 0);
  EXPECT_EQ(p.status, 206);
  // Both ends of the range count: 499 - 0 + 1 = 500 bytes.
  EXPECT_EQ(p.contentLength, 500);
  EXPECT_EQ(Extra(p), "transferMode.dlna.org: Streaming\nContent-Range: bytes 0-499/1000\n");
  ASSERT_EQ(p.body.size(), 1u);
  EXPECT_EQ(p.body[0].offset, 0);
  EXPECT_EQ(p.body[0].count, 500);

  // The plan is reused on purpose: the 206 and the Content-Range of the first answer must not
  // survive into this one.
  ASSERT_EQ(PlanResponse(Request({}, false, false), video, 1000, {}, &p), 0);
  EXPECT_EQ(p.status, 200);
  EXPECT_FALSE(p.http11);  // the request's version
  EXPECT_EQ(p.contentLength, 1000);
  EXPECT_EQ(Extra(p), "transferMode.dlna.org: Streaming\n");
}

TEST(DlnaRules, DlnaAnswerHeaders) {
  ResourceInfo image;
  image.mimeType = "image/jpeg";
  image.dlnaFeatures = "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01";
  // A duration of 0 is still reported when asked for, as XAL_Duration=0.
  image.durationMs = 0;
  ResponsePlan p;
  ASSERT_EQ(PlanResponse(Request({{"getcontentFeatures.dlna.org", "1"}, {"getMediaInfo.xal", "1"}}), image, 10, {}, &p),
            0);
  EXPECT_EQ(Extra(p),
            "contentFeatures.dlna.org: DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01\nMediaInfo.xal: XAL_Duration=0\n"
            "transferMode.dlna.org: Interactive\n");

  // The features are built from the profile here, and they are sent although this request never
  // asks for them. The duration text goes out as it is written, not converted to milliseconds.
  ResourceInfo composite;
  composite.mimeType = "video/mp4";
  composite.profile = "AVC_MP4";
  composite.captionUrl = "http://10.0.0.1:52237/SubtitleProvider/a.smi";
  composite.durationText = "0:01:00";
  ASSERT_EQ(PlanResponse(Request({{"getCaptionInfo.xal", "1"}, {"getMediaInfo.xal", "1"}}), composite, 10, {}, &p), 0);
  EXPECT_EQ(Extra(p),
            "contentFeatures.dlna.org: DLNA.ORG_PN=AVC_MP4;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
            "DLNA.ORG_FLAGS=01500000000000000000000000000000\n"
            "CaptionInfo.xal: http://10.0.0.1:52237/SubtitleProvider/a.smi\n"
            "MediaInfo.xal: XAL_Duration=0:01:00\ntransferMode.dlna.org: Streaming\n");

  // With neither features nor a profile, the default features answer the request. A type that is
  // not audio or video gets Interactive as its mode.
  ResourceInfo plain;
  plain.mimeType = "application/octet-stream";
  ASSERT_EQ(PlanResponse(Request({{"getcontentFeatures.dlna.org", "1"}}), plain, 10, {}, &p), 0);
  EXPECT_EQ(Extra(p),
            std::string("contentFeatures.dlna.org: ") + kDefaultFeatures + "\ntransferMode.dlna.org: Interactive\n");
}

TEST(DlnaRules, MultipartBodyAndRefusals) {
  ResourceInfo video;
  video.mimeType = "video/mp4";
  std::vector<ByteRange> ranges;
  GetRequest req = Request({{"Range", "bytes=0-9,20-29"}});
  ASSERT_EQ(CheckRequestHead(req, &ranges), 0);
  ResponsePlan p;
  ASSERT_EQ(PlanResponse(req, video, 100, ranges, &p), 0);
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(p.contentType, "multipart/byteranges; boundary=DLNA_MIME_BOUNDARY");
  // One piece per range, holding the part's head and the span of the file that follows it, and a
  // last piece for the closing boundary.
  ASSERT_EQ(p.body.size(), 3u);
  EXPECT_EQ(p.body[0].literal,
            "--DLNA_MIME_BOUNDARY\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-9/100\r\n\r\n");
  // The leading line break ends the previous part's data, which is why the first part has none.
  EXPECT_EQ(p.body[1].literal,
            "\r\n--DLNA_MIME_BOUNDARY\r\nContent-Type: video/mp4\r\nContent-Range: bytes 20-29/100\r\n\r\n");
  EXPECT_EQ(p.body[2].literal, "\r\n--DLNA_MIME_BOUNDARY--\r\n");
  int64_t total = 0;
  for (const auto& b : p.body) total += static_cast<int64_t>(b.literal.size()) + b.count;
  // The length covers the boundary text too: 79 + 83 + 26 bytes of literals and 2 * 10 bytes of
  // the file make 208.
  EXPECT_EQ(p.contentLength, total);

  // The head check doesn't know the file size, so it accepts this range; only PlanResponse can see
  // that byte 1000 lies past the last byte, 999. The ranges from the earlier request must be
  // replaced, not added to, or 0-9 would still be satisfiable and the answer would not be 416.
  ASSERT_EQ(CheckRequestHead(Request({{"Range", "bytes=1000-"}}), &ranges), 0);
  EXPECT_EQ(PlanResponse(req, video, 1000, ranges, &p), 416);

  // A line break inside a value would start a header of its own in the answer, so the plan is
  // refused, whether the value comes from the resource's profile or is echoed from the request's
  // transferMode.
  ResourceInfo evil;
  evil.mimeType = "video/mp4";
  evil.profile = "X\r\nSet-Cookie: a=b";
  EXPECT_EQ(PlanResponse(Request({{"getcontentFeatures.dlna.org", "1"}}), evil, 10, {}, &p), 400);
  EXPECT_EQ(PlanResponse(Request({{"transferMode.dlna.org", "Streaming\r\nX: y"}}), video, 10, {}, &p), 400);
}
