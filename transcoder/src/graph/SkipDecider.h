// Whether a source stream may go to the writer untouched: compares one media type a source pin
// offers with the job's limits. Only H.264 in an MPEG-2 video format block and raw AAC qualify.
#pragma once

#include <cstdint>

#include "AudioProfile.h"
#include "VideoProfile.h"
#include "graph/FormatBlocks.h"
#include "Logger.h"

namespace qvi::xcoder::imp {

class CVideoSkipDecider {
 public:
  CVideoSkipDecider(const AM_MEDIA_TYPE& mt, const qvt::CVideoProfile& profile, qvt::LoggerPtr logger);
  bool operator()(const qvt::CH264EncodingProfile& h264) const;
  bool operator()(const qvt::CMpeg2EncodingProfile&) const { return Other(); }
  bool operator()(const qvt::CQviH264EncodingProfile&) const { return false; }  // decided: never throws
  bool operator()(const qvt::CIppH264EncodingProfile&) const { return Other(); }
  bool CheckMaxCaptureFormat() const;

 private:
  bool Other() const;

  const qvt::CVideoProfile& m_profile;
  VideoSourceInfo m_source;
  const AM_MEDIA_TYPE& m_mt;
  qvt::LoggerPtr m_logger;
};

class CAudioSkipDecider {
 public:
  CAudioSkipDecider(const AM_MEDIA_TYPE& mt, const qvt::CAudioProfile& profile, qvt::LoggerPtr logger);
  bool operator()(const qvt::CAacEncodingProfile& aac) const;
  bool operator()(const qvt::CIppAacEncodingProfile& aac) const;
  bool CheckMaxCaptureFormat() const;

 private:
  bool Common(const qvt::CAacEncodingProfile& aac, bool log) const;

  const qvt::CAudioProfile& m_profile;
  WAVEFORMATEX m_format;
  const AM_MEDIA_TYPE& m_mt;
  qvt::LoggerPtr m_logger;
};

}  // namespace qvi::xcoder::imp
