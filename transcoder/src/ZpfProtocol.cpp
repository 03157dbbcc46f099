/*
 * Writes and parses the messages exchanged with the job server and the seek requests. Each message
 * is a text head, in most cases followed by a length and a body. The parsers keep no state between
 * calls: they take all the bytes received so far and answer done, failed or need more, so a caller
 * can append data and parse again from the start. The at_end flag tells them that nothing more
 * will come, which turns an incomplete message into a failure. A completed seek body is then read
 * as XML in a separate step.
 */
#include "ZpfProtocol.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include <pugixml.hpp>

#include "ProfileRules.h"

namespace qvt::zpf {

std::string BuildRequest(std::string_view verb) { return std::string(verb) + " " + kVersion + "\r\n\r\n"; }

// ContentLength counts the bytes of the body alone, not the blank line before it.
std::string BuildRequestWithBody(std::string_view verb, std::string_view body) {
  return std::string(verb) + " " + kVersion + "\r\nContentLength: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Builds header and body once, with a three-digit placeholder for the progress. SetProgress later
// overwrites those digits in place, so the body size and the length in the header stay valid.
StatusRequest::StatusRequest(const std::string& job_id, double duration_seconds) {
  char duration[64];
  // Seventeen significant digits are enough to restore any double exactly.
  std::snprintf(duration, sizeof duration, "%.*g", 17, duration_seconds);
  m_body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><encode_status><encode job_id=\"" + job_id + "\">";
  // Offset of the first placeholder digit: the text so far plus the opening tag appended next.
  m_progress_pos = m_body.size() + std::string_view("<progress>").size();
  m_body += "<progress>000</progress><duration>";
  m_body += duration;
  m_body += "</duration></encode></encode_status>";
  char length[16];
  std::snprintf(length, sizeof length, "%03u", static_cast<unsigned>(m_body.size()));
  m_header = std::string("JOBSTATUS ") + kVersion + "\r\nContentLength: " + length + "\r\n\r\n";
}

// The value is capped at 100 and padded, so it always fills exactly three characters: 7 becomes
// 007 and 250 becomes 100. Another width would shift the body and contradict the announced length.
void StatusRequest::SetProgress(uint32_t progress) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03u", progress > 100 ? 100u : progress);
  m_body.replace(m_progress_pos, 3, digits, 3);
}

// Building the report through pugixml escapes markup characters in the job id and the description.
std::string BuildReport(const std::string& job_id, int32_t status, const std::string& description, const std::tm& t) {
  pugi::xml_document doc;
  pugi::xml_node encode = doc.append_child("encode_report").append_child("encode");
  encode.append_attribute("job_id") = job_id.c_str();
  encode.append_child("error_code").text() = std::to_string(status).c_str();
  encode.append_child("error_description").text() = description.c_str();
  char when[64];
  // tm counts years from 1900 and months from 0, hence the two corrections.
  std::snprintf(when, sizeof when, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  encode.append_child("report_time").text() = when;
  std::ostringstream out;
  doc.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// kNeedMore means that the bytes so far are fine but incomplete; kFail means that more bytes would
// not help.
enum class Step { kOk, kNeedMore, kFail };

// Formatted extraction over the bytes received so far.
class Reader {
 public:
  // The reader only views the data, so the caller's bytes must outlive it.
  Reader(std::string_view data, bool at_end) : m_data(data), m_at_end(at_end) {}

  // Skips leading white space and takes everything up to the next one. The position moves past the
  // token only on success.
  Step Token(std::string& out) {
    if (!SkipSpace()) return Missing();
    size_t end = m_pos;
    while (end < HeadEnd() && !IsSpace(m_data[end])) ++end;
    if (end == kMaxHeadBytes) return Step::kFail;                   // a head no peer sends
    // In "JOBSTAT" the word could still grow with the next packet, so a token touching the end of
    // the data counts only once the stream has ended.
    if (end == m_data.size() && !m_at_end) return Step::kNeedMore;  // the token may go on
    out.assign(m_data.substr(m_pos, end - m_pos));
    m_pos = end;
    return Step::kOk;
  }

  // A decimal integer with an optional sign; digits past 32 bits fail, as the stream does.
  Step Int(int64_t& out) {
    if (!SkipSpace()) return Missing();
    size_t p = m_pos;
    bool negative = false;
    // SkipSpace returned true, so there is at least one byte at this position.
    if (m_data[p] == '+' || m_data[p] == '-') {
      negative = m_data[p] == '-';
      ++p;
    }
    const size_t digits_start = p;
    int64_t value = 0;
    bool overflow = false;
    while (p < HeadEnd() && m_data[p] >= '0' && m_data[p] <= '9') {
      value = value * 10 + (m_data[p] - '0');
      // Clamping at 2147483648 keeps value from overflowing however many digits follow. That
      // magnitude itself is not yet an error, because with a minus sign it is INT32_MIN; without
      // one the range check below rejects it.
      if (value > (int64_t{1} << 31)) overflow = true, value = int64_t{1} << 31;
      ++p;
    }
    if (p == kMaxHeadBytes) return Step::kFail;
    if (p == m_data.size() && !m_at_end) return Step::kNeedMore;  // more digits may follow
    // A lone sign or a non-digit leaves p at digits_start and fails.
    if (p == digits_start || overflow) return Step::kFail;
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN) return Step::kFail;
    out = value;
    m_pos = p;
    return Step::kOk;
  }

  // Exactly n raw bytes; kFail when the stream ended first.
  Step Raw(size_t n, std::string* out) {
    // m_pos never exceeds the data size, so the subtraction cannot wrap, and comparing this way
    // avoids an overflow in m_pos + n.
    if (m_data.size() - m_pos < n) return m_at_end ? Step::kFail : Step::kNeedMore;
    if (out) out->assign(m_data.substr(m_pos, n));
    m_pos += n;
    return Step::kOk;
  }

  // Tells a caller how many bytes were consumed, so that it can continue with a new reader from
  // there.
  size_t Position() const { return m_pos; }

 private:
  // The head is read only within its first kMaxHeadBytes bytes.
  size_t HeadEnd() const { return m_data.size() < kMaxHeadBytes ? m_data.size() : kMaxHeadBytes; }
  bool SkipSpace() {
    while (m_pos < HeadEnd() && IsSpace(m_data[m_pos])) ++m_pos;
    return m_pos < HeadEnd();
  }
  // Nothing but white space was left: wait for more, unless the stream has ended or the head limit
  // is used up.
  Step Missing() const { return m_at_end || m_pos >= kMaxHeadBytes ? Step::kFail : Step::kNeedMore; }

  std::string_view m_data;
  bool m_at_end;
  size_t m_pos = 0;
};

// Maps a step that did not succeed onto the parse state of the message.
ParseState Pending(Step s, ParseState on_fail) { return s == Step::kNeedMore ? ParseState::kNeedMore : on_fail; }

// Header name, length, 4 skipped bytes and the body; the length is checked before anything
// is allocated for it.
ParseState ReadBody(Reader& r, int64_t& length, std::string& body) {
  std::string header;
  Step s = r.Token(header);
  if (s != Step::kOk) return Pending(s, ParseState::kBadLength);
  s = r.Int(length);
  if (s != Step::kOk) return Pending(s, ParseState::kBadLength);
  // This check also makes the cast to size_t below valid, as a negative length would turn into a
  // huge one.
  if (length < 0 || length > kMaxBodyLength) return ParseState::kBadLength;
  // These four bytes are the place of the line end and blank line that the request builders write
  // after the length. Raw takes them by count because Token would also skip white space belonging
  // to the body.
  s = r.Raw(4, nullptr);
  if (s != Step::kOk) return Pending(s, ParseState::kTruncatedBody);
  s = r.Raw(static_cast<size_t>(length), &body);
  if (s != Step::kOk) return Pending(s, ParseState::kTruncatedBody);
  return ParseState::kDone;
}

}  // namespace

// Reads protocol, code and a one-word reason. consumed ends right after the reason, so the line
// end stays in the data; for "X 200 OK" followed by a line end it is 8.
StatusLine ParseStatusLine(std::string_view data, bool at_end) {
  StatusLine line;
  Reader r(data, at_end);
  std::string protocol, reason;
  int64_t code = 0;
  Step s = r.Token(protocol);
  if (s == Step::kOk) s = r.Int(code);
  if (s == Step::kOk) s = r.Token(reason);
  if (s != Step::kOk) {
    line.state = Pending(s, ParseState::kFailed);
    return line;
  }
  line.state = ParseState::kDone;
  line.code = static_cast<int32_t>(code);
  line.consumed = r.Position();
  return line;
}

// Only a reply with code 200 has its body read. For other codes the state is already final after
// the status line, and the caller decides by the code.
JobQueryReply ParseJobQueryReply(std::string_view data, bool at_end) {
  JobQueryReply reply;
  const StatusLine line = ParseStatusLine(data, at_end);
  reply.code = line.code;
  if (line.state != ParseState::kDone || line.code != 200) {
    reply.state = line.state;
    return reply;
  }
  // The new reader starts at offset 0 of the rest, so the head limit applies afresh after the
  // status line. The white space left there is skipped by its first Token.
  Reader r(data.substr(line.consumed), at_end);
  reply.state = ReadBody(r, reply.length, reply.body);
  if (reply.state != ParseState::kDone) reply.body.clear();
  return reply;
}

// Reads method and version before anything else, since the version decides whether the rest can be
// understood.
SeekRequest ParseSeekRequest(std::string_view data, bool at_end) {
  SeekRequest request;
  Reader r(data, at_end);
  Step s = r.Token(request.method);
  if (s == Step::kOk) s = r.Token(request.version);
  if (s != Step::kOk) {
    request.state = Pending(s, ParseState::kFailed);
    return request;
  }
  if (request.version != kVersion) {
    // A foreign version ends parsing at once with kDone, so the caller need not wait for a body
    // and can tell the case by the flag.
    request.bad_version = true;
    request.state = ParseState::kDone;
    return request;
  }
  request.state = ReadBody(r, request.length, request.body);
  if (request.state != ParseState::kDone) request.body.clear();
  return request;
}

namespace {

// A number of the seek body by the integer rule, within [min, max].
std::optional<int32_t> SeekNumber(const char* text, int64_t min, int64_t max) {
  // Integer reports bad text by throwing; here that and a value out of range both become an empty
  // result.
  try {
    const int32_t v = rules::Integer(text);
    if (v < min || v > max) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Checks run in order and the first failure sets result and returns. detail then carries the
// parser's message or the offending text, and a missing pos leaves it alone.
SeekBody ReadSeekBody(const std::string& body) {
  SeekBody out;
  pugi::xml_document doc;
  // strlen ends the XML at the first zero byte, even when the received body is longer.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.c_str(), std::strlen(body.c_str()), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    out.result = SeekBody::Result::kNotXml;
    out.detail = parsed.description();
    return out;
  }
  const pugi::xml_node pos = doc.select_node("/seek_param/pos").node();
  if (!pos) {
    out.result = SeekBody::Result::kMissingPos;
    return out;
  }
  // The bounds span all of int32_t, so negative positions pass here too.
  const auto position = SeekNumber(pos.text().get(), INT32_MIN, INT32_MAX);
  if (!position) {
    out.result = SeekBody::Result::kBadPos;
    out.detail = pos.text().get();
    return out;
  }
  out.position = *position;
  // The port is optional, but one that is present must be valid, or the whole request is refused.
  if (const pugi::xml_node port = doc.select_node("seek_param/output_port").node()) {
    const auto value = SeekNumber(port.text().get(), 0, 65535);
    if (!value) {
      out.result = SeekBody::Result::kBadPort;
      out.detail = port.text().get();
      return out;
    }
    // The range check above makes this narrowing lossless. has_port separates an explicit 0 from a
    // port that was not given.
    out.port = static_cast<uint16_t>(*value);
    out.has_port = true;
  }
  return out;
}

}  // namespace qvt::zpf
