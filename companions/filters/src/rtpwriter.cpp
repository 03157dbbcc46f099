#include "rtpwriter.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "factory.h"

extern "C" {
#include <libavutil/time.h>
}

struct CQviRtpWriter::Track {
  CQviRtpWriter* owner = nullptr;
  AVFormatContext* ctx = nullptr;
  int socket = -1;
  sockaddr_storage rtp{};
  sockaddr_storage rtcp{};
  socklen_t length = 0;
  bool sent = false;  // the first RTP packet, and what it carried
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  int64_t lastDts = AV_NOPTS_VALUE;
  bool started = false;  // the muxer's header is written: its trailer frees what the muxer holds
  bool ended = false;    // the trailer is written
  int sendError = 0;     // errno of the first datagram the network refused for good
  CAMEvent due;          // the clock's advise for the waiting sample, or a wake by Stop or a flush
  // H.264 only: the sequence and picture parameter sets in the form of the stream's samples
  // (start codes, or lengths of nalLengthSize bytes), sent again in front of each IDR picture.
  std::vector<uint8_t> parameterSets;
  int nalLengthSize = 0;  // 0: start codes
};

namespace {

void SetPort(sockaddr_storage* a, uint16_t port) {
  if (a->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(a)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(a)->sin_port = htons(port);
}

// "rtp://host:port" or "udp://host:port", an IPv6 host in brackets; what follows the port
// ("?ttl=..", a path) is not ours to read. False when the text is not of that form.
bool SplitDestination(const std::string& url, std::string* host, unsigned* port) {
  std::string rest;
  for (const char* scheme : {"rtp://", "udp://"}) {
    if (url.rfind(scheme, 0) == 0) rest = url.substr(std::strlen(scheme));
  }
  if (rest.empty()) return false;
  rest = rest.substr(0, rest.find_first_of("?/"));
  std::string::size_type colon;
  if (rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
    *host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    *host = rest.substr(0, colon);
  }
  const std::string digits = rest.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = static_cast<unsigned>(std::stoul(digits));
  return *port > 0 && *port <= 65535;
}

// A datagram lost to a passing condition (no listener yet, a full socket buffer) is lost as RTP
// allows; any other refusal (no route, a datagram too large, a firewall) loses every packet.
bool LastsForGood(int error) {
  switch (error) {
    case ECONNREFUSED:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
    case EINTR:
      return false;
    default:
      return true;
  }
}

// The parameter sets of an H.264 stream's extradata, as its samples carry NAL units: Annex B
// extradata as it is; an avcC record (ISO/IEC 14496-15 5.3.3.1) unpacked into units of
// `*lengthSize`-byte lengths. Empty when the record is cut short.
std::vector<uint8_t> ParameterSets(const AVCodecParameters* par, int* lengthSize) {
  *lengthSize = 0;
  const uint8_t* p = par->extradata;
  const size_t n = par->extradata_size > 0 ? static_cast<size_t>(par->extradata_size) : 0;
  if (n < 4 || !p) return {};
  if (p[0] != 1) return std::vector<uint8_t>(p, p + n);
  if (n < 7) return {};
  const int size = (p[4] & 3) + 1;
  std::vector<uint8_t> out;
  size_t pos = 5;
  for (int list = 0; list < 2; ++list) {
    if (pos >= n) return {};
    const unsigned count = list == 0 ? p[pos] & 0x1F : p[pos];
    ++pos;
    for (unsigned i = 0; i < count; ++i) {
      if (pos + 2 > n) return {};
      const size_t length = static_cast<size_t>(p[pos]) << 8 | p[pos + 1];
      pos += 2;
      if (length == 0 || length > n - pos) return {};
      for (int k = size - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(length >> (8 * k)));
      out.insert(out.end(), p + pos, p + pos + length);
      pos += length;
    }
  }
  *lengthSize = size;
  return out;
}

// Whether an access unit holds a sequence parameter set (NAL unit type 7), its units delimited by
// start codes (lengthSize 0) or by lengths.
bool HoldsSequenceParameterSet(const uint8_t* p, size_t n, int lengthSize) {
  if (lengthSize == 0) {
    for (size_t i = 0; i + 3 < n; ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 7) return true;
    }
    return false;
  }
  for (size_t pos = 0; pos + static_cast<size_t>(lengthSize) < n;) {
    size_t length = 0;
    for (int k = 0; k < lengthSize; ++k) length = length << 8 | p[pos + static_cast<size_t>(k)];
    pos += static_cast<size_t>(lengthSize);
    if (length == 0 || length > n - pos) return false;
    if ((p[pos] & 0x1F) == 7) return true;
    pos += length;
  }
  return false;
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using PacketData = const uint8_t*;
#else
using PacketData = uint8_t*;
#endif

}  // namespace

CQviRtpWriter::CQviRtpWriter(LPUNKNOWN pUnk, HRESULT* phr)
    : CPacedFilter("QVI RTP Writer", pUnk, &m_lock, CLSID_QviRtpWriter), m_inputs(this, &m_lock, this, phr) {}

CQviRtpWriter::~CQviRtpWriter() {
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    Close();
  }
}

