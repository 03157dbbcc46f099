// The data writers behind the on-demand segmenter's muxer: they collect the packets of the
// current segment behind the stream's first PAT and PMT and, when the segmenter says so, deliver
// it as one file (CFileSegmentWriter) or as one segment message on a TCP connection
// (CSocketSegmentWriter). WaitFirstSend lets a caller wait for the next published segment.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/pool/pool.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "com/types.h"
#include "packet_assembler.h"
#include "tswriter/umc.h"

// What the socket front end reads from its owner for the message's duration field: the length
// of the segment being published, in seconds.
class ISegmentLengthSource {
 public:
  virtual double CurrentSegmentSeconds() const = 0;

 protected:
  ~ISegmentLengthSource() = default;
};

class SocketSegmentWriterParams : public UMC::DataWriterParams {
 public:
  UMC_DECLARE_IDENTITY(SocketSegmentWriterParams, DataWriterParams)
  const ISegmentLengthSource* owner = nullptr;  // not owned
  std::string host;                             // numeric IPv4 or IPv6; empty: 127.0.0.1
  uint16_t port = 0;
};

class FileSegmentWriterParams : public UMC::DataWriterParams {
 public:
  UMC_DECLARE_IDENTITY(FileSegmentWriterParams, DataWriterParams)
  std::u16string directory;
};

class CBaseSegmentWriter : public UMC::DataWriter {
 public:
  UMC_DECLARE_IDENTITY(CBaseSegmentWriter, DataWriter)

  CBaseSegmentWriter();
  ~CBaseSegmentWriter() override;
  CBaseSegmentWriter(const CBaseSegmentWriter&) = delete;
  CBaseSegmentWriter& operator=(const CBaseSegmentWriter&) = delete;

  // Starts again: the next PAT and PMT are captured anew, collected packets are dropped.
  UMC::Status Reset() override;
  // The same, but a file front end keeps its numbering: after a seek's flush the next segment
  // does not overwrite the first file.
  UMC::Status RestartCapture() { return CBaseSegmentWriter::Reset(); }
  // Whole packets or fragments of one; a write of several whole packets keeps each. -896 when
  // the pool has no block.
  UMC::Status PutData(const void* data, int32_t& length) override;
  virtual UMC::Status PublishSegment() = 0;
  // Why the last PublishSegment failed (the HRESULT of its system error), or S_OK.
  virtual HRESULT PublishError() const { return S_OK; }

  // S_OK when a segment is published (also one published since the last wait) or the writer
  // goes away within the time-out; E_FAIL after it.
  HRESULT WaitFirstSend(uint32_t milliseconds);

  size_t CollectedPackets() const { return m_blocks.size(); }
  bool HasPsi() const { return m_patStored && m_pmtStored; }

 protected:
  // Returns every collected block to the pool and tells waiters a segment went out.
  void SegmentPublished();
  void DropPackets();

  uint8_t m_psi[376] = {};  // the first PAT, then the first PMT
  std::vector<uint8_t*> m_blocks;

 private:
  UMC::Status TakePacket(const uint8_t* packet);

  boost::pool<> m_packetPool;
  CPacketAssembler m_assembler;
  bool m_patStored = false;
  bool m_pmtStored = false;
  uint32_t m_pmtPid = 0;
  // The publish signal and the stop flag; the waiter does not hold a lock the destructor needs
  // for longer than a check.
  std::mutex m_eventLock;
  std::condition_variable m_eventChanged;
  bool m_published = false;  // auto-reset: a wait consumes it
  bool m_stopped = false;
  int m_waiters = 0;  // threads inside WaitFirstSend; the destructor waits for none
};

class CSocketSegmentWriter : public CBaseSegmentWriter {
 public:
  UMC_DECLARE_IDENTITY(CSocketSegmentWriter, CBaseSegmentWriter)

  CSocketSegmentWriter();
  ~CSocketSegmentWriter() override;

  // -876 for other params or a missing owner; raises boost::system::system_error when the host
  // does not parse or the connection fails.
  UMC::Status Init(UMC::DataWriterParams* params) override;
  UMC::Status Close() override;
  // One segment message (the layout of the socket sink) with the owner's segment length. 0 and
  // nothing sent without packets or PSI; -876 for a length out of range; -999 on a socket
  // error, the packets kept.
  UMC::Status PublishSegment() override;

 private:
  SocketSegmentWriterParams m_params;
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::socket m_socket;
  boost::asio::ip::tcp::endpoint m_endpoint;
};

class CFileSegmentWriter : public CBaseSegmentWriter {
 public:
  UMC_DECLARE_IDENTITY(CFileSegmentWriter, CBaseSegmentWriter)

  // -876 for other params or a folder that does not exist.
  UMC::Status Init(UMC::DataWriterParams* params) override;
  UMC::Status Close() override { return Reset(); }
  UMC::Status Reset() override;
  // "seg_NNNNNNNN.ts" in the folder with the PAT, the PMT and the packets; nothing for an empty
  // segment; -894 when the file cannot be written, the packets kept.
  UMC::Status PublishSegment() override;
  HRESULT PublishError() const override { return m_publishError; }

 private:
  FileSegmentWriterParams m_params;
  uint32_t m_fileNumber = 0;
  HRESULT m_publishError = S_OK;
};
