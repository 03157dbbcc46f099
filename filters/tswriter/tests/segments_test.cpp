// The segment sinks, the playlists and the live segment writers on synthetic streams from the
// kit's muxer; the socket sink and the entry list against a loopback TCP peer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <regex>
#include <sstream>

#include "live_test_util.h"
#include "segment_writer.h"
#include "synthetic_stream.h"
#include "tswriter/ts_packet_reader.h"

using namespace tswriter_test;

namespace {

// The fill value shows which packet ended up where. It also lands in byte 3, which holds the
// continuity counter.
std::vector<uint8_t> Packet(uint8_t fill) {
  std::vector<uint8_t> p(188, fill);
  p[0] = 0x47;
  return p;
}

TEST(TsSegment, FilesStartWithPatAndPmtAndAreNumbered) {
  TestFolder dir;
  {
    CTsSegment segment;
    segment.SetFolder(dir.Wide());
    // The tables are put in place before Reset because that call starts the file with them.
    std::memcpy(segment.m_pat, Packet(1).data(), 188);
    std::memcpy(segment.m_pmt, Packet(2).data(), 188);
    ASSERT_EQ(segment.Reset(), 1);
    EXPECT_EQ(segment.GetSize(), 0u);  // PAT and PMT alone
    const std::vector<uint8_t> media = Packet(3);
    // The count is in packets while GetSize is in bytes, and the size leaves out the two tables.
    ASSERT_TRUE(segment.WritePackets(media.data(), 1));
    EXPECT_EQ(segment.GetSize(), 188u);
    std::u16string path;
    ASSERT_EQ(segment.Commit(&path), S_OK);
    EXPECT_EQ(path, dir.Wide("000000.ts"));
    std::vector<uint8_t> expected = Packet(1);
    for (uint8_t f : {2, 3}) {
      const auto p = Packet(f);
      expected.insert(expected.end(), p.begin(), p.end());
    }
    // The fills 1 and 2 would stand here if the tables were copied unchanged; the segment writes
    // its own counter, which follows the segment number and is 1 in the next file.
    expected[3] = expected[188 + 3] = 0x00;  // the PAT and PMT continuity counters: segment 0
    EXPECT_EQ(FileBytes(dir.path + "/000000.ts"), expected);

    // A failed move keeps the number: the next commit fills the gap.
    ASSERT_EQ(::mkdir((dir.path + "/000001.ts").c_str(), 0755), 0);
    ASSERT_EQ(segment.Reset(), 1);
    EXPECT_LT(segment.Commit(&path), 0);
    EXPECT_EQ(segment.m_sequence, 1u);
    ASSERT_EQ(::rmdir((dir.path + "/000001.ts").c_str()), 0);
    ASSERT_EQ(segment.Reset(), 1);
    ASSERT_EQ(segment.Commit(&path), S_OK);
    EXPECT_EQ(path, dir.Wide("000001.ts"));
    EXPECT_EQ(FileBytes(dir.path + "/000001.ts")[3], 0x01);

    // The last number that fits six digits; the one after it starts again at 0, so names keep
    // their length.
    segment.m_sequence = 999999;
    ASSERT_EQ(segment.Reset(), 1);
    ASSERT_EQ(segment.Publish(), S_OK);
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/999999.ts"));
    EXPECT_EQ(segment.m_sequence, 0u);
  }
  // Only the published files stay: the temporary file goes with the segment.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    EXPECT_EQ(entry.path().extension(), ".ts") << entry.path();
    ++files;
  }
  // 000000.ts, 000001.ts and 999999.ts; the failed commit left nothing behind.
  EXPECT_EQ(files, 3u);
}

// Setting the folder throws, with the path in the message, while a later Reset on the same object
// reports its failure through a negative result.
TEST(TsSegment, MissingFolderRaisesWithThePath) {
  CTsSegment segment;
  try {
    segment.SetFolder(u"/nonexistent-folder-of-the-test");
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-folder-of-the-test/."), std::string::npos) << e.what();
  }
  EXPECT_LT(segment.Reset(), 0);
}