CUnknown* CQviRtpWriter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return CreateFilterCaught<CQviRtpWriter>(pUnk, phr);
}

STDMETHODIMP CQviRtpWriter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IQviRtpWriter) return GetInterface(static_cast<IQviRtpWriter*>(this), ppv);
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  if (riid == IID_IStreamingInfo) return GetInterface(static_cast<IStreamingInfo*>(this), ppv);
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) return m_inputs.QueryPosition(GetOwner(), riid, ppv);
  return CPacedFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CQviRtpWriter::SetMaxPacketSize(int32_t bytes) {
  // An RTP header and some payload at least; at most what one UDP datagram holds.
  if (bytes < 64 || bytes > 65507) return E_INVALIDARG;
  CAutoLock lock(&m_lock);
  m_maxPacket = bytes;
  return S_OK;
}

STDMETHODIMP CQviRtpWriter::SetNic(LPCWSTR address) {
  CAutoLock lock(&m_lock);
  m_nic = address ? ToUtf8(address) : std::string();
  return S_OK;
}

STDMETHODIMP CQviRtpWriter::SetTtl(int32_t hops) {
  if (hops < 1 || hops > 255) return E_INVALIDARG;
  CAutoLock lock(&m_lock);
  m_ttl = hops;
  return S_OK;
}

// The stand-in paces by the graph's state and clock alone (see CPacedFilter): it takes the play and buffering
// times of the outside writer and has no use for them.
STDMETHODIMP CQviRtpWriter::SetPlayTime(REFERENCE_TIME) { return S_OK; }

STDMETHODIMP CQviRtpWriter::SetBufferingTime(int32_t) { return S_OK; }

STDMETHODIMP CQviRtpWriter::SetServerPort(int32_t track, uint32_t rtpPort, uint32_t rtcpPort) {
  if (rtpPort > 65535 || rtcpPort > 65535) return E_INVALIDARG;
  CAutoLock lock(&m_lock);
  m_serverPorts[track < 0 ? 0 : track] = {static_cast<uint16_t>(rtpPort), static_cast<uint16_t>(rtcpPort)};
  return S_OK;
}

STDMETHODIMP CQviRtpWriter::SetClientPort(int32_t track, uint32_t rtpPort, uint32_t rtcpPort) {
  if (rtpPort == 0 || rtpPort > 65535 || rtcpPort > 65535) return E_INVALIDARG;
  CAutoLock lock(&m_lock);
  std::lock_guard<std::mutex> send(m_sendLock);
  // Before Initialize any stream number is kept for later; after it, one out of range is the first.
  const int index = track < 0 || (!m_tracks.empty() && track >= static_cast<int>(m_tracks.size())) ? 0 : track;
  m_clientPorts[index] = {static_cast<uint16_t>(rtpPort), static_cast<uint16_t>(rtcpPort)};
  if (index < static_cast<int>(m_tracks.size())) {
    SetPort(&m_tracks[index]->rtp, static_cast<uint16_t>(rtpPort));
    SetPort(&m_tracks[index]->rtcp, static_cast<uint16_t>(rtcpPort ? rtcpPort : rtpPort + 1));
  }
  return S_OK;
}

int CQviRtpWriter::SendPacket(void* opaque, const uint8_t* data, int size) {
  auto* t = static_cast<Track*>(opaque);
  if (size < 12) return size;
  // RTCP (RFC 3550 §12.1: packet types 200-204 in the second byte) goes to the port above.
  const bool control = data[1] >= 200 && data[1] <= 204;
  if (!control && !t->sent) {
    t->sent = true;
    t->sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
    t->timestamp = static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
                   static_cast<uint32_t>(data[6]) << 8 | data[7];
    t->ssrc = static_cast<uint32_t>(data[8]) << 24 | static_cast<uint32_t>(data[9]) << 16 |
              static_cast<uint32_t>(data[10]) << 8 | data[11];
    t->owner->m_firstSent.notify_all();
  }
  const sockaddr_storage& to = control ? t->rtcp : t->rtp;
  if (::sendto(t->socket, data, static_cast<size_t>(size), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
               t->length) < 0 &&
      t->sendError == 0 && LastsForGood(errno))
    t->sendError = errno;
  return size;
}

