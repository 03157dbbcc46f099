// Segment sinks: they collect the TS packets of one segment behind the stream's first PAT and PMT
// and deliver the finished segment, as a file moved to a numbered name (CTsSegment) or as one
// segment message on a TCP connection (CSocketTsSegment).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/pool/pool.hpp>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "com/types.h"

// HRESULT of an errno value, as the system's failures are reported (0x8007xxxx).
HRESULT HresultFromErrno(int error);

// The on-demand writer's chunker: the packets of one GOP, oldest first, and its length.
class IChunk {
 public:
  virtual ~IChunk() = default;
  virtual void SetKeyPid(uint32_t pid) = 0;
  virtual bool AddPacket(const uint8_t* packet) = 0;
  virtual int64_t GetFirstPts() = 0;
  virtual int64_t GetDuration() = 0;  // 90 kHz
  virtual const uint8_t* Front() = 0;
  virtual void PopFront() = 0;
  virtual int32_t GetCount() = 0;
  virtual void Clear() = 0;
};

class CBaseTsSegment {
 public:
  virtual ~CBaseTsSegment() = default;
  virtual bool WritePackets(const uint8_t* packets, size_t count) = 0;
  virtual int32_t Reset() = 0;     // non-negative on success
  virtual uint64_t GetSize() = 0;  // bytes of packets held behind the PAT and PMT
  virtual HRESULT Publish() = 0;

  // Filled by the writers from the stream's first PAT and PMT.
  uint32_t m_sequence = 0;
  uint8_t m_pat[188] = {};
  uint8_t m_pmt[188] = {};
  bool m_patStored = false;
  bool m_pmtStored = false;
  int64_t m_duration = 0;  // 90 kHz, media collected in the current segment
};

// A segment written to a temporary file in the output folder and renamed to "NNNNNN.ts" there,
// so a reader of the folder never sees half a segment.
class CTsSegment : public CBaseTsSegment {
 public:
  CTsSegment() = default;
  ~CTsSegment() override;
  CTsSegment(const CTsSegment&) = delete;
  CTsSegment& operator=(const CTsSegment&) = delete;

  // Output folder (a trailing '/' is added) and the temporary file inside it, created once
  // empty. Raises qvt::CExceptInfo, with the temporary path in its description, when it cannot.
  void SetFolder(const std::u16string& folder);
  const std::u16string& Folder() const { return m_folder; }

  bool WritePackets(const uint8_t* packets, size_t count) override;
  // A fresh temporary file holding the PAT and PMT: 1, or the failing step's HRESULT.
  int32_t Reset() override;
  uint64_t GetSize() override;
  // Commits under the segment's number.
  HRESULT Publish() override;
  virtual HRESULT MoveTo(const std::u16string& path);
  // Closes the file and moves it to the folder as "%06u.ts" of the sequence number, which
  // advances (999999 -> 0) only when the move succeeded. 0 with the final path, or the HRESULT.
  HRESULT Commit(std::u16string* path);
  // Why the last WritePackets failed (its errno as an HRESULT), S_OK before any failure.
  HRESULT WriteError() const { return m_writeError != 0 ? HresultFromErrno(m_writeError) : S_OK; }

 private:
  HRESULT CloseFile();  // writes what is pending first
  bool FlushPending();
  HRESULT MoveTemp(const std::string& target);

  std::string m_tempPath;  // UTF-8, inside m_folder
  int m_file = -1;
  uint64_t m_fileSize = 0;         // what is written and pending
  std::vector<uint8_t> m_pending;  // packets not yet written
  std::u16string m_folder;
  int m_writeError = 0;  // errno of the last failed write of packets
};

class CSocketTsSegment : public CBaseTsSegment {
 public:
  // Connects to (host, port), host being a numeric IPv4 or IPv6 address or empty for
  // 127.0.0.1. Raises boost::system::system_error when the address does not parse or the
  // connection fails.
  CSocketTsSegment(const std::string& host, uint16_t port);
  ~CSocketTsSegment() override;
  CSocketTsSegment(const CSocketTsSegment&) = delete;
  CSocketTsSegment& operator=(const CSocketTsSegment&) = delete;

  bool WritePackets(const uint8_t* packets, size_t count) override;
  int32_t Reset() override;
  uint64_t GetSize() override;
  // Sends one segment message: length, duration, PAT, PMT, packets (little-endian integers).
  // 0, also when there is nothing to send; E_UNEXPECTED on a socket error, packets kept.
  HRESULT Publish() override;

 private:
  void Clear();

  boost::asio::io_context m_io;
  boost::asio::ip::tcp::socket m_socket;
  boost::asio::ip::tcp::endpoint m_endpoint;
  boost::pool<> m_pool;
  std::vector<uint8_t*> m_blocks;  // the packets in arrival order
};

// Moves the packets of a chunk into a segment one by one and adds its duration. False when the
// segment refuses a packet: the rest stays in the chunk and the duration is not added.
bool AppendChunk(CBaseTsSegment& segment, IChunk& chunk);

// Writes `size` bytes into `temp` and renames it to `path`, so a reader sees the old file or the
// whole new one. 0, or the errno of the failing step (the temporary file is then removed).
int ReplaceFile(const std::string& temp, const std::string& path, const uint8_t* data, size_t size);

// Sends one segment message: little-endian length of the rest (380 + 188 n) and duration in
// seconds, the PAT, the PMT and the n packets, in two gathered writes that complete or raise
// boost::system::system_error. Returns the bytes sent.
size_t SendSegmentMessage(boost::asio::ip::tcp::socket& socket, uint32_t seconds, const uint8_t* pat,
                          const uint8_t* pmt, const std::vector<uint8_t*>& packets);
