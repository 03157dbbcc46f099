// The "ZPF/1.0" texts byte for byte, and the parsers split at every byte.
#include <gtest/gtest.h>

#include <ctime>

#include "ZpfProtocol.h"

namespace qvt::zpf {
namespace {

TEST(Zpf, RequestTexts) {
  EXPECT_EQ(BuildRequest("JOBQUERY"), "JOBQUERY ZPF/1.0\r\n\r\n");
  EXPECT_EQ(BuildRequest("TRXBYE"), "TRXBYE ZPF/1.0\r\n\r\n");
  EXPECT_EQ(BuildRequestWithBody("JOBREPORT", "<a/>"), "JOBREPORT ZPF/1.0\r\nContentLength: 4\r\n\r\n<a/>");
}

TEST(Zpf, StatusRequest) {
  StatusRequest r("job-7", 1.0);
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><encode_status><encode job_id=\"job-7\"><progress>000</progress>"
      "<duration>1</duration></encode></encode_status>";
  EXPECT_EQ(r.Body(), body);
  EXPECT_EQ(r.Header(), "JOBSTATUS ZPF/1.0\r\nContentLength: " + std::to_string(body.size()) + "\r\n\r\n");
  r.SetProgress(7);
  EXPECT_NE(r.Body().find("<progress>007</progress>"), std::string::npos);
  r.SetProgress(250);
  EXPECT_NE(r.Body().find("<progress>100</progress>"), std::string::npos);
  EXPECT_EQ(r.Body().size(), body.size());

  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{1, "1"}, {0.1, "0.10000000000000001"}, {5400, "5400"}, {123.5, "123.5"}};
  for (const auto& c : cases) {
    EXPECT_NE(StatusRequest("j", c.seconds).Body().find(std::string("<duration>") + c.text + "</duration>"),
              std::string::npos)
        << c.text;
  }
  // A short body still gets three digits of length.
  EXPECT_NE(StatusRequest("", 1).Header().find("ContentLength: 1"), std::string::npos);
}

TEST(Zpf, ReportDocument) {
  std::tm t{};
  t.tm_year = 2013 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 10;
  t.tm_min = 1;
  t.tm_sec = 2;
  EXPECT_EQ(BuildReport("a&b\"<", 212, "NotWork", t),
            "<?xml version=\"1.0\"?>\n<encode_report>\n\t<encode job_id=\"a&amp;b&quot;&lt;\">\n"
            "\t\t<error_code>212</error_code>\n\t\t<error_description>NotWork</error_description>\n"
            "\t\t<report_time>2013-01-05 10:01:02</report_time>\n\t</encode>\n</encode_report>\n");
}

// Every prefix of a complete message needs more; the whole gives the result, also at the end.
template <typename Parse, typename Check>
void AtEverySplit(const std::string& message, Parse parse, Check check) {
  for (size_t i = 0; i < message.size(); ++i) {
    EXPECT_EQ(parse(message.substr(0, i), false).state, ParseState::kNeedMore) << i;
  }
  check(parse(message, true));
}

TEST(Zpf, StatusLineAtEverySplit) {
  // The reason ends at the first blank after it; the lines after it are not waited for.
  AtEverySplit("ZPF/1.0 200 OK\r", ParseStatusLine, [](const StatusLine& l) {
    EXPECT_EQ(l.state, ParseState::kDone);
    EXPECT_EQ(l.code, 200);
  });
  struct Case {
    const char* text;
    ParseState state;
  } cases[] = {{"", ParseState::kFailed},
               {"ZPF/1.0 200", ParseState::kFailed},
               {"HELLO THERE\r\n", ParseState::kFailed},
               {"ZPF/1.0 99999999999 OK\r\n", ParseState::kFailed},
               {"ZPF/1.0 -5 Bad\r\n", ParseState::kDone}};
  for (const auto& c : cases) EXPECT_EQ(ParseStatusLine(c.text, true).state, c.state) << c.text;
}

TEST(Zpf, JobQueryReplyAtEverySplit) {
  const std::string profile = "<profile><job id=\"1\"/></profile>";
  AtEverySplit("ZPF/1.0 200 OK\r\nContentLength: " + std::to_string(profile.size()) + "\r\n\r\n" + profile,
               ParseJobQueryReply, [&](const JobQueryReply& r) {
                 EXPECT_EQ(r.state, ParseState::kDone);
                 EXPECT_EQ(r.body, profile);
               });
  const JobQueryReply refused = ParseJobQueryReply("ZPF/1.0 404 Refused\r\n\r\n", false);
  EXPECT_EQ(refused.state, ParseState::kDone);
  EXPECT_EQ(refused.code, 404);

  struct Case {
    std::string text;
    ParseState state;
  } cases[] = {
      {"ZPF/1.0 200 OK\r\nContentLength: 10\r\n\r\n<profile>", ParseState::kTruncatedBody},
      {"ZPF/1.0 200 OK\r\nContentLength: -1\r\n\r\n", ParseState::kBadLength},
      {"ZPF/1.0 200 OK\r\nContentLength: 2000000000\r\n\r\n", ParseState::kBadLength},
      {"ZPF/1.0 200 OK\r\nContentLength: lots\r\n\r\n", ParseState::kBadLength},
      {"ZPF/1.0 200 OK\r\n", ParseState::kBadLength},
      // A two-word reason shifts the parse: the second word is taken as the header name.
      {"ZPF/1.0 200 All Good\r\nContentLength: 3\r\n\r\nabc", ParseState::kBadLength},
      {"ZPF/1.0 200 OK\r\nContentLength: 3\r\n\r\nab", ParseState::kTruncatedBody},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseJobQueryReply(c.text, true).state, c.state) << c.text;
  // A body with NUL bytes and line ends is taken as it is.
  const JobQueryReply raw = ParseJobQueryReply(std::string("ZPF/1.0 200 OK\r\nCL: 3\r\n\r\na\0\n", 28), true);
  EXPECT_EQ(raw.body, std::string("a\0\n", 3));
}

TEST(Zpf, SeekRequestAtEverySplit) {
  const std::string body = "<seek_param><pos>0</pos></seek_param>";
  AtEverySplit("TRXSEEK ZPF/1.0\r\nContentLength: " + std::to_string(body.size()) + "\r\n\r\n" + body, ParseSeekRequest,
               [&](const SeekRequest& r) {
                 EXPECT_EQ(r.state, ParseState::kDone);
                 EXPECT_EQ(r.method, "TRXSEEK");
                 EXPECT_EQ(r.body, body);
               });
  const SeekRequest wrong = ParseSeekRequest("TRXSEEK ZPF/1.1 ", false);
  EXPECT_EQ(wrong.state, ParseState::kDone);
  EXPECT_TRUE(wrong.bad_version);
  EXPECT_EQ(ParseSeekRequest("TRXSEEK ZPF/1.0\r\nCL: 99999999\r\n\r\n", false).state, ParseState::kBadLength);
  EXPECT_EQ(ParseSeekRequest("TRXSEEK", true).state, ParseState::kFailed);
}

// A head that does not end within its limit fails at once, whatever more may come.
TEST(Zpf, OverlongHeadsFail) {
  const std::string spaces(kMaxHeadBytes, ' ');
  const std::string word(kMaxHeadBytes, 'x');
  EXPECT_EQ(ParseStatusLine(spaces, false).state, ParseState::kFailed);
  EXPECT_EQ(ParseStatusLine(word, false).state, ParseState::kFailed);
  EXPECT_EQ(ParseStatusLine("ZPF/1.0 " + std::string(kMaxHeadBytes, '9'), false).state, ParseState::kFailed);
  EXPECT_EQ(ParseJobQueryReply("ZPF/1.0 200 OK" + spaces, false).state, ParseState::kBadLength);
  EXPECT_EQ(ParseSeekRequest(word, false).state, ParseState::kFailed);
  // A body is raw bytes: it may be as long as its length says.
  const std::string body(100000, 'b');
  EXPECT_EQ(ParseJobQueryReply("ZPF/1.0 200 OK\r\nCL: 100000\r\n\r\n" + body, false).body, body);
}

}  // namespace
}  // namespace qvt::zpf