void CQviRtpWriter::Close() {
  for (Track* t : m_tracks) {
    if (t->ctx) {
      // A session stopped before its end: nothing more goes out, but the muxer lets go.
      if (t->started && !t->ended) av_write_trailer(t->ctx);
      if (t->ctx->pb) {
        av_freep(&t->ctx->pb->buffer);
        avio_context_free(&t->ctx->pb);
      }
      avformat_free_context(t->ctx);
    }
    if (t->socket >= 0) ::close(t->socket);
    delete t;
  }
  m_tracks.clear();
  m_trackOf.clear();
  m_sdp.clear();
}

STDMETHODIMP CQviRtpWriter::Initialize(LPCWSTR destination) {
  if (!destination) return E_POINTER;
  CAutoLock lock(&m_lock);
  std::lock_guard<std::mutex> send(m_sendLock);
  Close();
  m_failed = false;
  std::string host;
  unsigned port = 0;
  if (!SplitDestination(ToUtf8(destination), &host, &port)) return E_INVALIDARG;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return E_INVALIDARG;
  sockaddr_storage target{};
  std::memcpy(&target, found->ai_addr, found->ai_addrlen);
  const socklen_t length = found->ai_addrlen;
  freeaddrinfo(found);
  const bool v6 = target.ss_family == AF_INET6;
  sockaddr_storage local{};
  local.ss_family = target.ss_family;
  if (!m_nic.empty()) {
    void* where = v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                     : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
    if (inet_pton(target.ss_family, m_nic.c_str(), where) != 1) return E_INVALIDARG;
  }

  m_trackOf.assign(m_inputs.Pins().size(), -1);
  m_streamsPosition.Reset(m_inputs.Pins().size());
  HRESULT hr = S_OK;
  // One instant that every session's sender reports count from: stream time 0 is the same
  // moment in all of them, as it is on the single clock of a transport stream.
  const int64_t epoch = av_gettime();
  std::vector<AVFormatContext*> contexts;
  for (auto* pin : m_inputs.Pins()) {
    if (!pin->IsConnected()) continue;
    const int index = static_cast<int>(m_tracks.size());
    auto* t = new (std::nothrow) Track;
    if (!t) {
      hr = E_OUTOFMEMORY;
      break;
    }
    t->owner = this;
    m_tracks.push_back(t);
    m_trackOf[pin->Index()] = index;
    const auto client = m_clientPorts.find(index);
    const unsigned rtpPort = client != m_clientPorts.end() ? client->second.first : port + 2 * index;
    const unsigned rtcpPort =
        client != m_clientPorts.end() && client->second.second ? client->second.second : rtpPort + 1;
    if (rtcpPort > 65535) {
      hr = E_INVALIDARG;
      break;
    }
    t->rtp = target;
    t->rtcp = target;
    t->length = length;
    SetPort(&t->rtp, static_cast<uint16_t>(rtpPort));
    SetPort(&t->rtcp, static_cast<uint16_t>(rtcpPort));

    t->socket = ::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (t->socket < 0) {
      hr = E_FAIL;
      break;
    }
    const int ttl = m_ttl;
    if (v6) {
      setsockopt(t->socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
      setsockopt(t->socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
    } else {
      setsockopt(t->socket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
      setsockopt(t->socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    const auto server = m_serverPorts.find(index);
    if (!m_nic.empty() || server != m_serverPorts.end()) {
      sockaddr_storage from = local;
      SetPort(&from, server != m_serverPorts.end() ? server->second.first : 0);
      if (::bind(t->socket, reinterpret_cast<sockaddr*>(&from), length) != 0) {
        hr = E_FAIL;
        break;
      }
    }

    // The muxer's URL only names the session in the SDP; its packets come to SendPacket.
    const std::string url = "rtp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(rtpPort) +
                            "?rtcpport=" + std::to_string(rtcpPort);
    if (avformat_alloc_output_context2(&t->ctx, nullptr, "rtp", url.c_str()) < 0 || !t->ctx) {
      hr = E_OUTOFMEMORY;
      break;
    }
    AVStream* st = avformat_new_stream(t->ctx, nullptr);
    if (!st || !CodecParametersFromMediaType(pin->CurrentMediaType(), st->codecpar)) {
      hr = VFW_E_TYPE_NOT_ACCEPTED;
      break;
    }
    st->time_base = kUnits;
    if (st->codecpar->codec_id == AV_CODEC_ID_H264) t->parameterSets = ParameterSets(st->codecpar, &t->nalLengthSize);
    // Times stay as the streams have them: a muxer that moved its own stream's first time to 0
    // would move audio that starts before the first picture (the coder's priming) late by that.
    t->ctx->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    t->ctx->start_time_realtime = epoch;
    auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(m_maxPacket)));
    t->ctx->pb = buffer ? avio_alloc_context(buffer, m_maxPacket, 1, t, nullptr,
                                             reinterpret_cast<int (*)(void*, PacketData, int)>(&SendPacket), nullptr)
                        : nullptr;
    if (!t->ctx->pb) {
      av_free(buffer);
      hr = E_OUTOFMEMORY;
      break;
    }
    t->ctx->pb->max_packet_size = m_maxPacket;
    if (avformat_write_header(t->ctx, nullptr) < 0) {
      hr = VFW_E_TYPE_NOT_ACCEPTED;
      break;
    }
    t->started = true;
    contexts.push_back(t->ctx);
  }
  if (SUCCEEDED(hr) && contexts.empty()) hr = VFW_E_NOT_CONNECTED;
  if (SUCCEEDED(hr)) {
    std::vector<char> sdp(16384);
    if (av_sdp_create(contexts.data(), static_cast<int>(contexts.size()), sdp.data(), static_cast<int>(sdp.size())) < 0)
      hr = E_FAIL;
    else
      m_sdp = sdp.data();
  }
  if (FAILED(hr)) Close();
  return hr;
}

STDMETHODIMP CQviRtpWriter::GetSdp(char* buffer, ULONG* length) {
  if (length == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_sendLock);
  if (m_sdp.empty()) return E_FAIL;
  if (*length < m_sdp.size()) {
    *length = static_cast<ULONG>(m_sdp.size());
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  if (buffer == nullptr) return E_POINTER;
  std::memcpy(buffer, m_sdp.data(), m_sdp.size());
  *length = static_cast<ULONG>(m_sdp.size());
  return S_OK;
}

STDMETHODIMP CQviRtpWriter::GetRtpStartupInfo(int32_t track, WORD* sequence, int64_t* rtpTime, DWORD* ssrc,
                                              DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(m_sendLock);
  if (m_tracks.empty()) return E_FAIL;
  Track* t = m_tracks[track >= 0 && track < static_cast<int>(m_tracks.size()) ? track : 0];
  // The caller's time-out bounds the wait: the first packet goes out once the graph runs.
  if (!m_firstSent.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return t->sent || m_tracks.empty(); }) ||
      m_tracks.empty())
    return E_FAIL;
  if (sequence) *sequence = t->sequence;
  if (rtpTime) *rtpTime = t->timestamp;
  if (ssrc) *ssrc = t->ssrc;
  return S_OK;
}

STDMETHODIMP CQviRtpWriter::GetStreamingInfo(LONG* bitrate) {
  if (!bitrate) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_sendLock);
  *bitrate = m_rate.Bits();
  return S_OK;
}

int CQviRtpWriter::GetPinCount() { return m_inputs.Count(); }

CBasePin* CQviRtpWriter::GetPin(int n) { return m_inputs.Pin(n); }

void CQviRtpWriter::InputConnected() {
  CAutoLock lock(&m_lock);
  if (m_inputs.AddIfNoneFree()) IncrementPinVersion();
}

void CQviRtpWriter::Flushing(bool begins) {
  if (begins) {
    Abort();
  } else {
    Rearm();
  }
}

HRESULT CQviRtpWriter::WriteSample(CWriterInputPin* pin, IMediaSample* sample) {
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) return S_OK;  // no time, no place in the stream
  Track* paced = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    const int index = pin->Index() < static_cast<int>(m_trackOf.size()) ? m_trackOf[pin->Index()] : -1;
    if (index >= 0) paced = m_tracks[index];
  }
  // The tracks change only in Initialize and the destructor, never while samples flow.
  if (paced && !Pace(paced->due, true, start)) return S_FALSE;
  std::lock_guard<std::mutex> lock(m_sendLock);
  if (m_tracks.empty()) return VFW_E_WRONG_STATE;  // not initialised
  const int index = pin->Index() < static_cast<int>(m_trackOf.size()) ? m_trackOf[pin->Index()] : -1;
  if (index < 0) return S_FALSE;  // connected after Initialize: not part of the session
  Track* t = m_tracks[index];
  if (t->ended) return S_FALSE;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  const LONG len = sample->GetActualDataLength();
  if (len <= 0 || !data) return S_OK;
  const REFERENCE_TIME position = m_streamsPosition.Add(static_cast<size_t>(pin->Index()), start);
  if (CRendererPosPassThru* passThru = m_inputs.Position())
    passThru->RegisterMediaTime(position, position + (stop - start));
  m_rate.Add(start, len);
  // A receiver that joins, or has no session description with the parameter sets, can start
  // decoding at any IDR picture: the parameter sets go in band in front of each one.
  const bool keyFrame = sample->IsSyncPoint() == S_OK;
  const bool withSets = keyFrame && !t->parameterSets.empty() &&
                        !HoldsSequenceParameterSet(data, static_cast<size_t>(len), t->nalLengthSize);
  const LONG sets = withSets ? static_cast<LONG>(t->parameterSets.size()) : 0;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, sets + len) < 0) {
    av_packet_free(&pkt);
    return E_OUTOFMEMORY;
  }
  if (withSets) std::memcpy(pkt->data, t->parameterSets.data(), t->parameterSets.size());
  std::memcpy(pkt->data + sets, data, static_cast<size_t>(len));
  AVStream* st = t->ctx->streams[0];
  pkt->stream_index = 0;
  pkt->pts = av_rescale_q(start, kUnits, st->time_base);
  // Samples carry presentation times only; decoding order is taken to be presentation order.
  pkt->dts = t->lastDts != AV_NOPTS_VALUE && pkt->pts <= t->lastDts ? t->lastDts + 1 : pkt->pts;
  if (pkt->pts < pkt->dts) pkt->pts = pkt->dts;
  t->lastDts = pkt->dts;
  if (stop > start) pkt->duration = av_rescale_q(stop - start, kUnits, st->time_base);
  if (keyFrame) pkt->flags |= AV_PKT_FLAG_KEY;
  const int r = av_write_frame(t->ctx, pkt);
  av_packet_free(&pkt);
  if (t->sendError != 0) {
    const HRESULT hr = HresultFromAvError(AVERROR(t->sendError), kWriteFault);
    Fail(hr);
    return hr;
  }
  return r < 0 ? E_FAIL : S_OK;
}