TEST(SocketTsSegment, SendsSegmentMessages) {
  TcpPeer peer;
  {
    CSocketTsSegment segment("127.0.0.1", peer.Port());
    std::memcpy(segment.m_pat, Packet(1).data(), 188);
    std::memcpy(segment.m_pmt, Packet(2).data(), 188);
    EXPECT_EQ(segment.Publish(), S_OK);  // nothing held: nothing sent
    std::vector<uint8_t> packets;
    // The fill wraps at 256, so packet 999 carries 999 - 3 * 256 = 231. A lost or doubled packet
    // would shift the value checked at the end.
    for (int i = 0; i < 1000; ++i) {
      const auto p = Packet(static_cast<uint8_t>(i));
      packets.insert(packets.end(), p.begin(), p.end());
    }
    ASSERT_TRUE(segment.WritePackets(packets.data(), 1000));
    EXPECT_EQ(segment.GetSize(), 188000u);
    // In 90 kHz ticks, one below the 135000 of 1.5 s where rounding goes up.
    segment.m_duration = 134999;
    ASSERT_EQ(segment.Publish(), S_OK);
    // Publishing empties the segment and clears its duration, so the same object and connection
    // serve the next one.
    EXPECT_EQ(segment.GetSize(), 0u);
    EXPECT_EQ(segment.m_duration, 0);
    for (int64_t duration : {135000, 0}) {
      ASSERT_TRUE(segment.WritePackets(packets.data(), 1));
      segment.m_duration = duration;
      ASSERT_EQ(segment.Publish(), S_OK);
    }
  }
  // Asked for only after the segment's scope has ended, so the connection is closed and the peer
  // has the whole byte stream.
  const std::vector<uint8_t> got = peer.Received();
  // A message is a 4-byte length, 4-byte seconds, the two tables and the media: 8 + 376 + 188000 =
  // 188384, and 8 + 376 + 188 = 572 for a single packet.
  ASSERT_EQ(got.size(), 188384u + 2 * 572u);
  // The length does not count its own four bytes: 188384 - 4.
  EXPECT_EQ(ReadLe32(got, 0), 188380u);
  EXPECT_EQ(ReadLe32(got, 4), 1u);  // 134,999 ticks round to 1 s
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.begin() + 196), Packet(1));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 196, got.begin() + 384), Packet(2));
  EXPECT_EQ(got[384 + 188 * 999 + 1], static_cast<uint8_t>(999));
  EXPECT_EQ(ReadLe32(got, 188384), 568u);
  EXPECT_EQ(ReadLe32(got, 188388), 2u);  // 135,000 ticks round up to 2 s
  EXPECT_EQ(ReadLe32(got, 188384 + 572 + 4), 0u);
}

TEST(SocketTsSegment, RefusedConnectionRaises) {
  uint16_t port = 0;
  {
    // The listener is gone at the end of this block, so the connection attempt below should find
    // nobody on its port.
    TcpPeer closed;  // a port that was just free
    port = closed.Port();
    CSocketTsSegment once("", port);  // lets the peer finish
  }
  EXPECT_THROW(CSocketTsSegment("127.0.0.1", port), boost::system::system_error);
  // A malformed address raises the same exception type as a refused connection, so a caller needs
  // one handler for both.
  EXPECT_THROW(CSocketTsSegment("not-an-address", port), boost::system::system_error);
}

// An in-memory chunk with fixed times: it reports one second at 90 kHz however many packets it
// holds, so a test can tell the duration was taken from the chunk and not worked out from the
// packets.
class VectorChunk : public IChunk {
 public:
  void SetKeyPid(uint32_t) override {}
  bool AddPacket(const uint8_t* p) override {
    packets.emplace_back(p, p + 188);
    return true;
  }
  int64_t GetFirstPts() override { return 0; }
  int64_t GetDuration() override { return 90000; }
  // Needs a non-empty chunk. The pointer is good until PopFront, so a packet must be written out
  // before it is popped.
  const uint8_t* Front() override { return packets.front().data(); }
  void PopFront() override { packets.pop_front(); }
  int32_t GetCount() override { return static_cast<int32_t>(packets.size()); }
  void Clear() override { packets.clear(); }
  std::deque<std::vector<uint8_t>> packets;
};

