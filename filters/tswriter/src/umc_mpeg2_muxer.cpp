/*
 * Interleaves the access units queued per track into one transport stream, in order of their
 * output time. Init checks the parameters and builds one PesChunkWriter per track along with
 * prebuilt PAT and PMT sections. Callers then fill a track through LockBuffer and UnlockBuffer,
 * while PickTrack chooses the track that is due and WriteChunk sends its chunk, preceded by tables
 * or a PCR when these are due. The last SCR, table time and PCR time are shared by all tracks,
 * which keeps the clock rising across the whole stream. Flush drains what is left and holds m_lock
 * while doing so.
 */
#include "tswriter/umc_mpeg2_muxer.h"

#include <limits>

#include "chunk_writers.h"
#include "ts_syntax.h"

namespace UMC {

namespace {

// One tick of the 27 MHz clock in seconds, the step between the tables written in front of a
// chunk.
constexpr double kScrTick = 1.0 / 27000000.0;
// A track that does not carry the PCR forces an adaptation-only PCR packet when the last PCR
// is this old, so that the 100 ms limit of 2.7.2 holds while only that track has data.
constexpr double kPcrGap = 0.05;
// Must stay below the 5 seconds that Init sets the last table time back by, or a stream written
// from Flush alone would not start with its tables.
constexpr double kKitPsiPeriod = 4.9;
constexpr uint16_t kFirstElementaryPid = 0x0100;
constexpr size_t kDefaultInputSize = 1 << 20;

// stream_type values of Table 2-34 (and ISO/IEC 13818-1 Amd. 3 for H.264).
uint8_t StreamTypeOf(int32_t codec) {
  // A result of 0 marks a codec that cannot be carried, and Init refuses the track.
  switch (codec) {
    case MPEG2_VIDEO:
      return 0x02;
    case H264_VIDEO:
      return 0x1B;
    case AAC_AUDIO:
      return 0x0F;
    default:
      return 0;
  }
}

}  // namespace

MPEG2Muxer::MPEG2Muxer() = default;
MPEG2Muxer::~MPEG2Muxer() = default;

Status MPEG2Muxer::Init(MuxerParams* params) {
  if (params == nullptr) return UMC_ERR_NULL_PTR;
  auto* mpeg2 = DynamicCast<MPEG2MuxerParams>(params);
  if (mpeg2 == nullptr) return UMC_ERR_INVALID_PARAMS;
  if (mpeg2->m_lpDataWriter == nullptr) return UMC_ERR_NULL_PTR;
  if (mpeg2->systemType != MPEG2_TRANSPORT_STREAM) return UMC_ERR_UNSUPPORTED;
  if (mpeg2->programs.size() != 1) return UMC_ERR_UNSUPPORTED;
  // PIDs 0x100.. and stream ids 0xC0../0xE0.. leave room for 32 tracks of each kind.
  if (mpeg2->pTrackParams.empty() || mpeg2->pTrackParams.size() > 32) return UMC_ERR_INVALID_PARAMS;
  // Written as a negated comparison so that NaN is refused along with negative delays.
  if (!(mpeg2->systemTimeDelay >= 0.0)) return UMC_ERR_INVALID_PARAMS;

  std::lock_guard<std::mutex> guard(m_lock);
  // The old state goes first, so an Init that fails further down leaves no tracks and LockBuffer
  // reports UMC_ERR_NOT_INITIALIZED. The new tracks are collected in a local vector and moved in
  // only at the end.
  m_tracks.clear();
  m_pmtWriters.clear();
  m_patWriter.reset();
  m_pcrTrack = -1;
  m_trackCount = 0;

  std::vector<std::unique_ptr<tswriter::PesChunkWriter>> tracks;
  std::vector<tswriter::ts::PmtStream> streams;
  int audioCount = 0;
  int videoCount = 0;
  for (size_t i = 0; i < mpeg2->pTrackParams.size(); ++i) {
    const TrackParams& t = mpeg2->pTrackParams[i];
    // A track whose type and info pointer do not match keeps UNDEF_STREAM and is refused below.
    int32_t codec = UNDEF_STREAM;
    if (t.type == AUDIO_TRACK && t.audio != nullptr) codec = t.audio->streamType;
    if (t.type == VIDEO_TRACK && t.video != nullptr) codec = t.video->streamType;
    const uint8_t streamType = StreamTypeOf(codec);
    if (streamType == 0) return UMC_ERR_UNSUPPORTED;
    const bool isVideo = t.type == VIDEO_TRACK;
    // Stream ids count per kind, PIDs over all tracks: video followed by audio gets ids 0xE0 and
    // 0xC0 with PIDs 0x100 and 0x101.
    const uint8_t streamId = static_cast<uint8_t>(isVideo ? 0xE0 + videoCount++ : 0xC0 + audioCount++);
    const uint16_t pid = static_cast<uint16_t>(kFirstElementaryPid + i);
    const size_t inputSize = t.bufferParams.preferredInputSize > 0
                                 ? static_cast<size_t>(t.bufferParams.preferredInputSize)
                                 : kDefaultInputSize;
    const size_t frames = t.bufferParams.numberOfFrames > 0 ? static_cast<size_t>(t.bufferParams.numberOfFrames) : 1;
    tracks.push_back(std::make_unique<tswriter::PesChunkWriter>(pid, streamId, streamType, isVideo, inputSize, frames));
    streams.push_back({streamType, pid});
    // The first video track carries the PCR. Without video, track 0 does.
    if (isVideo && m_pcrTrack < 0) m_pcrTrack = static_cast<int32_t>(i);
  }
  if (m_pcrTrack < 0) m_pcrTrack = 0;

  const ProgramParams& program = mpeg2->programs.front();
  uint8_t section[tswriter::ts::kPacketSize];
  tswriter::ts::PatInfo pat{mpeg2->transportStreamId, program.programNumber, program.pmtPid};
  // The 5 bytes held back are the 4-byte packet header and pointer_field, so a section has to fit
  // one packet's 183 bytes. A PMT for 32 tracks takes 176.
  size_t size = tswriter::ts::WritePatSection(section, sizeof section - 5, pat);
  m_patWriter =
      std::make_unique<tswriter::PsiWriter>(tswriter::ts::kPatPid, std::vector<uint8_t>(section, section + size));
  size = tswriter::ts::WritePmtSection(section, sizeof section - 5, program.programNumber,
                                       streams[static_cast<size_t>(m_pcrTrack)].pid, streams.data(), streams.size());
  if (size == 0) return UMC_ERR_INVALID_PARAMS;
  m_pmtWriters.push_back(
      std::make_unique<tswriter::PsiWriter>(program.pmtPid, std::vector<uint8_t>(section, section + size)));

  m_tracks = std::move(tracks);
  m_trackCount = static_cast<int32_t>(m_tracks.size());
  m_dataWriter = mpeg2->m_lpDataWriter;
  m_systemTimeDelay = mpeg2->systemTimeDelay;
  m_lastScr = 0.0;
  // Both times lie far enough back that the first chunk is preceded by PAT and PMT, and by a PCR
  // packet if its track does not carry the PCR.
  m_lastPsiTime = -5.0;
  m_lastPcrTime = -5.0;
  m_stop = false;
  return UMC_OK;
}

Status MPEG2Muxer::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_tracks.clear();
  m_pmtWriters.clear();
  m_patWriter.reset();
  m_dataWriter = nullptr;
  return UMC_OK;
}

