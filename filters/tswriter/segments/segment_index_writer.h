// Playlists of the live segment writer: an HLS media playlist with a sliding window (RFC 8216),
// rewritten into a temporary file beside it and renamed over it after every segment; or an
// entry list appended per segment and sent line by line to a TCP receiver.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <string>

#include "com/types.h"

class CSegmentIndexWriter {
 public:
  // A window below 3 is raised to 3 (RFC 8216 6.2.2 wants three target durations listed);
  // `targetDuration` must bound every rounded segment length. Creates the temporary file in the
  // playlist's folder; raises qvt::CExceptInfo, with its path in the description, when it cannot.
  CSegmentIndexWriter(const std::u16string& path, uint32_t maxItemCount, uint32_t targetDuration);
  virtual ~CSegmentIndexWriter();
  CSegmentIndexWriter(const CSegmentIndexWriter&) = delete;
  CSegmentIndexWriter& operator=(const CSegmentIndexWriter&) = delete;

  // Lists a published segment (its final path and length) and rewrites the playlist. The
  // window slides only when the playlist was written; a failure is returned and the entry kept.
  virtual HRESULT AddEntry(const std::u16string& path, double seconds);
  // The stream ends: "#EXT-X-ENDLIST" closes the playlist (nothing when nothing was listed).
  // The failure of the playlist's write, else S_OK.
  virtual HRESULT EndList();
  // The next entry follows a break in the stream (a seek): it gets "#EXT-X-DISCONTINUITY".
  virtual void AddDiscontinuity() { m_discontinuityPending = true; }

  uint32_t MediaSequence() const { return m_mediaSequence; }

 protected:
  // Only the entry-list writer: it keeps no playlist of its own.
  struct NoPlaylist {};
  CSegmentIndexWriter(const std::u16string& path, NoPlaylist);

  std::u16string m_path;

 private:
  struct Entry {
    std::string uri;  // relative to the playlist
    double seconds;
    bool discontinuity;
  };
  HRESULT WriteIndex(bool ended);

  std::string m_pathUtf8;
  std::string m_folderUtf8;  // with its trailing '/'
  std::string m_tempPath;
  std::deque<Entry> m_entries;
  uint32_t m_maxItemCount = 0;
  uint32_t m_targetDuration = 0;
  uint32_t m_mediaSequence = 0;
  uint32_t m_discontinuitySequence = 0;
  bool m_discontinuityPending = false;
};

// The entry list: "#EXTINF:n," and the path per segment, appended to the file at the playlist
// path, and "n CR LF path CR LF CR LF" to the receiver when a port is given.
class CPcOrbeluneSegmentIndexWriter : public CSegmentIndexWriter {
 public:
  // `host` is a numeric IPv4 or IPv6 address (127.0.0.1 when empty); a host that does not
  // parse raises boost::system::system_error. A receiver that cannot be reached leaves the
  // connection failed, and later entries reach only the file.
  CPcOrbeluneSegmentIndexWriter(const std::u16string& path, const std::string& host, uint16_t port);
  ~CPcOrbeluneSegmentIndexWriter() override;

  // The failure of the list file's write (its errno as an HRESULT), else S_OK; a receiver that
  // went away only loses its later entries.
  HRESULT AddEntry(const std::u16string& path, double seconds) override;
  HRESULT EndList() override { return S_OK; }
  void AddDiscontinuity() override {}

 private:
  std::ofstream m_entryFile;
  boost::asio::io_context m_io;
  std::unique_ptr<boost::asio::ip::tcp::socket> m_receiver;
  bool m_receiverFailed = false;
  int m_fileError = 0;  // errno of the list file's failed open or write
};