TEST(SocketTsSegment, AppendChunkMovesPacketsAndDuration) {
  TcpPeer peer;
  CSocketTsSegment segment("", peer.Port());
  VectorChunk chunk;
  // Each packet is a temporary that lasts until the end of the statement, which is enough because
  // AddPacket copies its 188 bytes.
  for (uint8_t i = 0; i < 3; ++i) chunk.AddPacket(Packet(i).data());
  // The packets are moved: the chunk ends up empty and the segment holds 564 bytes of media plus
  // the chunk's duration.
  ASSERT_TRUE(AppendChunk(segment, chunk));
  EXPECT_EQ(chunk.GetCount(), 0);
  EXPECT_EQ(segment.GetSize(), 3u * 188);
  EXPECT_EQ(segment.m_duration, 90000);
}

// ---------------------------------------------------------------------------------------------
// Playlists

std::string Playlist(const std::string& path) { return FileText(path); }

TEST(SegmentIndexWriter, SlidingWindow) {
  TestFolder dir;
  const std::string path = dir.path + "/live.m3u8";
  CSegmentIndexWriter writer(dir.Wide("live.m3u8"), 3, 3);
  const double lengths[] = {2.4, 2.5, 1.6, 2.0};
  // The playlist text after each entry. The first three only make it longer at media sequence 0;
  // the fourth exceeds the window of three, so 000000.ts drops out and the sequence becomes 1.
  const char* expected[] = {
      "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:3\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n"
      "#EXTINF:2.400,\r\n000000.ts\r\n",
      "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:3\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n"
      "#EXTINF:2.400,\r\n000000.ts\r\n#EXTINF:2.500,\r\n000001.ts\r\n",
      "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:3\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n"
      "#EXTINF:2.400,\r\n000000.ts\r\n#EXTINF:2.500,\r\n000001.ts\r\n#EXTINF:1.600,\r\n000002.ts\r\n",
      "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:3\r\n#EXT-X-MEDIA-SEQUENCE:1\r\n"
      "#EXTINF:2.500,\r\n000001.ts\r\n#EXTINF:1.600,\r\n000002.ts\r\n#EXTINF:2.000,\r\n000003.ts\r\n",
  };
  for (int i = 0; i < 4; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%06d.ts", i);
    ASSERT_EQ(writer.AddEntry(dir.Wide(name), lengths[i]), S_OK);
    EXPECT_EQ(Playlist(path), expected[i]) << i;
  }
  // Ending the list keeps its entries and adds only the end tag.
  writer.EndList();
  EXPECT_EQ(Playlist(path), std::string(expected[3]) + "#EXT-X-ENDLIST\r\n");
}

TEST(SegmentIndexWriter, SmallWindowDiscontinuityAndFailure) {
  TestFolder dir;
  const std::string path = dir.path + "/live.m3u8";
  CSegmentIndexWriter writer(dir.Wide("live.m3u8"), 1, 5);  // raised to 3
  writer.EndList();
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing listed: nothing written
  ASSERT_EQ(writer.AddEntry(dir.Wide("000000.ts"), 0.4), S_OK);
  writer.AddDiscontinuity();
  ASSERT_EQ(writer.AddEntry(dir.Wide("000001.ts"), 4.0), S_OK);
  EXPECT_NE(Playlist(path).find("#EXTINF:0.400,\r\n000000.ts\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:4.000,"),
            std::string::npos);
  // The playlist cannot be replaced: the failure is reported and nothing slides.
  std::filesystem::remove(path);
  // A folder in the playlist's place makes replacing it fail.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  EXPECT_LT(writer.AddEntry(dir.Wide("000002.ts"), 4.0), 0);
  EXPECT_EQ(writer.MediaSequence(), 0u);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  // The entry whose playlist write failed was still kept, so this is the fourth one, and 000002.ts
  // appears in the next playlist that can be written.
  ASSERT_EQ(writer.AddEntry(dir.Wide("000003.ts"), 4.0), S_OK);
  EXPECT_EQ(writer.MediaSequence(), 1u);  // four entries, window 3
  EXPECT_NE(Playlist(path).find("#EXT-X-DISCONTINUITY\r\n#EXTINF:4.000,\r\n000001.ts\r\n#EXTINF:4.000,\r\n000002.ts"),
            std::string::npos);
  // The entry after the discontinuity slides out: the discontinuity sequence counts it.
  ASSERT_EQ(writer.AddEntry(dir.Wide("000004.ts"), 4.0), S_OK);
  const std::string text = Playlist(path);
  EXPECT_NE(text.find("#EXT-X-MEDIA-SEQUENCE:2\r\n#EXT-X-DISCONTINUITY-SEQUENCE:1\r\n"), std::string::npos) << text;
  // The line end in the search text matters: without it the discontinuity sequence tag found above
  // would match too.
  EXPECT_EQ(text.find("#EXT-X-DISCONTINUITY\r\n"), std::string::npos) << text;
}

