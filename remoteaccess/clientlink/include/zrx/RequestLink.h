// The request machinery that both request links share: the client library's link to the local
// proxy service and the proxy service's session with a presence server. One socket, read only by
// the receive thread; requests numbered from 1001 and paired with their answers; the send,
// request and receive marks that the isolation check reads; the status and the one before it.
// Each link keeps its own status numbers and log-in, closes its socket itself (the two builds of
// the socket close differently) and decides what a notification or a lost link means.
// Category is the link's message category: answers of any other are refused.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "zrx/Log.h"
#include "zrx/Messages.h"
#include "zrx/PendingAnswers.h"
#include "zrx/ProxyListener.h"
#include "zrx/Records.h"
#include "zrx/Socket.h"
#include "zrx/Text.h"

template <uint16_t Category>
class ZRX_Request_Link {
 public:
  using Answer = std::unique_ptr<ZRX_Message>;
  // Wall-clock seconds of the send, request and receive marks; tests replace it.
  using Clock = std::function<int64_t()>;
  static constexpr int WAIT_MS = 10000;
  static constexpr int ISOLATED_SECONDS = 30;

  ZRX_Request_Link(const ZRX_Request_Link&) = delete;
  ZRX_Request_Link& operator=(const ZRX_Request_Link&) = delete;

  int32_t status() const {
    std::lock_guard<std::mutex> g(status_lock_);
    return status_;
  }

  // The counter skips 0xFFFFFFFF and goes on at 1001: numbers below 1001 never come again.
  uint32_t nextSeq() {
    std::lock_guard<std::mutex> g(seq_lock_);
    ++seq_;
    if (seq_ == 0xFFFFFFFFu) seq_ = 1000;
    return seq_;
  }

 protected:
  // connected and logged_in are the link's own status numbers for those states; notify_answer is
  // the one answer id that the peer sends unasked and that goes to the notifications.
  ZRX_Request_Link(Clock clock, int32_t idle, int32_t connected, int32_t logged_in, uint16_t notify_answer)
      : clock_(std::move(clock)),
        status_(idle),
        previous_status_(idle),
        connected_(connected),
        logged_in_(logged_in),
        notify_answer_(notify_answer) {}
  // The link that derives stops the receive thread in its own destructor: the thread calls back
  // into it.
  virtual ~ZRX_Request_Link() = default;

  // Shuts the link's socket (a link of its own closes differently); called on a failed send,
  // a failed read and the isolation time-out.
  virtual void closeSocket() = 0;
  // Runs on the receive thread before each read.
  virtual void beforeRead() {}
  // A notification or unasked request, on the receive thread.
  virtual void deliverNotify(Answer& message) = 0;
  // The receive thread ends on a failed read, or on the isolation time-out (isolated).
  virtual void linkLost(bool isolated) = 0;

  // Stores a new status and returns the old one; the previous status changes only with it.
  int32_t setStatus(int32_t value) {
    std::lock_guard<std::mutex> g(status_lock_);
    int32_t old = status_;
    if (value == status_) return old;
    previous_status_ = status_;
    status_ = value;
    return old;
  }

  int32_t previousStatus() const {
    std::lock_guard<std::mutex> g(status_lock_);
    return previous_status_;
  }

  // Open unless the pending-bytes query fails twice in a row.
  bool socketOpen() { return socket_.connected() && (socket_.pending() >= 0 || socket_.pending() >= 0); }

  // True for any thread but the receive thread while that one runs: only it may release the
  // socket then, the others only shut the connection down, which ends its read.
  bool readerElsewhere() const { return running_ && std::this_thread::get_id() != recv_thread_id_.load(); }
  void shutdownSocket() {
    if (socket_.connected()) ::shutdown(socket_.handle(), SHUT_RDWR);
  }

  // The sent count, or -12 when not connected or the send failed (which closes the socket).
  int sendMessage(ZRX_Message& message) {
    if (status() < connected_) return -12;
    int rc;
    {
      std::lock_guard<std::mutex> g(send_lock_);
      rc = writer_.write_to_socket(message, &socket_, 1000);
    }
    if (rc > 0) {
      linkLog().debug("PR PROXY - Send Message SUCCESS : MsgID( 0x%02x ), MsgType( 0x%02x ), Return( %d )",
                      message.msg_id(), message.kind(), rc);
      last_send_ = clock_();
      return rc;
    }
    linkLog().error("PR PROXY - Send Message FAIL.. Close Socket : MsgID( 0x%02x ), MsgType( 0x%02x ), Return( %d )",
                    message.msg_id(), message.kind(), rc);
    closeSocket();
    return -12;
  }

