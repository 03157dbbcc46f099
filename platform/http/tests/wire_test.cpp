/*
 * Checks the byte-level scanners that find where a header or a chunked body ends, and the function
 * that drops an interim response. The scanners get their data in pieces as it arrives and keep
 * their progress in a state variable of the caller, which must be passed on unchanged from read to
 * read. Most tests therefore cut the same message at different places and expect the same end.
 * FindHeaderEnd returns an index within the current piece, while FindChunkedEnd just answers 1 or
 * 0.
 */
#include <vxl/http_protocol/http_wire.h>

#include <gtest/gtest.h>

#include <string>

using namespace vxl_http_wire;

namespace {

// Feeds `text` to the header-end detector in two reads split at `split`; returns the absolute
// index of the completing LF, or -1.
long HeaderEndSplit(const std::string& text, std::size_t split) {
  int state = 0;
  const int first = FindHeaderEnd(state, text.data(), split);
  if (first >= 0) return first;
  const int second = FindHeaderEnd(state, text.data() + split, text.size() - split);
  // The second index counts from the split. For the request below, split 26 leaves the final CR LF
  // to the second read, which returns 1, and 26 + 1 = 27 is the absolute index.
  return second < 0 ? -1 : static_cast<long>(split) + second;
}

}  // namespace

TEST(HttpHeaderEnd, FoundAtEverySplit) {
  const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\nbody";
  const long expected = static_cast<long>(request.find("\r\n\r\n") + 3);
  // Includes 0 and the full size, so an empty read is covered on either side.
  for (std::size_t split = 0; split <= request.size(); ++split) {
    EXPECT_EQ(HeaderEndSplit(request, split), expected) << "split " << split;
  }
}

TEST(HttpHeaderEnd, BlankLineSplitAfterLastHeaderLine) {
  int state = 0;
  const std::string a = "GET / HTTP/1.1\r\nHost: a\r\n";
  EXPECT_EQ(FindHeaderEnd(state, a.data(), a.size()), -1);
  EXPECT_EQ(FindHeaderEnd(state, "\r\n", 2), 1);
  // Finding the end resets the state, so the same variable can serve the next header.
  EXPECT_EQ(state, 0);
}

TEST(HttpHeaderEnd, NotRecognised) {
  // Bare LFs do not count as line ends, an extra CR in front spoils the match, and the last text
  // stops one LF short.
  for (const std::string text : {"\r\r\n\r\n", "a\n\nb", "a\r\n\n", "\n\r\n\r"}) {
    int state = 0;
    EXPECT_EQ(FindHeaderEnd(state, text.data(), text.size()), -1) << text;
  }
}

TEST(HttpChunkedEnd, EndsAtLastByteAtEverySplit) {
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  for (std::size_t split = 0; split <= body.size(); ++split) {
    int state = -1;
    const int first = FindChunkedEnd(state, body.data(), split);
    const int second = FindChunkedEnd(state, body.data() + split, body.size() - split);
    // The end is reported once, by the read that brings the last byte; an empty read after it
    // returns 0.
    EXPECT_EQ(first, split == body.size() ? 1 : 0) << split;
    EXPECT_EQ(second, split == body.size() ? 0 : 1) << split;
  }
  // Not before the last byte.
  int state = -1;
  EXPECT_EQ(FindChunkedEnd(state, body.data(), body.size() - 1), 0);
}

// With "0" as the very first chunk the scan stops at that line's LF and does not wait for the
// blank line, unlike after a chunk with data. The state records this case.
TEST(HttpChunkedEnd, BodyStartingWithLastChunkEndsAtItsLf) {
  int state = -1;
  EXPECT_EQ(FindChunkedEnd(state, "0\r", 2), 0);
  EXPECT_EQ(FindChunkedEnd(state, "\n", 1), 1);
  EXPECT_EQ(state, kChunkedEmptyBody);
}

// An interim header is dropped only when it is HTTP/1.1 with status 100 or 102 and another HTTP
// response already follows it. In all other cases, short and empty input included, the text comes
// back unchanged.
TEST(HttpSkipContinue, Cases) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"},
      {"http/1.1 100 continue\r\n\r\nhttp/1.1 200 OK\r\n\r\n", "http/1.1 200 OK\r\n\r\n"},
      {"HTTP/1.1 102 Continue\r\nX: y\r\n\r\nHTTP/1.1 204 No\r\n\r\n", "HTTP/1.1 204 No\r\n\r\n"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},  // alone: kept
      {"HTTP/1.1 101 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 101 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
      {"HTTP/1.1 200 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
      {"HTTP/1.0 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "HTTP/1.0 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
      {"HTTP/1.1 100 Continue\r\n\r\nxyz", "HTTP/1.1 100 Continue\r\n\r\nxyz"},
      {"HTTP/1.1 1", "HTTP/1.1 1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(SkipContinue(c.in)), c.out) << c.in;
}
