// What other parts of the program ask a running writer: the segmenter's playlist and seek wait
// (CHlsInfo) and an RTP output's ports, SDP and start-up values (CRtpInfo).
#pragma once

#include <cstdint>
#include <string>

#include "Transcoder.h"
#include "tswriter/tovalen.h"
#include "Logger.h"

namespace qvt {

class CHlsInfo : public IHlsInfo {
 public:
  // Takes a reference of its own, so the info stays usable whatever happens to the writer list.
  explicit CHlsInfo(IVodTsSegmenter* segmenter) : m_segmenter(segmenter) {}
  int32_t ResetSink(int32_t port) override;
  int32_t GetPlaylist(std::string& playlist, int32_t wait) override;
  int32_t WaitSeek(int32_t timeout_ms) override;

 private:
  CComPtr<IVodTsSegmenter> m_segmenter;
};

class IRtpInfo {
 public:
  virtual int32_t SetServerPort(int32_t track_id, uint32_t rtp_port, uint32_t rtcp_port) = 0;
  virtual int32_t SetClientPort(int32_t track_id, uint32_t rtp_port, uint32_t rtcp_port) = 0;
  // 0 with the text (no terminating zero) and its length; 339 with the needed size; 202.
  virtual int32_t GetSdp(char* buffer, ULONG& size) = 0;
  virtual int32_t GetSdp(std::string& text) = 0;
  virtual int32_t GetRtpStartupInfo(int32_t track, WORD& sequence, int64_t* rtp_time, DWORD& ssrc,
                                    DWORD timeout_ms) = 0;

 protected:
  ~IRtpInfo() = default;
};

class CRtpInfo final : public IRtpInfo {
 public:
  CRtpInfo(IQviRtpWriter* writer, LoggerPtr logger) : m_writer(writer), m_logger(std::move(logger)) {}
  int32_t SetServerPort(int32_t track_id, uint32_t rtp_port, uint32_t rtcp_port) override;
  int32_t SetClientPort(int32_t track_id, uint32_t rtp_port, uint32_t rtcp_port) override;
  int32_t GetSdp(char* buffer, ULONG& size) override;
  int32_t GetSdp(std::string& text) override;
  int32_t GetRtpStartupInfo(int32_t track, WORD& sequence, int64_t* rtp_time, DWORD& ssrc, DWORD timeout_ms) override;

 private:
  CComPtr<IQviRtpWriter> m_writer;
  LoggerPtr m_logger;
};

}  // namespace qvt