  // A log-in needs at least the status `least`, and its record must name a peer id, a dotted
  // local address and a listening port. 0, or too_early / -1 after the line that says why.
  int loginAllowed(const ZRX_Peer_Info& peer, int32_t least, int too_early) {
    int32_t st = status();
    if (st < least) {
      linkLog().error("PR PROXY - Proxy Status is Not Connected : Status( %d )", st);
      return too_early;
    }
    if (peer.peer_id.size() != 36) {
      linkLog().error("PR PROXY - Parameter Peer ID is not PR ID : PeerID Len( %d )",
                      static_cast<int>(peer.peer_id.size()));
      return -1;
    }
    if (!isValidIPv4(zrx_to_ansi(peer.local_ip).c_str())) {
      linkLog().error("PR PROXY - Parameter Local IP is not IP Address : LocalIP Len( %d )",
                      static_cast<int>(peer.local_ip.size()));
      return -1;
    }
    if (peer.service_port == 0) {
      linkLog().error("PR PROXY - Parameter Listen Port is Zero");
      return -1;
    }
    return 0;
  }

  bool loggedIn(const char* op, bool single_colon) {
    int32_t st = status();
    if (st >= logged_in_) return true;
    linkLog().error("PR PROXY%s%s() - Proxy Status is Not Logined : Status( %d )", single_colon ? ":" : "::", op, st);
    return false;
  }

  int registerRequest(uint32_t seq) {
    pending_.add(seq);
    last_request_ = clock_();
    return 0;
  }
  void cancelRequest(uint32_t seq) { pending_.cancel(seq); }
  int waitResponse(uint32_t seq, Answer& out) { return pending_.wait(seq, WAIT_MS, out); }
  bool matchResponse(uint32_t seq, Answer& answer) { return pending_.file(seq, answer); }
  void clearMsgMap() { pending_.abandon(); }

  // Register, send, wait: the common body of every waiting request. 0 with the answer, -4 when
  // none came, send_failure when the send failed.
  int request(const char* op, ZRX_Message& message, uint32_t seq, Answer& out, int send_failure = -1) {
    if (registerRequest(seq) != 0) {
      linkLog().error("PR PROXY::%s() - Message Map Bind FAIL : MsgID( 0x%02x ), Seq( %d )", op, message.msg_id(),
                      static_cast<int>(seq));
      return -1;
    }
    if (sendOnly(op, message, seq) != 0) {
      cancelRequest(seq);
      return send_failure;
    }
    return waitResponse(seq, out);
  }

  // Sends a frame that is not waited for here: 0, or -1 after the operation's line, which names
  // the sequence number of a numbered frame.
  int sendOnly(const char* op, ZRX_Message& message, uint32_t seq) {
    if (sendMessage(message) > 0) return 0;
    linkLog().error("PR PROXY::%s() - fail to send req msg, MsgID( 0x%02x ), Seq( %d )", op, message.msg_id(),
                    static_cast<int>(seq));
    return -1;
  }
  int sendOnly(const char* op, ZRX_Message& message) {
    if (sendMessage(message) > 0) return 0;
    linkLog().error("PR PROXY::%s() - fail to send req msg, MsgID( 0x%02x )", op, message.msg_id());
    return -1;
  }

