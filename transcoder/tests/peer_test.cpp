// The documents the transcoder sends, read back by xmllint: well-formed, and the values a job
// server would read are the ones written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ZpfProtocol.h"

namespace qvt::zpf {
namespace {

std::string Xpath(const std::filesystem::path& file, const std::string& expression) {
  const std::string command = "xmllint --xpath '" + expression + "' '" + file.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();  // xmllint ends its answer with a line feed
  return out;
}

TEST(XmllintPeer, ReportAndStatusDocumentsRead) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto report = dir / ("velmora_report_" + std::to_string(::getpid()) + ".xml");
  const auto status = dir / ("velmora_status_" + std::to_string(::getpid()) + ".xml");
  std::tm t{};
  t.tm_year = 126;
  t.tm_mday = 1;
  std::ofstream(report) << BuildReport("id&<\"x'", 10000, "throw: stream\n\u00e9 <b>", t);
  StatusRequest request("job-1", 0.1);
  request.SetProgress(42);
  std::ofstream(status) << request.Body();

  EXPECT_EQ(Xpath(report, "string(/encode_report/encode/@job_id)"), "id&<\"x'");
  EXPECT_EQ(Xpath(report, "string(//error_code)"), "10000");
  EXPECT_EQ(Xpath(report, "string(//error_description)"), "throw: stream\n\u00e9 <b>");
  EXPECT_EQ(Xpath(report, "string(//report_time)"), "2026-01-01 00:00:00");
  EXPECT_EQ(Xpath(status, "string(//progress)"), "042");
  EXPECT_EQ(Xpath(status, "number(//duration)"), "0.1");
  std::filesystem::remove(report);
  std::filesystem::remove(status);
}

}  // namespace
}  // namespace qvt::zpf
