#include "vxl/streaming_wire/StreamingWire.h"

#include <cstdio>
#include <cstring>

namespace vxlwire {
namespace {

namespace http1 = vxl::http1;

// Splits off one CRLF-terminated line; a lone CR or LF, or a NUL, refuses the head.
bool TakeLine(std::string_view* rest, std::string_view* line) {
  return http1::TakeLine(*rest, *line) == http1::LineResult::kLine;
}

// Content-Length: digits only, no sign, fits in a signed 64-bit number.
bool ParseLength(std::string_view v, int64_t* out) {
  if (v.empty() || v.size() > 18) return false;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

void Keep(std::string_view* field, std::string_view value) {
  // The first occurrence wins; an empty value counts as absent.
  if (field->data() == nullptr && !value.empty()) *field = value;
}

// A header kept in a field of its own.
template <class Head>
struct Named {
  const char* name;
  std::string_view Head::*field;
};

// Reads header lines up to the blank line. Each field goes to |special| first (which answers
// whether it took it, or an error); then to the named field of |table|; else to |others|.
template <class Head, size_t N, class Special>
ParseError ReadFields(std::string_view rest, const Named<Head> (&table)[N], Head* out, Special&& special) {
  std::string_view line;
  for (;;) {
    if (!TakeLine(&rest, &line)) return ParseError::kHeaderLine;
    if (line.empty()) return ParseError::kNone;  // the blank line ends the head
    HeaderField f;
    if (!http1::SplitHeaderField(line, f)) continue;  // a line without a colon carries nothing
    ParseError e = ParseError::kNone;
    if (special(f, &e)) {
      if (e != ParseError::kNone) return e;
      continue;
    }
    bool named = false;
    for (const Named<Head>& k : table) {
      if (EqualsNoCase(f.name, k.name)) {
        Keep(&(out->*k.field), f.value);
        named = true;
        break;
      }
    }
    if (!named) out->others.push_back(f);
  }
}

}  // namespace

ParseError ParseRequestHead(std::string_view text, RequestHead* out) {
  *out = RequestHead();
  std::string_view rest = text, line;
  if (!TakeLine(&rest, &line)) return ParseError::kRequestLine;

  // Request line: method SP target SP version. The method is read only here, never
  // searched for elsewhere in the text.
  http1::RequestLine start;
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return ParseError::kMethod;
  const std::string_view method = line.substr(0, sp1);
  if (method == "GET")
    out->method = kMethodGet;
  else if (method == "HEAD")
    out->method = kMethodHead;
  else if (method == "POST")
    out->method = kMethodPost;
  else
    return ParseError::kMethod;
  if (!http1::SplitRequestLine(line, start)) return ParseError::kRequestLine;
  out->url = start.target;
  out->protocol = EqualsNoCase(start.version, "HTTP/1.0") ? 0 : 1;

  static const Named<RequestHead> kNamed[] = {
      {"Connection", &RequestHead::connection},
      {"Date", &RequestHead::date},
      {"Host", &RequestHead::host},
      {"Accept", &RequestHead::accept},
      {"CONTENT-TYPE", &RequestHead::contentType},
      {"If-Modified-Since", &RequestHead::ifModifiedSince},
      {"Transfer-Encoding", &RequestHead::transferEncoding},
      {"Expect", &RequestHead::expect},
      {"Content-Range", &RequestHead::contentRange},
  };
  return ReadFields(rest, kNamed, out, [out](const HeaderField& f, ParseError* e) {
    if (EqualsNoCase(f.name, "From")) return true;  // not kept
    if (!EqualsNoCase(f.name, "Content-Length")) return false;
    int64_t n;
    if (!ParseLength(f.value, &n) || (out->hasContentLength && n != out->contentLength)) {
      *e = ParseError::kContentLength;
      return true;
    }
    out->hasContentLength = true;
    out->contentLength = n;
    return true;
  });
}

ParseError ParseResponseHead(std::string_view text, ResponseHead* out) {
  *out = ResponseHead();
  std::string_view rest = text, line;
  if (!TakeLine(&rest, &line)) return ParseError::kRequestLine;
  http1::StatusLine status;
  if (!http1::SplitStatusLine(line, status)) return ParseError::kRequestLine;
  out->statusText = status.text;
  if (EqualsNoCase(out->statusText, "100 Continue")) {
    out->isContinue = true;
    return ParseError::kNone;
  }
  static const Named<ResponseHead> kNamed[] = {
      {"Connection", &ResponseHead::connection},
      {"Date", &ResponseHead::date},
      {"Server", &ResponseHead::server},
      {"ACCEPT-RANGES", &ResponseHead::acceptRanges},
      {"CONTENT-LANGUAGE", &ResponseHead::contentLanguage},
      {"Content-Length", &ResponseHead::contentLength},
      {"CONTENT-TYPE", &ResponseHead::contentType},
      {"contentFeatures.dlna.org", &ResponseHead::contentFeatures},
      {"Last-Modified", &ResponseHead::lastModified},
      {"Transfer-Encoding", &ResponseHead::transferEncoding},
  };
  return ReadFields(rest, kNamed, out, [](const HeaderField&, ParseError*) { return false; });
}

size_t CountFieldLines(std::string_view head) {
  size_t lines = 0;
  for (char c : head) lines += c == '\n';
  return lines > 2 ? lines - 2 : 0;
}

int64_t ParseChunkSizeLine(const uint8_t* p, size_t n, int* lineLength) {
  const http1::ChunkSizeLine r = http1::ParseChunkSizeLine(p, n);
  if (r.result != http1::LineResult::kLine) return -1;
  if (lineLength) *lineLength = int(r.length);
  return int64_t(r.size);
}

namespace {
struct StatusEntry {
  int code;
  const char* line;
};
// Every status the media server sends. "100 continue" and "401 Unauthorised" keep the
// spelling that peers of this server have always seen.
const StatusEntry kStatusLines[] = {
    {100, "100 continue"},
    {200, "200 OK"},
    {206, "206 Partial Content"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorised"},
    {402, "402 Invalid Args"},
    {404, "404 Not Found"},
    {406, "406 Not Acceptable"},
    {409, "409 Conflict"},
    {412, "412 Precondition Failed"},
    {416, "416 Requested Range Not Satisfiable"},
    {500, "500 Internal Server Error"},
    {503, "503 Service Unavailable"},
};
}  // namespace

std::string_view StatusLine(int code, char (&scratch)[40]) {
  for (const StatusEntry& e : kStatusLines)
    if (e.code == code) return e.line;
  if (code < 100 || code > 599) return {};
  // A code without its own text still goes out as itself, with the phrase of its class.
  static const char* const kClass[] = {"Informational", "Success", "Redirection", "Client Error", "Server Error"};
  int len = std::snprintf(scratch, sizeof scratch, "%d %s", code, kClass[code / 100 - 1]);
  return std::string_view(scratch, size_t(len));
}

int StatusCodeFromText(std::string_view text) {
  // The table of sent lines serves: the comparison ignores case ("100 continue").
  for (const StatusEntry& e : kStatusLines)
    if (EqualsNoCase(text, e.line)) return e.code;
  // A text without a table entry counts by its leading three digits.
  return http1::StatusCodeOf(text);
}

bool FormatHttpDate(int year, int month, int day, int hour, int minute, int second, int dayOfWeek, char (&out)[40]) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (dayOfWeek < 0 || dayOfWeek > 6 || month < 1 || month > 12) return false;
  std::snprintf(out, sizeof out, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[dayOfWeek], day, kMonths[month - 1], year,
                hour, minute, second);
  return true;
}

}  // namespace vxlwire
