#include "StreamingWire.h"

#include <cstdio>
#include <cstring>

namespace vxlwire {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view v) {
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  return v;
}

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits off one CRLF-terminated line. A lone CR or LF, or a NUL, inside a line is refused:
// it would let a peer smuggle a line past the parser.
bool TakeLine(std::string_view* rest, std::string_view* line) {
  size_t i = 0;
  const size_t n = rest->size();
  for (; i < n; ++i) {
    char c = (*rest)[i];
    if (c == '\r') break;
    if (c == '\n' || c == '\0') return false;
  }
  if (i + 1 >= n || (*rest)[i + 1] != '\n') return false;
  *line = rest->substr(0, i);
  rest->remove_prefix(i + 2);
  return true;
}

// Splits "Name: value" at the first colon; false for a line without one or without a name.
bool SplitField(std::string_view line, HeaderField* f) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  f->name = line.substr(0, colon);
  f->value = Trim(line.substr(colon + 1));
  return true;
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
    if (!SplitField(line, &f)) continue;  // a line without a colon carries nothing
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

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

ParseError ParseRequestHead(std::string_view text, RequestHead* out) {
  *out = RequestHead();
  std::string_view rest = text, line;
  if (!TakeLine(&rest, &line)) return ParseError::kRequestLine;

  // Request line: method SP target SP version. The method is read only here, never
  // searched for elsewhere in the text.
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return ParseError::kMethod;
  std::string_view method = line.substr(0, sp1);
  if (method == "GET")
    out->method = kMethodGet;
  else if (method == "HEAD")
    out->method = kMethodHead;
  else if (method == "POST")
    out->method = kMethodPost;
  else
    return ParseError::kMethod;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return ParseError::kRequestLine;
  out->url = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  out->protocol = EqualsNoCase(version, "HTTP/1.0") ? 0 : 1;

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
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return ParseError::kRequestLine;
  out->statusText = line.substr(sp + 1);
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

size_t FindHeadEnd(std::string_view buf, size_t from) {
  size_t start = from > 3 ? from - 3 : 0;
  size_t pos = buf.find("\r\n\r\n", start);
  return pos == std::string_view::npos ? 0 : pos + 4;
}

int64_t ParseChunkSizeLine(const uint8_t* p, size_t n, int* lineLength) {
  // The CR may stand at offset 12 at most.
  size_t limit = n < 14 ? n : 14;
  size_t cr = 0;
  bool found = false;
  for (; cr + 1 < limit; ++cr) {
    if (p[cr] == '\r' && p[cr + 1] == '\n') {
      found = true;
      break;
    }
  }
  if (!found || cr == 0) return -1;
  if (lineLength) *lineLength = int(cr);
  int64_t size = 0;
  size_t i = 0;
  for (; i < cr && HexValue(p[i]) >= 0; ++i) {
    if (i == 8) return -1;  // more than eight digits
    size = size * 16 + HexValue(p[i]);
  }
  if (i == 0) return -1;
  // Anything after the digits must be blanks or a chunk extension.
  for (size_t j = i; j < cr; ++j) {
    if (p[j] == ';') break;
    if (!IsBlank(char(p[j]))) return -1;
  }
  return size;
}

ChunkDecoder::Step ChunkDecoder::Next(const uint8_t* p, size_t n) {
  Step s{kNeedMore, 0, nullptr, 0};
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    switch (state_) {
      case kStSize: {
        int h = HexValue(c);
        if (h >= 0) {
          if (size_ >> 59) goto fail;  // more than 63 bits
          size_ = size_ * 16 + unsigned(h);
          ++digits_;
        } else if (digits_ == 0) {
          goto fail;
        } else if (c == '\r') {
          state_ = kStSizeLF;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = kStSizeTail;
          extension_ = 1;
        } else {
          goto fail;
        }
        ++i;
        break;
      }
      case kStSizeTail:
        if (c == '\r')
          state_ = kStSizeLF;
        else if (c == '\n' || ++extension_ > kMaxExtension)
          goto fail;
        ++i;
        break;
      case kStSizeLF:
        if (c != '\n') goto fail;
        ++i;
        state_ = size_ == 0 ? kStTrailerStart : kStData;
        break;
      case kStData: {
        size_t take = n - i;
        if (take > size_) take = size_t(size_);
        size_ -= take;
        if (size_ == 0) state_ = kStDataCR;
        s.kind = kData;
        s.data = p + i;
        s.length = take;
        s.consumed = i + take;
        return s;
      }
      case kStDataCR:
        if (c != '\r') goto fail;
        state_ = kStDataLF;
        ++i;
        break;
      case kStDataLF:
        if (c != '\n') goto fail;
        state_ = kStSize;
        digits_ = 0;
        size_ = 0;
        extension_ = 0;
        ++i;
        break;
      case kStTrailerStart:
        if (c == '\r')
          state_ = kStFinalLF;
        else if (c == '\n')
          goto fail;
        else
          state_ = kStTrailer;
        if (++trailer_ > kMaxTrailer) goto fail;
        ++i;
        break;
      case kStTrailer:
        if (c == '\r')
          state_ = kStTrailerLF;
        else if (c == '\n')
          goto fail;
        if (++trailer_ > kMaxTrailer) goto fail;
        ++i;
        break;
      case kStTrailerLF:
        if (c != '\n') goto fail;
        state_ = kStTrailerStart;
        ++i;
        break;
      case kStFinalLF:
        if (c != '\n') goto fail;
        state_ = kStDone;
        s.kind = kDone;
        s.consumed = i + 1;
        return s;
      case kStDone:
        s.kind = kDone;
        s.consumed = i;
        return s;
      case kStError:
        goto fail;
    }
  }
  s.consumed = i;
  if (state_ == kStDone) s.kind = kDone;
  return s;
fail:
  state_ = kStError;
  s.kind = kError;
  s.consumed = i;
  return s;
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
const StatusEntry kStatusTexts[] = {
    {100, "100 Continue"},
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
  for (const StatusEntry& e : kStatusTexts)
    if (EqualsNoCase(text, e.line)) return e.code;
  if (text.size() >= 3 && text[0] >= '1' && text[0] <= '5' && text[1] >= '0' && text[1] <= '9' && text[2] >= '0' &&
      text[2] <= '9' && (text.size() == 3 || text[3] == ' '))
    return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
  return 0;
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