TEST(SegmentIndexWriter, EntryListToFileAndReceiver) {
  TestFolder dir;
  TcpPeer peer;
  {
    // One entry goes out in two forms: the file gets an EXTINF line and the path, the receiver
    // gets the bare seconds, the path and an empty line.
    CPcOrbeluneSegmentIndexWriter writer(dir.Wide("entries.txt"), "127.0.0.1", peer.Port());
    // Lengths are rounded to whole seconds here, so 2.5 is listed as 3 and the 0.4 below as 0.
    ASSERT_EQ(writer.AddEntry(u"/seg/000000.ts", 2.5), S_OK);
    // The accented letter shows that the UTF-16 path is written as UTF-8, the two bytes C3 A9.
    ASSERT_EQ(writer.AddEntry(u"/seg/\u00e9.ts", 0.4), S_OK);
    writer.EndList();
  }
  EXPECT_EQ(FileText(dir.path + "/entries.txt"), "#EXTINF:3,\r\n/seg/000000.ts\r\n#EXTINF:0,\r\n/seg/\xc3\xa9.ts\r\n");
  const std::vector<uint8_t> got = peer.Received();
  EXPECT_EQ(std::string(got.begin(), got.end()), "3\r\n/seg/000000.ts\r\n\r\n0\r\n/seg/\xc3\xa9.ts\r\n\r\n");

  // No receiver without a port, and an unreachable one leaves the file written.
  uint16_t closedPort = 0;
  {
    TcpPeer gone;
    closedPort = gone.Port();
    CSocketTsSegment once("", closedPort);
  }
  CPcOrbeluneSegmentIndexWriter unreachable(dir.Wide("other.txt"), "127.0.0.1", closedPort);
  EXPECT_EQ(unreachable.AddEntry(u"/a.ts", 1.0), S_OK);
  EXPECT_EQ(FileText(dir.path + "/other.txt"), "#EXTINF:1,\r\n/a.ts\r\n");
}

// An entry the list file did not take is a failure, with the system's cause: on a full disk, and
// where the list cannot be made at all (its path names a folder).
TEST(SegmentIndexWriter, EntryListThatCannotBeWrittenFails) {
  // On Linux this device opens like a file but fails each write with ENOSPC, so the error comes
  // after a successful open. AddEntry must see it even if the write is buffered.
  CPcOrbeluneSegmentIndexWriter full(u"/dev/full", "", 0);
  EXPECT_EQ(full.AddEntry(u"/seg/000000.ts", 2.5), HresultFromErrno(ENOSPC));
  TestFolder dir;
  CPcOrbeluneSegmentIndexWriter folder(dir.Wide(""), "", 0);
  EXPECT_EQ(folder.AddEntry(u"/seg/000000.ts", 2.5), HresultFromErrno(EISDIR));
}

// ---------------------------------------------------------------------------------------------
// Segment writers

struct Written {
  std::vector<std::string> files;  // published segments in order
  std::string playlist;
};

// A live writer into the folder with the playlist "index.m3u8".
UMC::Status InitLive(CSegmentWriter& writer, const TestFolder& dir, uint32_t duration, uint32_t window = 5,
                     int32_t keyType = 28) {
  SegmentWriterParams params;
  params.duration = duration;
  params.directory = dir.Wide();
  params.maxItemCount = window;
  params.indexFileName = u"index.m3u8";
  params.keyStreamType = keyType;
  return writer.Init(&params);
}