  // What readUntil gives for a frame that was read but made no message.
  static constexpr int EMPTY_FRAME = 1;
  // Reads frames, before the receive thread runs, until wanted(message) takes one or budget_ms
  // have passed (each read still waits 1 ms); 0 with it in out. Otherwise the failed read's code
  // (a link closed by the peer as -12), or EMPTY_FRAME. skipped() hears of each frame passed over.
  template <class Wanted, class Skipped>
  int readUntil(int budget_ms, Wanted wanted, Skipped skipped, Answer& out) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    for (;;) {
      int left = static_cast<int>(budget_ms - duration_cast<milliseconds>(steady_clock::now() - start).count());
      if (left < 1) left = 1;
      Answer message;
      int rc = reader_.recv_frame(&socket_, message, left);
      if (rc < 1) return rc == 0 ? -12 : rc;
      if (!message) return EMPTY_FRAME;
      if (wanted(*message)) {
        out = std::move(message);
        return 0;
      }
      skipped();
    }
  }

  // 0, or -5 when the thread cannot be made.
  int startRecvThread() {
    if (thread_.joinable()) thread_.join();  // a thread that ended on its own
    running_ = true;
    try {
      thread_ = std::thread(&ZRX_Request_Link::recvThreadProc, this);
    } catch (const std::system_error&) {
      running_ = false;
      return -5;
    }
    return 0;
  }

  // The thread notices within one read time-out (1 s).
  void stopRecvThread() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // Sequence counter back at 1000, no receive thread, the three marks at mark.
  void resetRequests(int64_t mark) {
    {
      std::lock_guard<std::mutex> g(seq_lock_);
      seq_ = 1000;
    }
    running_ = false;
    alive_ = false;
    last_send_ = mark;
    last_request_ = mark;
    last_receive_ = mark;
  }

  // Tests set the counter to reach the wrap.
  void setSeq(uint32_t value) {
    std::lock_guard<std::mutex> g(seq_lock_);
    seq_ = value;
  }

  // A request has waited more than ISOLATED_SECONDS with nothing read since it was made.
  bool isolated() {
    int64_t now = clock_();
    int64_t req = last_request_.load();
    return req - last_receive_.load() >= 1 && now - req > ISOLATED_SECONDS && status() >= connected_ && socketOpen();
  }

  Clock clock_;
  ZRX_Socket socket_;
  ZRX_Archive_Msg reader_;
  ZRX_Archive_Msg writer_;
  std::mutex send_lock_;  // one frame at a time on the socket
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> alive_{false};
  std::atomic<std::thread::id> recv_thread_id_{};
  ZRX_Pending_Answers pending_;
  std::atomic<int64_t> last_send_{0};
  std::atomic<int64_t> last_request_{0};
  std::atomic<int64_t> last_receive_{0};

 private:
  static ZRX_Log& linkLog() { return ZRX_Log::instance(); }

  void recvThreadProc() {
    recv_thread_id_ = std::this_thread::get_id();
    linkLog().debug("PR PROXY - PR Proxy Message Recv Thread Start..");
    alive_ = true;
    while (running_ && stepRecv()) {
    }
    // Nothing reads answers any more: requests still waiting fail now, not at their deadline.
    pending_.abandon();
    alive_ = false;
    linkLog().debug("PR PROXY - PR Proxy Message Recv Thread Stop..");
  }

  // One turn of the receive loop; false ends the thread.
  bool stepRecv() {
    beforeRead();
    Answer message;
    int rc = reader_.recv_frame(&socket_, message, 1000);
    if (rc != -4) {
      if (rc < 1) {
        closeSocket();
        message.reset();
        linkLost(false);
        return false;
      }
      last_receive_ = clock_();
      if (message && message->category() == Category) {
        uint16_t kind = message->kind();
        uint16_t id = message->msg_id();
        if (kind == ZRX_KIND_RES) {
          uint32_t seq = static_cast<ZRX_Res_Head<Category>&>(*message).seq;
          linkLog().debug("PR PROXY - Recv Message(RES) : MsgID( 0x%02x ), Seq( %d )", id, static_cast<int>(seq));
          if (matchResponse(seq, message)) {
            linkLog().debug("PR PROXY - Message Find SUCCESS : MsgID( 0x%02x ), Seq( %d )", id, static_cast<int>(seq));
            return running_;
          }
          linkLog().debug("PR PROXY - Message Find FAIL : MsgID( 0x%02x ), Seq( %d )", id, static_cast<int>(seq));
        } else if (kind == ZRX_KIND_REQ || kind == ZRX_KIND_NTY || id == notify_answer_) {
          linkLog().debug("PR PROXY - Recv Message(NTY) : MsgID( 0x%02x )", id);
          deliverNotify(message);
        }
      } else {
        linkLog().error("PR PROXY - Wrong Message Arrived : Category is Not PR");
      }
      message.reset();
    }
    if (isolated()) {
      linkLog().error("PR PROXY - Isolated Time Out. no res msg for %d sec", ISOLATED_SECONDS);
      closeSocket();
      linkLost(true);
      return false;
    }
    if (!running_) {
      linkLog().debug("PR PROXY - Stop Recv Thread.. Terminate PROXY");
      return false;
    }
    return true;
  }

  uint32_t seq_ = 1000;
  std::mutex seq_lock_;
  mutable std::mutex status_lock_;
  int32_t status_;
  int32_t previous_status_;
  const int32_t connected_;
  const int32_t logged_in_;
  const uint16_t notify_answer_;
};