// Does not take m_lock, so a running Flush does not hold up the feeding of a track. Calls must not
// overlap Init or Close, which replace or destroy the tracks.
Status MPEG2Muxer::LockBuffer(MediaData* data, int32_t track) {
  if (data == nullptr) return UMC_ERR_NULL_PTR;
  if (m_tracks.empty()) return UMC_ERR_NOT_INITIALIZED;
  if (track < 0 || track >= static_cast<int32_t>(m_tracks.size())) return UMC_ERR_INVALID_PARAMS;
  return m_tracks[static_cast<size_t>(track)]->Lock(data);
}

Status MPEG2Muxer::UnlockBuffer(MediaData* data, int32_t track) {
  if (data == nullptr) return UMC_ERR_NULL_PTR;
  if (m_tracks.empty()) return UMC_ERR_NOT_INITIALIZED;
  if (track < 0 || track >= static_cast<int32_t>(m_tracks.size())) return UMC_ERR_INVALID_PARAMS;
  return m_tracks[static_cast<size_t>(track)]->Unlock(data);
}

Status MPEG2Muxer::Flush() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Stop ends the loop between two chunks, and the result is then UMC_OK although data may still
  // be queued.
  while (!m_stop) {
    int32_t track = -1;
    const Status picked = PickTrack(true, &track);
    if (picked == UMC_ERR_END_OF_STREAM) return UMC_OK;
    if (picked != UMC_OK) return picked;
    const Status written = WriteChunk(track, kKitPsiPeriod);
    if (written != UMC_OK) return written;
  }
  return UMC_OK;
}

