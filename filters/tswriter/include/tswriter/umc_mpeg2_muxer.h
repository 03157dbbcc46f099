// The kit's MPEG-2 transport-stream muxer: one input buffer and one PES chunk writer per track,
// a PAT writer and one PMT writer per program, all packets handed to the data writer of the
// parameter record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tswriter/umc.h"

namespace tswriter {
class PesChunkWriter;
class PsiWriter;
}  // namespace tswriter

namespace UMC {

class MPEG2Muxer {
 public:
  MPEG2Muxer();
  virtual ~MPEG2Muxer();
  MPEG2Muxer(const MPEG2Muxer&) = delete;
  MPEG2Muxer& operator=(const MPEG2Muxer&) = delete;

  // Takes the tracks, programs and data writer of `params` (an MPEG2MuxerParams; the writer is
  // not owned) and starts a new stream: continuity counters, SCR and PSI timing start afresh.
  Status Init(MuxerParams* params);
  Status Close();

  // Lends the input buffer of a track; -896 when the track already holds as many access units
  // as its buffer parameters allow.
  Status LockBuffer(MediaData* data, int32_t track);
  // Queues the bytes of the lent buffer (GetDataSize of `data`) as one access unit with the
  // time stamps and random-access flag of `data`.
  Status UnlockBuffer(MediaData* data, int32_t track);
  // Writes every access unit still queued, in time order.
  Status Flush();
  // Makes the write loops end at their next turn (until the next Init).
  void Stop();

  // Tracks of the last successful Init; Close releases the input buffers but not the count.
  int32_t GetTrackCount() const { return m_trackCount; }
  bool HasInputBuffers() const { return !m_tracks.empty(); }

 protected:
  // The track whose chunk has the earliest output time, ties to the lower index. With `flush`
  // tracks without data are passed over; without it such a track ends the search with -996.
  // -895 when no track has a chunk ready.
  Status PickTrack(bool flush, int32_t* track);
  // Writes the next chunk of `track` with the SCR rules: strictly increasing SCR, PAT and PMT
  // first when more than `psiPeriod` seconds passed since the last ones.
  Status WriteChunk(int32_t track, double psiPeriod);

  std::mutex m_lock;
  std::atomic<bool> m_stop{false};
  double m_systemTimeDelay = 0.3;
  double m_lastScr = 0.0;
  double m_lastPsiTime = -5.0;
  double m_lastPcrTime = -5.0;
  int32_t m_pcrTrack = -1;
  int32_t m_trackCount = 0;
  DataWriter* m_dataWriter = nullptr;
  std::vector<std::unique_ptr<tswriter::PesChunkWriter>> m_tracks;
  std::unique_ptr<tswriter::PsiWriter> m_patWriter;
  std::vector<std::unique_ptr<tswriter::PsiWriter>> m_pmtWriters;
};

}  // namespace UMC
