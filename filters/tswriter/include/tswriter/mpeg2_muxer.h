// The muxer the TS writer filter uses: one access unit put into one track, then everything that
// is ready written out in time order with PAT and PMT every 0.3 s of stream time.
#pragma once

#include <cstdint>

#include "tswriter/umc.h"
#include "tswriter/umc_mpeg2_muxer.h"

// A muxer parameter record that owns its track table and the stream information in it.
class CMPEG2MuxerParams : public UMC::MPEG2MuxerParams {
 public:
  UMC_DECLARE_IDENTITY(CMPEG2MuxerParams, MPEG2MuxerParams)

  CMPEG2MuxerParams() = default;
  // Deep copy: the new record owns copies of the stream information of `other`.
  explicit CMPEG2MuxerParams(const UMC::MPEG2MuxerParams& other);
  CMPEG2MuxerParams(const CMPEG2MuxerParams& other)
      : CMPEG2MuxerParams(static_cast<const UMC::MPEG2MuxerParams&>(other)) {}
  CMPEG2MuxerParams& operator=(const CMPEG2MuxerParams&) = delete;
  ~CMPEG2MuxerParams() override;
};

namespace qvi::mux {

class CMpeg2Muxer : public UMC::MPEG2Muxer {
 public:
  ~CMpeg2Muxer() override;

  // Queues the access unit of the buffer lent by LockBuffer(track) and writes out what is ready.
  // -995 for null data, -876 for a track outside the table, -998 before Init or after Close;
  // otherwise the status of the queueing, or the failure of the writing (see the note in the
  // source).
  UMC::Status PutSample(int32_t track, UMC::MediaData* data);
  // Writes ready chunks in time order until none is left (-895, the normal end), a track has no
  // data and `flush` is clear (-996), or a write fails. 0 when stopped.
  UMC::Status WriteInterleaved(bool flush);
};

}  // namespace qvi::mux
