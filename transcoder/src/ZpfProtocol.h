// The "ZPF/1.0" text protocol between the transcoder and the job server, and the seek
// requests its client sends: request texts, the status and report documents, and the
// parsers of replies and requests. No I/O here: parsers take the bytes received so far and
// say whether they need more, so they can be tested at every split point and fuzzed.
//
// Replies and requests are read as formatted extraction reads them: whitespace-separated
// tokens, a decimal integer, then raw bytes: 4 skipped (the "\r\n\r\n" after the length
// line) and exactly the announced number of body bytes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qvt::zpf {

inline constexpr const char* kVersion = "ZPF/1.0";
// The largest body accepted from the job server or a seek client. A profile is a few
// kilobytes; a length beyond this is taken as malformed instead of being allocated.
inline constexpr int64_t kMaxBodyLength = 16 * 1024 * 1024;
// The head of a message (its tokens and number, before the raw bytes) must end within this
// many bytes; a real head is a few dozen. Together with the body limit it bounds what a reader
// buffers, and it keeps each re-parse of a growing buffer short.
inline constexpr size_t kMaxHeadBytes = 4096;

// "VERB ZPF/1.0\r\n\r\n".
std::string BuildRequest(std::string_view verb);
// "VERB ZPF/1.0\r\nContentLength: <n>\r\n\r\n" and the body.
std::string BuildRequestWithBody(std::string_view verb, std::string_view body);

// The JOBSTATUS request: header and body built once; only the three progress digits change,
// so the header's length never does.
class StatusRequest {
 public:
  StatusRequest(const std::string& job_id, double duration_seconds);
  // Writes min(progress, 100) as three digits.
  void SetProgress(uint32_t progress);
  const std::string& Header() const { return m_header; }
  const std::string& Body() const { return m_body; }

 private:
  std::string m_header;
  std::string m_body;
  size_t m_progress_pos = 0;
};

// The JOBREPORT document: declaration line, "encode_report", "encode" with the job id and its
// error_code, error_description and report_time children, tab-indented, UTF-8.
std::string BuildReport(const std::string& job_id, int32_t status, const std::string& description,
                        const std::tm& local_time);

enum class ParseState {
  kNeedMore,      // the bytes so far end inside the message
  kDone,          // complete
  kFailed,        // the status or request line did not read (a formatted read failed, or it is too long)
  kBadLength,     // a length that is missing, negative, above kMaxBodyLength, or a head too long
  kTruncatedBody  // the stream ended inside the body
};

struct StatusLine {
  ParseState state = ParseState::kNeedMore;
  int32_t code = 0;
  size_t consumed = 0;
};

// Protocol token, decimal code, one-word reason. `at_end` says the stream has ended, so that
// a token at the end of the data is complete and missing data is a failure.
StatusLine ParseStatusLine(std::string_view data, bool at_end);

struct JobQueryReply {
  ParseState state = ParseState::kNeedMore;
  int32_t code = 0;
  int64_t length = -1;  // once the length line was read
  std::string body;     // with code 200 and state kDone
};

// The JOBQUERY reply: the status line and, for code 200 only, the length line, 4 skipped
// bytes and the body.
JobQueryReply ParseJobQueryReply(std::string_view data, bool at_end);

struct SeekRequest {
  ParseState state = ParseState::kNeedMore;
  std::string method;
  std::string version;
  bool bad_version = false;  // complete as soon as the version is known to be wrong
  int64_t length = -1;
  std::string body;
};

// A request to the seek listener: method, version, header name, length, 4 skipped bytes,
// body. A version other than "ZPF/1.0" completes the parse with bad_version set.
SeekRequest ParseSeekRequest(std::string_view data, bool at_end);

// The body of a TRXSEEK: <seek_param><pos>ms</pos>[<output_port>port</output_port>]</seek_param>,
// read up to its first NUL byte.
struct SeekBody {
  enum class Result { kOk, kNotXml, kMissingPos, kBadPos, kBadPort };
  Result result = Result::kOk;
  std::string detail;  // the XML error, or the text that is not a number
  int32_t position = 0;
  uint16_t port = 0;  // 0 when absent
  bool has_port = false;
};
SeekBody ReadSeekBody(const std::string& body);

}  // namespace qvt::zpf
