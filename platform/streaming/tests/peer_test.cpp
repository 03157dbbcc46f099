// The engine against real clients on loopback: curl (ranges, HEAD, chunked and 100-continue
// uploads) and ffprobe (an MP4 whose index sits at the end, so it must seek with ranges).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_server_app.h"
#include "HTTPGenericServer.h"
#include "vxl/VXLHTTPStreaming.h"

namespace {

// Captures the command's standard output only, so callers that need error text add 2>&1
// themselves. The exit status is dropped: a command that fails shows up as missing or short
// output. Appending by the count fread returned keeps zero bytes, which lets a binary body be
// compared whole.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A file that cannot be opened reads as an empty string, which then fails the comparison with
// data_.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/vxlstream-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/up");
    data_.resize(3 << 20);
    // A fixed seed gives the same bytes on every run. The top byte of the state is taken because
    // the low bits of such a generator repeat after short periods. The size, 3145728 bytes, is
    // three times the default blockSize.
    uint32_t x = 12345;
    for (char& c : data_) c = char((x = x * 1103515245u + 12345u) >> 24);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts.
    std::ofstream(dir_ + "/data.bin", std::ios::binary).write(data_.data(), std::streamsize(data_.size()));
    fileserver::Options opt;
    opt.root = dir_;
    opt.uploadDir = dir_ + "/up";
    ASSERT_EQ(fileserver::Start(opt, &port_, &profile_), 0);
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  // Stopping the profile may leave the engine alive while connections remain, so this polls up to
  // 200 times, 10 ms apart, about two seconds. The folder goes last because the engine may still
  // be reading from it.
  void TearDown() override {
    fileserver::Stop(profile_);
    for (int i = 0; i < 200 && HTTPGenericServer::Instance(); ++i) {
      VXLHTTPStopHTTPProfile(-1);
      if (HTTPGenericServer::Instance()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, data_, base_;
  int port_ = 0, profile_ = 0;
};

TEST_F(Peer, CurlRangesAndHead) {
  // Both ends of a byte range count, so 0-99 is 100 bytes. The comparison sits inside EXPECT_TRUE
  // so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(Shell("curl -s --max-time 20 -r 0-99 " + base_ + "/data.bin") == data_.substr(0, 100));
  EXPECT_TRUE(Shell("curl -s --max-time 20 -r 1000- " + base_ + "/data.bin") == data_.substr(1000));
  EXPECT_TRUE(Shell("curl -s --max-time 20 " + base_ + "/data.bin") == data_);
  std::string head = Shell("curl -s --max-time 20 -I " + base_ + "/data.bin");
  EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(data_.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("Accept-Ranges: bytes\r\n"), std::string::npos);
  // The start 5000000 lies past the 3145728 bytes of the file, so no part of the range can be
  // served.
  std::string code = Shell("curl -s --max-time 20 -o /dev/null -w '%{http_code}' -r 5000000- " + base_ + "/data.bin");
  EXPECT_EQ(code, "416");
}

TEST_F(Peer, FfprobeSeeksWithRanges) {
  std::string clip = dir_ + "/clip.mp4";
  Shell(
      "ffmpeg -v error -y -f lavfi -i testsrc=duration=3:size=320x240:rate=25 -f lavfi "
      "-i sine=duration=3 -c:v mpeg4 -c:a aac " +
      clip + " 2>&1");
  ASSERT_TRUE(std::filesystem::exists(clip));
  // Empties the log so that the check at the end sees only what ffprobe requested.
  fileserver::ClearEvents();
  std::string out = Shell(
      "ffprobe -v error -show_entries format=duration:stream=codec_name "
      "-of default=nw=1 " +
      base_ + "/clip.mp4 2>&1");
  EXPECT_NE(out.find("codec_name=mpeg4"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
  EXPECT_NE(out.find("duration=3.0"), std::string::npos) << out;
  // The index at the end was fetched with a range that does not start at 0.
  bool seeked = false;
  // A Range value such as bytes=0- does not count as a seek, while bytes=40960- does: it does not
  // contain the text bytes=0-.
  for (const std::string& e : fileserver::Events())
    if (e.find("/clip.mp4 bytes=") != std::string::npos && e.find("bytes=0-") == std::string::npos) seeked = true;
  EXPECT_TRUE(seeked);
}

TEST_F(Peer, CurlChunkedUploadArrivesIntact) {
  std::string r = Shell(
      "curl -s --max-time 30 -o /dev/null -w '%{http_code}' "
      "-H 'Transfer-Encoding: chunked' --data-binary @" +
      dir_ + "/data.bin " + base_ + "/up/chunked.bin");
  EXPECT_EQ(r, "200");
  EXPECT_TRUE(ReadFile(dir_ + "/up/chunked.bin") == data_);
  // Reading through standard input makes sha256sum print a dash in place of the path, so the two
  // output lines can be compared directly.
  std::string a = Shell("sha256sum < " + dir_ + "/data.bin");
  std::string b = Shell("sha256sum < " + dir_ + "/up/chunked.bin");
  EXPECT_EQ(a, b);
}

TEST_F(Peer, CurlExpectContinueUploadArrivesIntact) {
  // With -v curl writes the received head lines to standard error, marked with "< ", and 2>&1
  // brings them into the captured text. Both the interim and the final answer can then be checked.
  std::string r = Shell(
      "curl -s -v --max-time 30 -o /dev/null -H 'Expect: 100-continue' "
      "--data-binary @" +
      dir_ + "/data.bin " + base_ + "/up/continued.bin 2>&1");
  EXPECT_NE(r.find("< HTTP/1.1 100 continue"), std::string::npos) << r;
  EXPECT_NE(r.find("< HTTP/1.1 200 OK"), std::string::npos) << r;
  std::string a = Shell("sha256sum < " + dir_ + "/data.bin");
  std::string b = Shell("sha256sum < " + dir_ + "/up/continued.bin");
  EXPECT_EQ(a, b);
}

}  // namespace
