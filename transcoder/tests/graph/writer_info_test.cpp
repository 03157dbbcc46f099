// CHlsInfo and CRtpInfo over writer doubles: every status each call can answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graph/GraphHelpers.h"
#include "graph/WriterInfo.h"

namespace qvt {
namespace {

// A segmenter whose playlist and answers the test sets.
class FakeSegmenter : public CUnknown, public IVodTsSegmenter, public IBlockSeek {
 public:
  // The reference count starts at zero. The first smart pointer takes the first reference, and the
  // last release deletes the object, so tests never delete it themselves.
  FakeSegmenter() : CUnknown("fake segmenter", nullptr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IVodTsSegmenter) return GetInterface(static_cast<IVodTsSegmenter*>(this), ppv);
    // The flag is read on each query, so a test can take IBlockSeek away from an object that is
    // already in use.
    if (riid == IID_IBlockSeek && block_seek) return GetInterface(static_cast<IBlockSeek*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP SetIndexFilePath(LPCWSTR) override { return S_OK; }
  STDMETHODIMP SetBestEffort(int32_t, int32_t) override { return S_OK; }
  STDMETHODIMP SetSocketSink(int32_t, const char*, uint32_t, REFERENCE_TIME) override { return S_OK; }
  STDMETHODIMP SetFileSink(int32_t, LPCWSTR, REFERENCE_TIME) override { return S_OK; }
  STDMETHODIMP ResetSink(int32_t port) override {
    last_port = port;
    return reset_result;
  }
  // Works in two steps: a call with a null buffer tells the size, and a call with a buffer copies
  // the text. The caller has to cope with a playlist that changes between the two.
  STDMETHODIMP GetPlaylist(char* buffer, ULONG* size, int32_t wait) override {
    if (!buffer) {
      *size = static_cast<ULONG>(playlist.size());
      return size_answer;
    }
    if (grow_once) {  // the playlist gains a segment between the two questions
      grow_once = false;
      playlist += "#EXTINF:10,\nb.ts\n";
    }
    // Only the new size is written when the buffer is too small; the buffer itself stays as it
    // was, so the caller can grow it and ask again.
    if (*size < playlist.size()) {
      *size = static_cast<ULONG>(playlist.size());
      return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    // Comes after the size check, so this failure shows only once the caller has brought a large
    // enough buffer.
    if (fetch_answer != S_OK) return fetch_answer;
    std::copy(playlist.begin(), playlist.end(), buffer);
    *size = static_cast<ULONG>(playlist.size());
    last_wait = wait;
    return S_OK;
  }
  STDMETHODIMP WaitSeek(DWORD) override { return wait_result; }

  std::string playlist = "#EXTM3U\n#EXTINF:10,\na.ts\n";
  // The default size_answer is the normal reply to a size question, not a failure: the size was
  // given and no text was copied.
  HRESULT size_answer = STRSAFE_E_INSUFFICIENT_BUFFER, fetch_answer = S_OK, reset_result = S_OK, wait_result = S_OK;
  bool grow_once = false, block_seek = true;
  int32_t last_port = -1, last_wait = -1;
};

TEST(HlsInfo, EveryStatus) {
  auto* seg = new FakeSegmenter;
  // Keeps the fake alive for the whole test, so seg can be used as a plain pointer to change its
  // answers.
  CComPtr<IVodTsSegmenter> hold(seg);
  CHlsInfo info(seg);
  std::string text;
  EXPECT_EQ(info.GetPlaylist(text, 1), Ok);
  EXPECT_EQ(text, seg->playlist);
  EXPECT_EQ(seg->last_wait, 1);
  // The size question reports 25 bytes, then 17 more are added, so the first fetch finds the
  // buffer too small for 42. The info has to ask again and return the whole text.
  seg->grow_once = true;  // never a cut playlist
  EXPECT_EQ(info.GetPlaylist(text, 0), Ok);
  EXPECT_EQ(text, seg->playlist);
  // A timeout keeps its own status, while E_FAIL from the same call becomes the general
  // OperationNotAllowed.
  seg->fetch_answer = kWaitTimeoutHresult;
  EXPECT_EQ(info.GetPlaylist(text, 1), OperationTimeOut);
  seg->fetch_answer = E_FAIL;
  EXPECT_EQ(info.GetPlaylist(text, 1), OperationNotAllowed);
  // The failure now comes from the size question already, before any buffer is offered.
  seg->size_answer = E_NOTIMPL;
  EXPECT_EQ(info.GetPlaylist(text, 1), OperationNotAllowed);

  EXPECT_EQ(info.ResetSink(5000), Ok);
  EXPECT_EQ(seg->last_port, 5000);
  seg->reset_result = E_FAIL;
  EXPECT_EQ(info.ResetSink(5000), OperationNotAllowed);

  EXPECT_EQ(info.WaitSeek(100), Ok);
  seg->wait_result = kWaitTimeoutHresult;
  EXPECT_EQ(info.WaitSeek(100), OperationTimeOut);
  // The same info answered WaitSeek a moment ago, so this shows that IBlockSeek is looked up when
  // the call is made and not once in the constructor.
  seg->block_seek = false;
  EXPECT_EQ(info.WaitSeek(100), OperationNotAllowed);

  // An info without a segmenter refuses its calls instead of using the null pointer.
  CHlsInfo none(nullptr);
  EXPECT_EQ(none.GetPlaylist(text, 0), OperationNotAllowed);
  EXPECT_EQ(none.ResetSink(1), OperationNotAllowed);
}

// The info keeps its segmenter alive on its own: the writer list may let go first.
TEST(HlsInfo, HoldsItsSegmenter) {
  auto* seg = new FakeSegmenter;
  std::unique_ptr<CHlsInfo> info;
  {
    // When this pointer goes at the end of the block, the reference taken by the info is the only
    // one left.
    CComPtr<IVodTsSegmenter> hold(seg);
    info = std::make_unique<CHlsInfo>(seg);
  }
  std::string text;
  EXPECT_EQ(info->GetPlaylist(text, 1), Ok);  // under ASan a freed segmenter would be reported here
  EXPECT_EQ(text, seg->playlist);
}

// An RTP writer with one switch: with rtp_output off, the port, SDP and startup calls fail the way
// a writer without an RTP output would, while the plain setters still succeed.
class FakeRtpWriter : public CUnknown, public IQviRtpWriter {
 public:
  FakeRtpWriter() : CUnknown("fake rtp writer", nullptr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IQviRtpWriter) return GetInterface(static_cast<IQviRtpWriter*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP SetMaxPacketSize(int32_t) override { return S_OK; }
  STDMETHODIMP SetNic(LPCWSTR) override { return S_OK; }
  STDMETHODIMP SetTtl(int32_t) override { return S_OK; }
  STDMETHODIMP SetPlayTime(REFERENCE_TIME) override { return S_OK; }
  STDMETHODIMP SetBufferingTime(int32_t) override { return S_OK; }
  STDMETHODIMP Initialize(LPCWSTR) override { return S_OK; }
  STDMETHODIMP SetServerPort(int32_t, uint32_t rtp, uint32_t) override {
    // The port is noted before the result is chosen, so it changes even when the call is refused.
    // Only the first of the two ports is kept.
    server = rtp;
    return rtp_output ? S_OK : E_FAIL;
  }
  STDMETHODIMP SetClientPort(int32_t, uint32_t rtp, uint32_t) override {
    client = rtp;
    return rtp_output ? S_OK : E_FAIL;
  }
  STDMETHODIMP GetSdp(char* buffer, ULONG* length) override {
    if (!rtp_output) return E_NOTIMPL;
    // Unlike the playlist, the size is learnt by offering a buffer that is too small. The length
    // counts the characters alone; no closing zero is written.
    if (*length < sdp.size()) {
      *length = static_cast<ULONG>(sdp.size());
      return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    std::copy(sdp.begin(), sdp.end(), buffer);
    *length = static_cast<ULONG>(sdp.size());
    return S_OK;
  }
  STDMETHODIMP GetRtpStartupInfo(int32_t, WORD* sequence, int64_t* rtp_time, DWORD* ssrc, DWORD) override {
    if (!rtp_output) return E_FAIL;
    *sequence = 77;
    *rtp_time = 90000;
    *ssrc = 0xABCD;
    return S_OK;
  }
  std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\n";
  bool rtp_output = true;
  uint32_t server = 0, client = 0;
};

TEST(RtpInfo, EveryStatus) {
  auto* writer = new FakeRtpWriter;
  CRtpInfo info(writer, nullptr);
  EXPECT_EQ(info.SetServerPort(0, 6000, 6001), Ok);
  EXPECT_EQ(info.SetClientPort(0, 7000, 7001), Ok);
  EXPECT_EQ(writer->server, 6000u);
  EXPECT_EQ(writer->client, 7000u);
  // One byte short: 339 and the size; then the text.
  std::vector<char> buffer(writer->sdp.size() - 1);
  // The text is 31 bytes and 30 are offered. The call must put 31 into size, which is then used to
  // resize the buffer for the second try.
  ULONG size = static_cast<ULONG>(buffer.size());
  EXPECT_EQ(info.GetSdp(buffer.data(), size), NotSufficientBuffer);
  EXPECT_EQ(size, writer->sdp.size());
  buffer.resize(size);
  EXPECT_EQ(info.GetSdp(buffer.data(), size), Ok);
  EXPECT_EQ(std::string(buffer.data(), size), writer->sdp);
  std::string text;
  // This overload finds the size and provides the room itself.
  EXPECT_EQ(info.GetSdp(text), Ok);
  EXPECT_EQ(text, writer->sdp);
  WORD sequence = 0;
  int64_t rtp_time = 0;
  DWORD ssrc = 0;
  EXPECT_EQ(info.GetRtpStartupInfo(0, sequence, &rtp_time, ssrc, 10), Ok);
  EXPECT_EQ(sequence, 77);
  EXPECT_EQ(rtp_time, 90000);
  EXPECT_EQ(ssrc, 0xABCDu);

  writer->rtp_output = false;
  EXPECT_EQ(info.SetServerPort(0, 1, 2), OperationNotAllowed);
  EXPECT_EQ(info.SetClientPort(0, 1, 2), OperationNotAllowed);
  EXPECT_EQ(info.GetSdp(text), OperationNotAllowed);
  EXPECT_EQ(info.GetSdp(buffer.data(), size), OperationNotAllowed);
  // Set to something other than the 77 of the good call, so that a write on the failing path would
  // be seen.
  sequence = 5;
  EXPECT_EQ(info.GetRtpStartupInfo(0, sequence, &rtp_time, ssrc, 10), OperationNotAllowed);
  EXPECT_EQ(sequence, 5);  // untouched on failure
}

}  // namespace
}  // namespace qvt
