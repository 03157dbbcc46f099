// Byte-level HTTP/1.1 pieces of the streaming server: request and response heads read into
// the fields the streaming records keep, status lines and the Date value. The byte rules
// themselves (lines, fields, head end, chunked coding) are the shared grammar of
// <vxl/http1/Http1.h>. Nothing here touches a socket or allocates platform objects, so every
// function can be fed arbitrary input, split at any byte, and fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vxl/http1/Http1.h"

namespace vxlwire {

// The shared grammar under the names this engine has always used.
using vxl::http1::ChunkDecoder;
using vxl::http1::EqualsNoCase;
using vxl::http1::FindHeadEnd;
using HeaderField = vxl::http1::HeaderField;

// Method codes as the application sees them.
enum Method : int { kMethodGet = 1, kMethodHead = 2, kMethodPost = 4 };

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

// A chunk-size line at the start of |p| (see vxl::http1::ParseChunkSizeLine): the size (0 marks
// the last chunk) and the line length, or -1 when no complete, well-formed line is there.
int64_t ParseChunkSizeLine(const uint8_t* p, size_t n, int* lineLength);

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

}  // namespace vxlwire
