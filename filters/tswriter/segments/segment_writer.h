// The live segment writer: the data writer behind the TS muxer that cuts the stream into
// numbered segment files, each opening with the stream's first PAT and PMT, and lists them in a
// playlist. CSegmentWriter cuts at PES starts of the key stream; CAvcSegmentWriter cuts only at
// H.264 random access points and keeps whole GOPs together, one GOP held back as look-ahead.
#pragma once

#include <boost/pool/pool.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "segment_index_writer.h"
#include "ts_segment.h"
#include "tswriter/umc.h"

class SegmentWriterParams : public UMC::DataWriterParams {
 public:
  UMC_DECLARE_IDENTITY(SegmentWriterParams, DataWriterParams)

  uint32_t duration = 0;         // seconds per segment; not 0
  std::u16string directory;      // existing folder of the segment files
  uint32_t maxItemCount = 0;     // playlist window; 0 selects the entry list
  std::u16string indexFileName;  // playlist name inside `directory`; empty: no playlist
  std::string host;              // numeric address of the entry receiver
  uint16_t port = 0;             // its port; 0: none
  int32_t keyStreamType = 28;    // PMT stream type that marks cut points; 28: every PES start
  uint32_t firstOption = 0;      // carried, not read by the writers
  uint32_t secondOption = 0;
};

class CSegmentWriter : public UMC::DataWriter {
 public:
  UMC_DECLARE_IDENTITY(CSegmentWriter, DataWriter)

  CSegmentWriter() = default;
  ~CSegmentWriter() override;

  // -876 for other params or a zero duration, -894 for a missing folder. The playlist writer's
  // and the segment's errors (qvt::CExceptInfo, boost::system::system_error) leave Init.
  UMC::Status Init(UMC::DataWriterParams* params) override;
  // Publishes the last segment and ends the playlist (the stream's end); -999 when that, or an
  // earlier write, failed (the playlist then stays open: the stream is not whole).
  UMC::Status Close() override;
  // The stream starts again after a seek: what was collected is published, and the next
  // segment is listed behind a discontinuity.
  UMC::Status Reset() override;
  UMC::Status PutData(const void* data, int32_t& length) override;

  virtual UMC::Status WriteTsPacket(const uint8_t* packet);
  virtual HRESULT PublishSegment();

  uint32_t NextSequence() const { return m_segment.m_sequence; }
  // The first failed write of a segment or the playlist since Init (the HRESULT of its system
  // error), else S_OK. After it nothing more is published: the segment it hit is cut.
  HRESULT Failure() const { return m_failure; }

 protected:
  // PAT and PMT handling shared by both writers; true when the packet was PSI (dropped).
  bool TakePsi(const uint8_t* packet, uint32_t pid, int32_t keyType, UMC::Status* status);
  // Commits the segment and lists it; the segment begins again on success.
  HRESULT CommitAndList(double seconds);
  // Publishes what is collected (Close and Reset).
  virtual void FlushHeld() {}
  void PublishRest();
  // Keeps the first failure.
  void Fail(HRESULT hr);

  SegmentWriterParams m_params;
  uint8_t m_partial[188] = {};
  int32_t m_partialLength = 0;
  CTsSegment m_segment;
  std::unique_ptr<CSegmentIndexWriter> m_pIndexWriter;
  int64_t m_segmentStart = 0;
  int64_t m_lastPts = 0;
  uint64_t m_segmentDuration = 0;
  uint32_t m_pmtPid = 0;
  uint32_t m_keyPid = 0;
  bool m_beginPending = true;
  bool m_firstPtsPending = true;
  bool m_initialized = false;
  bool m_anyListed = false;
  HRESULT m_failure = S_OK;
};

class CAvcSegmentWriter : public CSegmentWriter {
 public:
  UMC_DECLARE_IDENTITY(CAvcSegmentWriter, CSegmentWriter)

  CAvcSegmentWriter();
  ~CAvcSegmentWriter() override;

  UMC::Status Close() override;
  UMC::Status WriteTsPacket(const uint8_t* packet) override;
  HRESULT PublishSegment() override;

 private:
  struct GopRecord {
    std::vector<uint8_t*> packets;
    int64_t pts = 0;  // newest key-stream PES start while this record was the newest
  };
  void FlushHeld() override;
  // Writes the record's packets into the segment and returns its blocks to the pool.
  void WriteRecord(GopRecord& record);

  boost::pool<> m_packetPool;
  std::deque<GopRecord> m_gops;
  std::vector<uint8_t> m_staging;  // one file write per GOP
  bool m_startPending = true;      // the next PTS seen begins the first segment
};
