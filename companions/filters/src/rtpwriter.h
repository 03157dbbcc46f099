// The RTP writer stand-in ("QVI RTP Writer"): one RTP session per input stream, packetised by
// libavformat's RTP muxer (RFC 6184 for H.264, RFC 3640 for AAC, and the others it knows) and sent
// from a UDP socket of our own, so that the destination can change while it runs and the first
// packet of each stream can be reported. Initialize names the destination "rtp://host:port"
// (IPv4, or IPv6 in brackets); stream n goes to port + 2n, its RTCP to the port above, unless a
// client port was given for it. The SDP describes every stream (libavformat's av_sdp_create).
// Samples leave as a renderer presents them: held while paused, on a clock at their stream time.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "avtypes.h"
#include "paced.h"
#include "writerinput.h"
#include "standin/filters.h"
#include "tswriter/tovalen.h"

class CQviRtpWriter : public CPacedFilter,
                      public IQviRtpWriter,
                      public IAMFilterMiscFlags,
                      public IStreamingInfo,
                      private CWriterInputPin::Sink {
 public:
  CQviRtpWriter(LPUNKNOWN pUnk, HRESULT* phr);
  ~CQviRtpWriter() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IQviRtpWriter
  STDMETHODIMP SetMaxPacketSize(int32_t bytes) override;
  STDMETHODIMP SetNic(LPCWSTR address) override;
  STDMETHODIMP SetTtl(int32_t hops) override;
  STDMETHODIMP SetPlayTime(REFERENCE_TIME duration) override;
  STDMETHODIMP SetBufferingTime(int32_t seconds) override;
  STDMETHODIMP Initialize(LPCWSTR destination) override;
  // `track` is the stream's number (0 when out of range). Server ports are the ports the
  // stream's socket sends from (taken at Initialize); client ports are where it sends to.
  STDMETHODIMP SetServerPort(int32_t track, uint32_t rtpPort, uint32_t rtcpPort) override;
  STDMETHODIMP SetClientPort(int32_t track, uint32_t rtpPort, uint32_t rtcpPort) override;
  STDMETHODIMP GetSdp(char* buffer, ULONG* length) override;
  // The sequence number, RTP time stamp and SSRC of the stream's first packet, waiting for it at
  // most timeoutMs; E_FAIL when none was sent by then.
  STDMETHODIMP GetRtpStartupInfo(int32_t track, WORD* sequence, int64_t* rtpTime, DWORD* ssrc,
                                 DWORD timeoutMs) override;

  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
  STDMETHODIMP GetStreamingInfo(LONG* bitrate) override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;

 private:
  struct Track;
  HRESULT WriteSample(CWriterInputPin* pin, IMediaSample* sample) override;
  void InputEnded(CWriterInputPin* pin) override;
  void InputConnected() override;
  void Close();  // under m_sendLock
  void Flushing(bool begins) override;
  static int SendPacket(void* opaque, const uint8_t* data, int size);
  void Fail(HRESULT hr);

  CCritSec m_lock;
  CWriterInputs m_inputs;  // after m_lock, which its pins take
  int32_t m_maxPacket = 1450;
  int32_t m_ttl = 1;
  std::string m_nic;
  std::map<int, std::pair<uint16_t, uint16_t>> m_serverPorts, m_clientPorts;  // before Initialize

  std::mutex m_sendLock;  // the tracks, from every input's streaming thread
  std::condition_variable m_firstSent;
  std::vector<Track*> m_tracks;
  std::vector<int> m_trackOf;  // pin index -> track, -1 when not connected at Initialize
  std::string m_sdp;
  CStreamsPosition m_streamsPosition;  // per pin
  CRateMeter m_rate;
  std::atomic<bool> m_failed{false};  // EC_ERRORABORT was raised since Initialize
};