// Runs the stream through the writer and collects the segments its playlist names. The window of
// 100 is larger than the number of segments in these streams, so no entry slides out and the list
// is complete.
Written RunWriter(CSegmentWriter& writer, const SyntheticStream& s, uint32_t duration, int32_t keyType,
                  const TestFolder& dir) {
  EXPECT_EQ(InitLive(writer, dir, duration, 100, keyType), UMC::UMC_OK);
  EXPECT_TRUE(MuxSynthetic(s, &writer));
  // Must come before the playlist is read, because the held media and the end tag are written on
  // closing.
  writer.Close();
  Written w;
  w.playlist = FileText(dir.path + "/index.m3u8");
  std::istringstream lines(w.playlist);
  std::string line;
  while (std::getline(lines, line)) {
    // getline splits at the line feed and leaves the carriage return of the playlist's line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') w.files.push_back(dir.path + "/" + line);
  }
  return w;
}

std::vector<double> Extinfs(const std::string& playlist) {
  std::vector<double> v;
  const std::regex re("#EXTINF:([0-9.]+),");
  for (auto it = std::sregex_iterator(playlist.begin(), playlist.end(), re); it != std::sregex_iterator(); ++it)
    v.push_back(std::stod((*it)[1]));
  return v;
}

// Every segment: the first PAT and PMT, never another one, and (from `rapFrom` on) the first
// video packet is a random access point.
void CheckSegments(const Written& w, size_t rapFrom) {
  for (size_t i = 0; i < w.files.size(); ++i) {
    const std::vector<uint8_t> ts = FileBytes(w.files[i]);
    ASSERT_GE(ts.size(), 3u * 188) << w.files[i];
    ASSERT_EQ(ts.size() % 188, 0u);
    EXPECT_EQ(tswriter::ParseTsHeader(ts.data()).pid, 0u);
    EXPECT_EQ(tswriter::ParseTsHeader(ts.data() + 188).pid, 0x10u);
    bool firstVideo = true;
    // 376 is two packets, the tables checked above. The muxer may repeat them within the stream,
    // and the loop demands that such repeats were left out.
    for (size_t at = 376; at < ts.size(); at += 188) {
      const tswriter::TsPacketInfo info = tswriter::ParseTsHeader(ts.data() + at);
      EXPECT_NE(info.pid, 0u);
      EXPECT_NE(info.pid, 0x10u);
      if (info.pid == 0x100 && info.payloadUnitStart && firstVideo) {
        // Segments before rapFrom are exempt: 1 spares only the first, and a number past the last
        // index turns the check off.
        if (i >= rapFrom) {
          EXPECT_TRUE(tswriter::IsRandomAccessUnit(ts.data() + at)) << w.files[i];
        }
        firstVideo = false;
      }
    }
  }
}

TEST(SegmentWriter, CutsAtTheFirstKeyPesOneDurationOn) {
  TestFolder dir;
  CSegmentWriter writer;
  SyntheticStream s;
  // A single GOP has its key picture at the start only. The cut at 2 s therefore falls on an
  // ordinary picture, which shows that this writer cuts at any PES of the key stream type.
  s.gopFrames = {100};  // 4 s at 25 fps
  // 27 is the stream type of H.264 in a PMT, so the video PES packets decide where to cut.
  const Written w = RunWriter(writer, s, 2, 27, dir);
  ASSERT_EQ(w.files.size(), 2u) << w.playlist;
  const std::vector<double> lengths = Extinfs(w.playlist);
  EXPECT_DOUBLE_EQ(lengths[0], 2.0);  // cut before the picture at exactly 2.0 s
  EXPECT_NE(w.playlist.find("#EXT-X-TARGETDURATION:3\r\n"), std::string::npos);
  EXPECT_NE(w.playlist.find("#EXT-X-ENDLIST"), std::string::npos);
  // The second segment begins inside the GOP, so the random access check is switched off with an
  // index beyond both files.
  CheckSegments(w, 99);
}

