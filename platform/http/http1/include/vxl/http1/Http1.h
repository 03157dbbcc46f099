// The HTTP/1.1 byte grammar (RFC 9112) that both HTTP engines share: lines, the request and
// status lines, header fields, the end of a head, the chunk-size line and the chunked body.
// Pure functions and small state machines over bytes: no sockets, no allocation policy, no
// platform types, so every rule is tested at every split point and fuzzed once, here.
//
// Where the engines differ on purpose, the difference is a parameter or a separate entry
// point named below, not a second copy of the rule:
//   - The UPnP engine scans a head piece by piece with its state in an int of its record;
//     the streaming engine keeps the head in one buffer. Both use ScanHeadEnd.
//   - The UPnP engine decodes a whole chunked body once its end is seen (DecodeChunked); the
//     streaming engine hands body data on as it arrives (ChunkDecoder). Both run the same
//     decoder, so a body one refuses the other refuses too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vxl::http1 {

// ---- Lines (RFC 9112 2.2) ----

enum class LineResult { kLine, kNeedMore, kBad };

// Splits one CR LF terminated line off the front of `rest`. A bare CR or LF, or a NUL, inside
// a line is kBad: a peer could otherwise smuggle a line past one of the two parsers. kNeedMore
// when no CR LF is in `rest` yet (nothing is consumed).
LineResult TakeLine(std::string_view& rest, std::string_view& line);

// "GET /x HTTP/1.1": method SP target SP version. False when a blank is missing or the
// target is empty.
struct RequestLine {
  std::string_view method, target, version;
};
bool SplitRequestLine(std::string_view line, RequestLine& out);

// "HTTP/1.1 200 OK": version SP rest. `text` is everything after the first blank ("200 OK"),
// `code` its three leading digits (0 when they are not three digits 100..599).
struct StatusLine {
  std::string_view version, text;
  int code = 0;
};
bool SplitStatusLine(std::string_view line, StatusLine& out);
// The status code at the start of a status text ("404 Not Found"): three digits 100..599
// followed by a blank or nothing; 0 otherwise.
int StatusCodeOf(std::string_view text);

// "Name: value" split at the first colon; blanks around the value dropped. False for a line
// without a colon or with an empty name.
struct HeaderField {
  std::string_view name, value;
};
bool SplitHeaderField(std::string_view line, HeaderField& out);

// ASCII case-insensitive comparison (field names, tokens).
bool EqualsNoCase(std::string_view a, std::string_view b);

// ---- End of a head ----

// Incremental search for the blank line (CR LF CR LF) that ends a head. `state` starts at 0
// and survives between calls, so the terminator may straddle two pieces.
//   kEnd: `index` is the offset of the LF that completes the blank line.
//   kBareLine: a LF not preceded by CR at `index` (a head with bare-LF line ends, which
//              would otherwise never end); the state is left as it was before that byte.
//   kNeedMore: no end in these bytes.
// CR CR LF CR LF is not a head end.
enum class HeadScan { kNeedMore, kEnd, kBareLine };
struct HeadScanResult {
  HeadScan kind;
  std::size_t index;
};
HeadScanResult ScanHeadEnd(int& state, const char* bytes, std::size_t length);

// Offset just past the first CR LF CR LF of `buf` at or after `from` - 3 (an offset where the
// previous search stopped); 0 when absent.
std::size_t FindHeadEnd(std::string_view buf, std::size_t from);

// ---- Chunked transfer coding (RFC 9112 7.1) ----

// A chunk size of more than eight hex digits (4 GiB and more) is refused, never cut short:
// reading only the first eight would take the rest of the digits as chunk data.
constexpr int kMaxChunkSizeDigits = 8;

// A chunk-size line at the start of `p`: hex digits, optional blanks or a ";" extension, CR LF
// within the first 14 bytes. kLine with the size (0 marks the last chunk) and the length of the
// line without its CR LF; kNeedMore when fewer bytes than that are there; kBad otherwise (no
// digit first, junk after the digits, more than kMaxChunkSizeDigits digits, no CR LF in reach).
struct ChunkSizeLine {
  LineResult result;
  std::uint64_t size;
  std::size_t length;
};
ChunkSizeLine ParseChunkSizeLine(const std::uint8_t* p, std::size_t n);

// Incremental decoder of a chunked body. Feed it the received bytes in any split; each call
// of Next consumes some input and yields at most one span of body data. Chunk extensions and
// trailer fields are skipped within the bounds below.
class ChunkDecoder {
 public:
  enum Kind { kNeedMore, kData, kDone, kError };
  struct Step {
    Kind kind;
    std::size_t consumed;      // input bytes used by this step
    const std::uint8_t* data;  // kData: points into the input
    std::size_t length;
  };
  Step Next(const std::uint8_t* p, std::size_t n);
  bool done() const { return state_ == kStDone; }
  bool failed() const { return state_ == kStError; }

  // Bounds on the parts that carry no body data.
  static constexpr std::size_t kMaxExtension = 4096;
  static constexpr std::size_t kMaxTrailer = 16384;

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
  std::uint64_t size_ = 0;     // size being read, then bytes left in the chunk
  std::size_t extension_ = 0;  // bytes of the current size line after the digits
  std::size_t trailer_ = 0;    // trailer bytes seen
};

// Decodes a whole chunked body held in memory with ChunkDecoder. kComplete: `out` holds the
// data and `used` the bytes up to the end of the body (bytes after it are not part of it);
// kCutShort: the input ends inside the body; kMalformed: the body breaks the grammar. `out`
// is empty unless kComplete.
enum class Decoded { kComplete, kCutShort, kMalformed };
Decoded DecodeChunked(std::string_view body, std::string& out, std::size_t* used = nullptr);

}  // namespace vxl::http1
