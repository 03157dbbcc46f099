/*
 * Forwards questions about a running writer to its COM interface and turns each HRESULT into a
 * status code. Text answers take two calls: one with a null buffer to learn the length, one to
 * copy. CHlsInfo answers OperationNotAllowed when it has no segmenter, while CRtpInfo relies on
 * being given a writer.
 */
#include "graph/WriterInfo.h"

#include <vector>

#include "graph/GraphHelpers.h"
#include "StatusCode.h"

namespace qvt {

int32_t CHlsInfo::ResetSink(int32_t port) {
  if (m_segmenter == nullptr) return OperationNotAllowed;
  return SUCCEEDED(m_segmenter->ResetSink(port)) ? Ok : OperationNotAllowed;
}

int32_t CHlsInfo::GetPlaylist(std::string& playlist, int32_t wait) {
  if (m_segmenter == nullptr) return OperationNotAllowed;
  ULONG length = 0;
  // The size question passes no wait; the caller's wait goes with the copy below. Any other answer
  // here, success included, counts as a refusal.
  if (m_segmenter->GetPlaylist(nullptr, &length, 0) != STRSAFE_E_INSUFFICIENT_BUFFER) return OperationNotAllowed;
  // A live playlist may grow between the size question and the copy: ask again with the new
  // size rather than hand out a cut text. A few rounds bound a writer that grows it forever.
  for (int round = 0; round < 8; ++round) {
    std::vector<char> buffer(length);
    ULONG got = length;
    const HRESULT hr = m_segmenter->GetPlaylist(buffer.data(), &got, wait);
    // With a buffer of 1000 and an answer of 1200, the next round allocates 1200. An
    // insufficient-buffer answer that names no larger size falls through to the failure test, so
    // the loop never repeats with the same size.
    if (hr == STRSAFE_E_INSUFFICIENT_BUFFER && got > length) {
      length = got;
      continue;
    }
    if (hr == kWaitTimeoutHresult) return OperationTimeOut;
    // A length beyond the buffer is refused because assign would read past its end.
    if (FAILED(hr) || got > length) return OperationNotAllowed;
    playlist.assign(buffer.data(), got);
    return Ok;
  }
  return OperationNotAllowed;
}

int32_t CHlsInfo::WaitSeek(int32_t timeout_ms) {
  if (m_segmenter == nullptr) return OperationNotAllowed;
  CComPtr<IBlockSeek> block;
  if (FAILED(m_segmenter->QueryInterface(IID_IBlockSeek, reinterpret_cast<void**>(&block)))) return OperationNotAllowed;
  // Every failure of the wait is reported as a time-out. A timeout of -1 becomes 0xFFFFFFFF, the
  // Win32 INFINITE value.
  return SUCCEEDED(block->WaitSeek(static_cast<DWORD>(timeout_ms))) ? Ok : OperationTimeOut;
}

int32_t CRtpInfo::SetServerPort(int32_t track_id, uint32_t rtp_port, uint32_t rtcp_port) {
  QVT_LOG(m_logger, kDebug, "qvt::CRtpInfo::SetServerPort")
      << "CRtpInfo::SetServerPort(track_id= " << track_id << ", rtp_port= " << rtp_port << ", rtcp_port= " << rtcp_port
      << ")";
  return SUCCEEDED(m_writer->SetServerPort(track_id, rtp_port, rtcp_port)) ? Ok : OperationNotAllowed;
}

int32_t CRtpInfo::SetClientPort(int32_t track_id, uint32_t rtp_port, uint32_t rtcp_port) {
  QVT_LOG(m_logger, kDebug, "qvt::CRtpInfo::SetClientPort")
      << "CRtpInfo::SetClientPort(track_id= " << track_id << ", rtp_port= " << rtp_port << ", rtcp_port= " << rtcp_port
      << ")";
  return SUCCEEDED(m_writer->SetClientPort(track_id, rtp_port, rtcp_port)) ? Ok : OperationNotAllowed;
}

int32_t CRtpInfo::GetSdp(char* buffer, ULONG& size) {
  ULONG length = 0;
  if (m_writer->GetSdp(nullptr, &length) != STRSAFE_E_INSUFFICIENT_BUFFER) return OperationNotAllowed;
  // For a text of 340 bytes and a size of 100, size becomes 340 and the buffer stays untouched, so
  // the caller can allocate and call again.
  if (size < length) {
    size = length;
    return NotSufficientBuffer;
  }
  if (FAILED(m_writer->GetSdp(buffer, &length))) return OperationNotAllowed;
  size = length;
  QVT_LOG(m_logger, kDebug, "qvt::CRtpInfo::GetSdp") << "SDP=\n" << std::string_view(buffer, length);
  return Ok;
}

int32_t CRtpInfo::GetSdp(std::string& text) {
  ULONG length = 0;
  if (m_writer->GetSdp(nullptr, &length) != STRSAFE_E_INSUFFICIENT_BUFFER) return OperationNotAllowed;
  std::vector<char> buffer(length);
  ULONG got = length;
  if (FAILED(m_writer->GetSdp(buffer.data(), &got)) || got > length) return OperationNotAllowed;
  text.assign(buffer.data(), got);
  QVT_LOG(m_logger, kDebug, "qvt::CRtpInfo::GetSdp") << "SDP=\n" << text;
  return Ok;
}

int32_t CRtpInfo::GetRtpStartupInfo(int32_t track, WORD& sequence, int64_t* rtp_time, DWORD& ssrc, DWORD timeout_ms) {
  CScopeTrace trace(m_logger, "qvt::CRtpInfo::GetRtpStartupInfo");
  WORD first = 0;
  DWORD second = 0;
  // The locals keep sequence and ssrc unchanged on failure; rtp_time goes straight to the writer
  // and has no such protection.
  if (FAILED(m_writer->GetRtpStartupInfo(track, &first, rtp_time, &second, timeout_ms))) return OperationNotAllowed;
  sequence = first;
  ssrc = second;
  return Ok;
}

}  // namespace qvt
