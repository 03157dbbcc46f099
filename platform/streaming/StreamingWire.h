// Byte-level HTTP/1.1 pieces of the streaming server: request-head parsing, the chunk-size
// line, the chunked-body decoder, status lines and the Date value.
// Nothing here touches a socket or allocates platform objects, so every function can be
// fed arbitrary input, split at any byte, and fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vxlwire {

// Method codes as the application sees them.
enum Method : int { kMethodGet = 1, kMethodHead = 2, kMethodPost = 4 };

struct HeaderField {
  std::string_view name;   // as written before the colon
  std::string_view value;  // surrounding blanks removed
};

// A request head split into its parts. Views point into the parsed text.
struct RequestHead {
  int method = 0;
  std::string_view url;
  int protocol = 1;  // 0 for HTTP/1.0, 1 for any other version text
  // Headers kept in fields of their own; null data() means absent.
  std::string_view date, connection, host, accept, ifModifiedSince, contentType, transferEncoding, expect, contentRange;
  bool hasContentLength = false;
  int64_t contentLength = 0;
  std::vector<HeaderField> others;
};

enum class ParseError {
  kNone,
  kMethod,         // not GET, HEAD or POST at the start of the request line
  kRequestLine,    // missing space, empty target, no CRLF
  kHeaderLine,     // a line without CRLF or with a stray CR, LF or NUL
  kContentLength,  // not a plain decimal number, or two different values
};

// Parses a request head: request line, header lines and the blank line that ends it.
// Extra bytes after the blank line are ignored.
ParseError ParseRequestHead(std::string_view text, RequestHead* out);

// A response head (client connections).
struct ResponseHead {
  std::string_view statusText;  // e.g. "200 OK"
  std::string_view connection, date, server, acceptRanges, contentLanguage, contentLength, contentType, contentFeatures,
      lastModified, transferEncoding;
  std::vector<HeaderField> others;
  bool isContinue = false;  // "100 Continue": no header fields are read
};
ParseError ParseResponseHead(std::string_view text, ResponseHead* out);

// Offset just past the first CRLF CRLF of |buf|, searching from |from| (an offset where the
// previous search stopped; the terminator may straddle it). 0 when absent.
size_t FindHeadEnd(std::string_view buf, size_t from);

// A chunk-size line at the start of |p|: the CR must stand at offset 12 at most and within
// |n| bytes. Returns the size (0 marks the last chunk) and the line length, or -1 when no
// complete, well-formed line is there (no hex digit first, junk after the digits, more than
// eight digits, an empty line, or no CRLF in reach).
int64_t ParseChunkSizeLine(const uint8_t* p, size_t n, int* lineLength);

// Incremental decoder of a chunked body. Feed it the received bytes in any split; each call
// of Next consumes some input and yields at most one span of body data.
class ChunkDecoder {
 public:
  enum Kind { kNeedMore, kData, kDone, kError };
  struct Step {
    Kind kind;
    size_t consumed;      // input bytes used by this step
    const uint8_t* data;  // kData: points into the input
    size_t length;
  };
  Step Next(const uint8_t* p, size_t n);
  bool done() const { return state_ == kStDone; }

  // Bounds on the parts that carry no body data.
  static constexpr size_t kMaxExtension = 4096;
  static constexpr size_t kMaxTrailer = 16384;

 private:
  enum State {
    kStSize,
    kStSizeTail,
    kStSizeLF,
    kStData,
    kStDataCR,
    kStDataLF,
    kStTrailerStart,
    kStTrailer,
    kStTrailerLF,
    kStFinalLF,
    kStDone,
    kStError
  };
  State state_ = kStSize;
  int digits_ = 0;
  uint64_t size_ = 0;     // size being read, then bytes left in the chunk
  size_t extension_ = 0;  // bytes of the current size line after the digits
  size_t trailer_ = 0;    // trailer bytes seen
};

// Status line text for a response code ("206 Partial Content"). For a code this server does
// not name, "<code> <class phrase>" within 100..599; an empty view outside.
// |scratch| receives the generated text in that case.
std::string_view StatusLine(int code, char (&scratch)[40]);

// Code for a received status text: table texts compared ignoring case, otherwise the
// leading three-digit number; 0 when there is none.
int StatusCodeFromText(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT" into |out| (30 bytes with the NUL); false when the day of
// the week or the month is out of range.
bool FormatHttpDate(int year, int month, int day, int hour, int minute, int second, int dayOfWeek, char (&out)[40]);

bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace vxlwire
