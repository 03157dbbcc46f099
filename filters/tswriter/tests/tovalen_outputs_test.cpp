// CTovalen's RTP and live-segment interfaces: what the setters put into the output records, which
// writer Initialize chooses, the description protocol of GetSdp, and failures of the writers that
// come back as results instead of exceptions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "graph_harness.h"
#include "live_test_util.h"
#include "media_types.h"
#include "rtp_writer.h"
#include "segment_writer.h"
#include "tovalen_filter.h"
#include "file_writer.h"

using namespace tswriter_test;

namespace {

// The filter with one connected input of the given type.
struct Filter {
  explicit Filter(const CMediaType& input) {
    HRESULT hr = S_OK;
    filter = static_cast<CTovalen*>(CTovalen::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
    source = new SourceFilter();
    SourcePin* pin = source->AddPin(input, 4096);
    EXPECT_EQ(pin->Connect(filter->GetPin(0), nullptr), S_OK);
    filter->NonDelegatingQueryInterface(IID_IQviRtpWriter, reinterpret_cast<void**>(&rtp));
    filter->NonDelegatingQueryInterface(IID_IUmcTsSegmentWriter, reinterpret_cast<void**>(&segments));
  }
  ~Filter() {
    rtp->Release();
    segments->Release();
    source->pins[0]->Disconnect();
    filter->GetPin(0)->Disconnect();
    filter->NonDelegatingRelease();
    source->NonDelegatingRelease();
  }
  CTovalen* filter = nullptr;
  SourceFilter* source = nullptr;
  IQviRtpWriter* rtp = nullptr;
  IUmcTsSegmentWriter* segments = nullptr;
};

CMediaType Audio() { return AacType(2, 44100, {0x12, 0x10}); }
CMediaType Video() { return AvcType(320, 240, 66, 4, {0x67, 0x42, 0xC0, 0x1E}, {0x68, 0xCE, 0x3C, 0x80}, 400000); }

TEST(TovalenOutputs, RtpDescriptionAndPorts) {
  Filter f(Audio());
  EXPECT_EQ(f.rtp->SetMaxPacketSize(1450), S_OK);
  EXPECT_EQ(f.rtp->Initialize(u"[::1]:99999"), E_INVALIDARG);
  EXPECT_EQ(f.rtp->Initialize(u"[::1]:5004"), S_OK);
  auto* writer = UMC::DynamicCast<CRtpWriter>(f.filter->Writer());
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->Params().destination, "::1");
  EXPECT_EQ(writer->Params().port, 5004);
  EXPECT_EQ(writer->Params().bitrate, 16000 * 8);

  ULONG length = 0;
  EXPECT_EQ(f.rtp->GetSdp(nullptr, &length), STRSAFE_E_INSUFFICIENT_BUFFER);
  ASSERT_EQ(length, writer->Sdp().size());
  std::string sdp(length, '\0');
  ULONG room = length + 10;
  EXPECT_EQ(f.rtp->GetSdp(sdp.data(), &room), S_OK);
  EXPECT_EQ(room, length);
  EXPECT_EQ(sdp, writer->Sdp());
  EXPECT_NE(sdp.find("m=video 5004 RTP/AVP 33\r\nc=IN IP6 ::1\r\nb=AS:128\r\n"), std::string::npos) << sdp;

  EXPECT_EQ(f.rtp->SetServerPort(1, 6970, 6971), S_OK);
  EXPECT_EQ(writer->Params().serverRtpPort, 6970);
  EXPECT_EQ(f.rtp->SetClientPort(1, 5006, 5007), S_OK);
  EXPECT_EQ(writer->Params().port, 5006);
  EXPECT_EQ(writer->Params().rtcpPort, 5007);
  EXPECT_EQ(f.rtp->SetClientPort(1, 70000, 5007), E_INVALIDARG);

  WORD sequence = 0;
  DWORD ssrc = 0;
  EXPECT_EQ(f.rtp->GetRtpStartupInfo(0, &sequence, nullptr, &ssrc, 10), S_OK);
  EXPECT_EQ(sequence, writer->NextSequence());
  EXPECT_EQ(ssrc, writer->Ssrc());
  int64_t rtpTime = -1;
  // The first buffered time is known only while the filter runs.
  EXPECT_EQ(f.rtp->GetRtpStartupInfo(0, nullptr, &rtpTime, nullptr, 10), E_FAIL);
}

TEST(TovalenOutputs, SegmentSettersAndTheWriterChosen) {
  TestFolder dir;
  struct Case {
    CMediaType input;
    bool avc;
  };
  const Case cases[] = {{Audio(), false}, {Video(), true}};
  for (const Case& c : cases) {
    Filter f(c.input);
    EXPECT_EQ(f.segments->SetIndex(5, nullptr, nullptr, 0), E_POINTER);
    EXPECT_EQ(f.segments->SetIndex(5, u"", nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(f.segments->SetIndex(5, dir.Wide("sub/").c_str(), nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(f.segments->SetSegmentDuration(4), S_OK);
    EXPECT_EQ(f.segments->SetIndex(5, dir.Wide("live.m3u8").c_str(), "::1", 9000), S_OK);
    EXPECT_EQ(f.segments->SetSegmentOptions(7, 8), S_OK);
    EXPECT_EQ(f.segments->Initialize(), S_OK);
    auto* writer = UMC::DynamicCast<CSegmentWriter>(f.filter->Writer());
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(UMC::DynamicCast<CAvcSegmentWriter>(f.filter->Writer()) != nullptr, c.avc);
  }
}

TEST(TovalenOutputs, WriterFailuresAreResults) {
  TestFolder dir;
  {
    Filter f(Audio());
    f.segments->SetSegmentDuration(4);
    f.segments->SetSegmentDirectory(dir.Wide("missing").c_str());
    EXPECT_EQ(f.segments->Initialize(), E_FAIL);  // no such folder
  }
  {
    // A folder where no temporary file can be made: the playlist writer raises inside Init, and
    // the failure keeps the system's cause.
    Filter f(Audio());
    f.segments->SetSegmentDuration(4);
    f.segments->SetIndex(5, u"/proc/live.m3u8", nullptr, 0);
    EXPECT_EQ(f.segments->Initialize(), HresultFromErrno(ENOENT));
  }
  {
    // The file output chosen first keeps its writer, which refuses the segment record.
    Filter f(Audio());
    IFileSinkFilter* sink = nullptr;
    f.filter->NonDelegatingQueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
    ASSERT_EQ(sink->SetFileName(dir.Wide("out.ts").c_str(), nullptr), S_OK);
    EXPECT_EQ(f.segments->SetSegmentDuration(4), S_OK);
    EXPECT_NE(UMC::DynamicCast<CFileWriter>(f.filter->Writer()), nullptr);
    EXPECT_EQ(f.segments->Initialize(), E_FAIL);
    sink->Release();
  }
  {
    Filter f(Audio());
    f.rtp->SetTtl(300);
    EXPECT_EQ(f.rtp->Initialize(u"239.1.2.3:5004"), E_FAIL);  // hop limit out of range
  }
}

}  // namespace
