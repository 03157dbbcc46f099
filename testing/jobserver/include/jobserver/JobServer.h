// A scripted stand-in for the outside job server of the transcoder, speaking "ZPF/1.0" on
// 127.0.0.1, and a client for the transcoder's seek listener. Tests run a whole job against
// it and check the exact requests it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxl::testing {

struct ZpfRequest {
  std::string verb;  // JOBQUERY, JOBSTATUS, JOBREPORT, TRXBYE, or "" when it did not read
  std::string raw;   // every byte received on the connection
  std::string body;  // the bytes after the empty line, ContentLength of them
};

class JobServer {
 public:
  enum class QueryReply {
    kProfile,       // "ZPF/1.0 200 OK", the length line and the profile
    kRefuse,        // "ZPF/1.0 <refuse_code> Refused"
    kJunk,          // a line that is not a status line, then close
    kCloseMidBody,  // the length line and half of the profile, then close
    kStallMidBody,  // the length line and half of the profile, then nothing until the client gives up
    kSilent,        // nothing; the connection is held until the client gives up
    kHugeLength,    // a length far beyond any profile, then close
    kFlood,         // 32 MB without a single blank, then nothing until the client gives up
  };
  struct Script {
    QueryReply query = QueryReply::kProfile;
    std::string profile;
    int refuse_code = 404;
    int silent_status_from = 0;  // JOBSTATUS number (from 1) from which on no reply is sent; 0: never
    bool answer_reports = true;
  };

  // Listens on 127.0.0.1 at a free port and serves connections one after the other.
  explicit JobServer(Script script);
  ~JobServer();
  JobServer(const JobServer&) = delete;
  JobServer& operator=(const JobServer&) = delete;

  uint16_t Port() const { return m_port; }
  std::vector<ZpfRequest> Requests() const;
  std::vector<std::string> Verbs() const;
  // Waits until `count` requests of this verb have arrived; false when `limit` passes first.
  bool WaitFor(const std::string& verb, size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) const;

 private:
  void Serve();
  void Handle(int fd);

  Script m_script;
  int m_listen = -1;
  int m_wake = -1;
  uint16_t m_port = 0;
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<ZpfRequest> m_requests;
  int m_status_count = 0;
  std::thread m_thread;
};

// The TRXSEEK request for a position and, when not negative, an output port.
std::string BuildSeekRequest(int64_t position_ms, int output_port = -1);

// Sends `request` to 127.0.0.1:port and returns everything received until the peer closes
// (or `limit` passes). Empty when the connection could not be made.
std::string SendToSeekListener(uint16_t port, const std::string& request,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

}  // namespace vxl::testing