// The first refused send tells the graph why; later ones add nothing.
void CQviRtpWriter::Fail(HRESULT hr) {
  if (m_failed.exchange(true)) return;
  NotifyEvent(EC_ERRORABORT, hr, 0);
}

void CQviRtpWriter::InputEnded(CWriterInputPin* pin) {
  bool all = true;
  int sendError = 0;
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    const int index = pin->Index() < static_cast<int>(m_trackOf.size()) ? m_trackOf[pin->Index()] : -1;
    m_streamsPosition.End(static_cast<size_t>(pin->Index()));
    if (index >= 0 && !m_tracks[index]->ended) {
      // The muxer holds each access unit back to pack it with the next one, and its trailer
      // drops what it holds: an empty unit after the last one sends it.
      Track* t = m_tracks[index];
      t->ended = true;
      if (AVPacket* pkt = av_packet_alloc()) {
        pkt->pts = pkt->dts = t->lastDts == AV_NOPTS_VALUE ? 0 : t->lastDts + 1;
        av_write_frame(t->ctx, pkt);
        av_packet_free(&pkt);
      }
      av_write_trailer(t->ctx);
    }
    for (Track* t : m_tracks) {
      if (!t->ended) all = false;
      if (sendError == 0) sendError = t->sendError;
    }
    if (m_tracks.empty()) all = false;
  }
  // A session whose packets the network refused has not reached its receiver's end.
  if (sendError != 0) {
    Fail(HresultFromAvError(AVERROR(sendError), kWriteFault));
    return;
  }
  if (!all) return;
  if (CRendererPosPassThru* passThru = m_inputs.Position()) passThru->EOS();
  NotifyEvent(EC_COMPLETE, S_OK, 0);
}