void MPEG2Muxer::Stop() { m_stop = true; }

// Finds the ready track with the earliest output time; on a tie the lower index wins. In normal
// running a single track without data stops the choice, because its next unit might be due before
// all the others. When flushing, such a track is skipped, and UMC_ERR_END_OF_STREAM means that
// none has anything left.
Status MPEG2Muxer::PickTrack(bool flush, int32_t* track) {
  int32_t best = -1;
  double bestTime = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < m_tracks.size(); ++i) {
    if (!m_tracks[i]->Ready()) {
      if (!flush) return UMC_ERR_NOT_ENOUGH_DATA;
      continue;
    }
    const double t = m_tracks[i]->NextOutputTime();
    if (best < 0 || t < bestTime) {
      best = static_cast<int32_t>(i);
      bestTime = t;
    }
  }
  if (best < 0) return UMC_ERR_END_OF_STREAM;
  *track = best;
  return UMC_OK;
}

// Writes one chunk of the track with whatever must precede it. Flush calls this with m_lock held.
// A failed write returns at once and leaves m_lastScr unchanged.
Status MPEG2Muxer::WriteChunk(int32_t track, double psiPeriod) {
  tswriter::PesChunkWriter& chunk = *m_tracks[static_cast<size_t>(track)];
  // Compared on the 27 MHz grid the PCR carries, so that two SCRs closer than one tick still
  // give two increasing PCRs.
  int64_t scr27 = tswriter::To27MHz(chunk.NextOutputTime() - m_systemTimeDelay);
  const int64_t last27 = tswriter::To27MHz(m_lastScr);
  // A chunk due at or before the last SCR is moved one tick past it: after 27000000, a chunk
  // computed for 27000000 goes out at 27000001. This also lifts times that the delay makes
  // negative.
  if (scr27 <= last27) scr27 = last27 + 1;
  const double scr = static_cast<double>(scr27) / 27000000.0;
  chunk.SetScr(scr);

  double t = scr;
  // The tables take the chunk's SCR and the tick after it, and t moves on past them. Storing t as
  // the last SCR below keeps the next chunk behind them.
  if (t - m_lastPsiTime > psiPeriod) {
    m_patWriter->SetScr(t);
    Status status = m_patWriter->Write(m_dataWriter);
    if (status != UMC_OK) return status;
    t += kScrTick;
    for (auto& pmt : m_pmtWriters) {
      pmt->SetScr(t);
      status = pmt->Write(m_dataWriter);
      if (status != UMC_OK) return status;
      t += kScrTick;
    }
    m_lastPsiTime = t;
  }

  const bool carriesPcr = track == m_pcrTrack;
  if (!carriesPcr && scr - m_lastPcrTime >= kPcrGap) {
    // The packet has to come from the PCR track's writer, because the PMT names that track's PID
    // as the PCR PID. With the last PCR at 1.00 s, an audio chunk at 1.06 s triggers it and one at
    // 1.04 s does not.
    tswriter::PesChunkWriter& pcr = *m_tracks[static_cast<size_t>(m_pcrTrack)];
    pcr.SetScr(scr);
    const Status status = pcr.WritePcrOnly(m_dataWriter);
    if (status != UMC_OK) return status;
    m_lastPcrTime = scr;
  }
  const Status status = chunk.WriteChunk(m_dataWriter, carriesPcr);
  if (status != UMC_OK) return status;
  // Recorded only after a successful write, so the gap is measured from a PCR that really went
  // out.
  if (carriesPcr) m_lastPcrTime = scr;
  m_lastScr = t;
  return UMC_OK;
}

}  // namespace UMC
