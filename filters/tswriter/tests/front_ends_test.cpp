// The on-demand segmenter's front ends: PAT and PMT taken by their PIDs, packets kept whole
// whatever the write sizes, the file and the socket deliveries, and WaitFirstSend.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "live_test_util.h"
#include "segment_front_ends.h"
#include "synthetic_stream.h"

using namespace tswriter_test;

namespace {

struct FixedLength : ISegmentLengthSource {
  double CurrentSegmentSeconds() const override { return seconds; }
  double seconds = 0;
};

std::vector<uint8_t> MuxedStream() {
  RecordingWriter writer;
  SyntheticStream s;
  s.gopFrames = {10};
  EXPECT_TRUE(MuxSynthetic(s, &writer));
  return writer.bytes;
}

// Fed in writes of 1, 100, 188 and 5 x 188 bytes, the writer keeps the same packets.
TEST(FrontEnds, EveryWriteSizeKeepsEveryPacket) {
  const std::vector<uint8_t> ts = MuxedStream();
  TestFolder dir;
  std::vector<std::vector<uint8_t>> files;
  for (size_t step : {size_t{1}, size_t{100}, size_t{188}, size_t{940}}) {
    CFileSegmentWriter writer;
    FileSegmentWriterParams params;
    params.directory = dir.Wide();
    ASSERT_EQ(writer.Init(&params), UMC::UMC_OK);
    for (size_t at = 0; at < ts.size(); at += step) {
      int32_t length = static_cast<int32_t>(std::min(step, ts.size() - at));
      ASSERT_EQ(writer.PutData(ts.data() + at, length), UMC::UMC_OK);
    }
    ASSERT_EQ(writer.PublishSegment(), UMC::UMC_OK);
    files.push_back(FileBytes(dir.path + "/seg_00000000.ts"));
  }
  // PAT and PMT lead; the stream's repeated ones stay in place.
  ASSERT_EQ(files[0].size(), ts.size());
  EXPECT_EQ(std::vector<uint8_t>(files[0].begin(), files[0].begin() + 376),
            std::vector<uint8_t>(ts.begin(), ts.begin() + 376));
  for (const auto& f : files) EXPECT_EQ(f, files[0]);
}

TEST(FrontEnds, FilesAreNumberedAndEmptySegmentsSkipped) {
  const std::vector<uint8_t> ts = MuxedStream();
  TestFolder dir;
  CFileSegmentWriter writer;
  FileSegmentWriterParams params;
  EXPECT_EQ(writer.Init(&params), UMC::UMC_ERR_INVALID_PARAMS);
  params.directory = dir.Wide("missing");
  EXPECT_EQ(writer.Init(&params), UMC::UMC_ERR_INVALID_PARAMS);
  params.directory = dir.Wide();
  ASSERT_EQ(writer.Init(&params), UMC::UMC_OK);
  int32_t length = static_cast<int32_t>(ts.size());
  ASSERT_EQ(writer.PutData(ts.data(), length), UMC::UMC_OK);
  ASSERT_EQ(writer.PublishSegment(), UMC::UMC_OK);
  ASSERT_EQ(writer.PublishSegment(), UMC::UMC_OK);  // nothing collected: no file
  ASSERT_EQ(writer.PutData(ts.data() + 376, length = 188), UMC::UMC_OK);
  ASSERT_EQ(writer.PublishSegment(), UMC::UMC_OK);
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/seg_00000000.ts"));
  EXPECT_EQ(FileBytes(dir.path + "/seg_00000001.ts").size(), 376u + 188);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/seg_00000002.ts"));
  ASSERT_EQ(writer.Reset(), UMC::UMC_OK);  // numbering and PSI capture start again
  ASSERT_EQ(writer.PutData(ts.data(), length = static_cast<int32_t>(ts.size())), UMC::UMC_OK);
  ASSERT_EQ(writer.PublishSegment(), UMC::UMC_OK);
  EXPECT_EQ(FileBytes(dir.path + "/seg_00000000.ts"), ts);
}

TEST(FrontEnds, SocketMessagesCarryTheOwnersLength) {
  const std::vector<uint8_t> ts = MuxedStream();
  TcpPeer peer(true);
  FixedLength owner;
  {
    CSocketSegmentWriter writer;
    SocketSegmentWriterParams params;
    params.host = "::1";
    params.port = peer.Port();
    EXPECT_EQ(writer.Init(&params), UMC::UMC_ERR_INVALID_PARAMS);  // no owner
    params.owner = &owner;
    ASSERT_EQ(writer.Init(&params), UMC::UMC_OK);
    EXPECT_EQ(writer.PublishSegment(), UMC::UMC_OK);  // nothing yet: nothing sent
    int32_t length = static_cast<int32_t>(ts.size());
    ASSERT_EQ(writer.PutData(ts.data(), length), UMC::UMC_OK);
    owner.seconds = 1e10;  // does not fit the field
    EXPECT_EQ(writer.PublishSegment(), UMC::UMC_ERR_INVALID_PARAMS);
    owner.seconds = 3.5;
    ASSERT_EQ(writer.PublishSegment(), UMC::UMC_OK);
    EXPECT_EQ(writer.WaitFirstSend(0), S_OK);    // published since the last wait
    EXPECT_EQ(writer.WaitFirstSend(0), E_FAIL);  // consumed
  }
  const std::vector<uint8_t> got = peer.Received();
  ASSERT_EQ(got.size(), 8 + ts.size());
  EXPECT_EQ(ReadLe32(got, 0), ts.size() + 4);
  EXPECT_EQ(ReadLe32(got, 4), 4u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.end()), ts);
}

// True once the thread `tid` (0 until known) sleeps in the kernel, as one waiting on a condition
// does; read from /proc, so the test waits for that event and not for a guessed time.
bool SleepsInTheKernel(const std::atomic<pid_t>& tid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (const pid_t id = tid) {
      std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');  // the state follows the command name
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// A waiter is released by a publish from another thread, and by the writer going away.
TEST(FrontEnds, WaitFirstSendWakesOnPublishAndOnDestruction) {
  const std::vector<uint8_t> ts = MuxedStream();
  TestFolder dir;
  auto writer = std::make_unique<CFileSegmentWriter>();
  FileSegmentWriterParams params;
  params.directory = dir.Wide();
  ASSERT_EQ(writer->Init(&params), UMC::UMC_OK);
  std::thread publisher([&] {
    int32_t length = static_cast<int32_t>(ts.size());
    writer->PutData(ts.data(), length);
    writer->PublishSegment();
  });
  EXPECT_EQ(writer->WaitFirstSend(60000), S_OK);
  publisher.join();

  // The waiter holds the writer itself (not the owning pointer, which the reset below changes), and
  // the writer goes away only once the waiter sleeps inside WaitFirstSend.
  CFileSegmentWriter* const shared = writer.get();
  std::atomic<pid_t> waiterTid{0};
  HRESULT waited = E_UNEXPECTED;
  std::thread waiter([&] {
    waiterTid = static_cast<pid_t>(::gettid());
    waited = shared->WaitFirstSend(60000);
  });
  ASSERT_TRUE(SleepsInTheKernel(waiterTid));
  writer.reset();  // must not stall for the waiter's whole time-out
  waiter.join();
  EXPECT_EQ(waited, S_OK);
}

}  // namespace