TEST(AvcSegmentWriter, KeepsWholeGopsAndHoldsOneBack) {
  struct Case {
    uint32_t duration;
    std::vector<int> gops;
    std::vector<double> lengths;
  };
  // The first expected length is one frame short of its pictures: 55 frames at 25 fps give 54 *
  // 0.04 = 2.16 s, and four GOPs of 25 give 99 * 0.04 = 3.96 s. The following ones are full, 2.2 s
  // and 4.0 s.
  const Case cases[] = {
      // 2.2 s GOPs against 2 s: nothing cut at 2.2 s (not past 2.5 s); at 4.4 s the first GOP
      // alone; the end cuts the rest the same way.
      {2, {55, 55, 55, 55}, {2.16, 2.2, 2.2}},
      // 1 s GOPs against 4 s: the cut at 5 s publishes all but the newest GOP.
      {4, {25, 25, 25, 25, 25, 25, 25, 25, 25, 25}, {3.96, 4.0}},
  };
  for (const Case& c : cases) {
    TestFolder dir;
    CAvcSegmentWriter writer;
    SyntheticStream s;
    s.gopFrames = c.gops;
    const Written w = RunWriter(writer, s, c.duration, 27, dir);
    const std::vector<double> lengths = Extinfs(w.playlist);
    // There may be more segments than listed, since the end cuts what is left; the sum below
    // covers those.
    ASSERT_GE(lengths.size(), c.lengths.size()) << w.playlist;
    for (size_t i = 0; i < c.lengths.size(); ++i) EXPECT_NEAR(lengths[i], c.lengths[i], 1e-9) << w.playlist;
    double sum = 0;
    for (double l : lengths) {
      sum += l;
      // Players compare the rounded length with the target duration, which is the requested
      // duration plus one.
      EXPECT_LE(std::lround(l), static_cast<long>(c.duration + 1)) << w.playlist;
    }
    const double stream = TotalFrames(s) / s.fps;
    // The tolerance takes in the 0.04 s missing from the first segment.
    EXPECT_NEAR(sum, stream, 0.1) << w.playlist;
    CheckSegments(w, 1);
    EXPECT_NE(w.playlist.find("#EXT-X-ENDLIST"), std::string::npos);
  }
}

TEST(AvcSegmentWriter, NoMediaNoSegmentAndSeekMarksDiscontinuity) {
  TestFolder dir;
  {
    CAvcSegmentWriter writer;
    ASSERT_EQ(InitLive(writer, dir, 2), UMC::UMC_OK);
    // PAT and PMT of a real stream, then the end.
    RecordingWriter psi;
    SyntheticStream s;
    s.gopFrames = {1};
    ASSERT_TRUE(MuxSynthetic(s, &psi));
    int32_t length = 188;
    // The muxer's output starts with the PAT and the PMT. Feeding just these two packets leaves
    // the writer with tables but no media to publish.
    ASSERT_EQ(writer.PutData(psi.bytes.data(), length), UMC::UMC_OK);
    length = 188;
    ASSERT_EQ(writer.PutData(psi.bytes.data() + 188, length), UMC::UMC_OK);
    writer.Close();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/index.m3u8"));
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/000000.ts"));

  // The first writer left the folder empty, so the numbering from 000000 here meets no older
  // files.
  CAvcSegmentWriter writer;
  ASSERT_EQ(InitLive(writer, dir, 2), UMC::UMC_OK);
  SyntheticStream s;
  // Two seconds of pictures against a duration of 2 s fit one segment, so the discontinuity is
  // expected right behind 000000.ts.
  s.gopFrames = {25, 25};
  ASSERT_TRUE(MuxSynthetic(s, &writer));
  ASSERT_EQ(writer.Reset(), UMC::UMC_OK);  // a seek: the stream starts again
  ASSERT_TRUE(MuxSynthetic(s, &writer));
  writer.Close();
  const std::string text = FileText(dir.path + "/index.m3u8");
  EXPECT_NE(text.find("000000.ts\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:"), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-ENDLIST"), std::string::npos) << text;
}

TEST(SegmentWriter, RefusesBadParams) {
  CSegmentWriter writer;
  SegmentWriterParams params;
  EXPECT_EQ(writer.Init(nullptr), UMC::UMC_ERR_INVALID_PARAMS);
  EXPECT_EQ(writer.Init(&params), UMC::UMC_ERR_INVALID_PARAMS);  // zero duration
  params.duration = 4;
  // The folder has to exist already; the writer reports it as an open failure and does not create
  // it.
  params.directory = u"/nonexistent-folder-of-the-test";
  EXPECT_EQ(writer.Init(&params), UMC::UMC_ERR_OPEN_FAILED);
  // A packet of the right size with a sync byte, so the refusal comes from the failed Init calls
  // and not from the data.
  uint8_t packet[188] = {0x47};
  EXPECT_EQ(writer.WriteTsPacket(packet), UMC::UMC_ERR_NOT_INITIALIZED);
}

}  // namespace
