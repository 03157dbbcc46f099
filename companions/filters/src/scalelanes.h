// The video decoder's resize and colour conversion on a few threads. Each lane scales whole
// pictures with its own single-threaded libswscale context, so a picture is the same bytes as
// one thread makes; pictures come back in the order they went in. On the decoding thread, a
// 1080p -> 720p bicubic pass was most of that thread's work once decoding had its own threads.
// (libswscale's own slice threads were not used: at some output widths their pictures differed
// from one thread's, and from run to run.)
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

class CScaleLanes {
 public:
  struct Target {
    uint8_t* planes[4];
    int strides[4];  // a negative stride runs the rows bottom-up
    int width, height;
    AVPixelFormat format;
  };
  // A picture handed back: the tag it was given with, and whether it was scaled.
  struct Finished {
    void* tag = nullptr;
    bool ok = false;
  };

  explicit CScaleLanes(int lanes);
  ~CScaleLanes();  // waits for the pictures in flight; their tags are dropped
  CScaleLanes(const CScaleLanes&) = delete;
  CScaleLanes& operator=(const CScaleLanes&) = delete;

  // Starts scaling `frame` (a reference is taken, the frame is not copied) into `target`. When
  // every lane is busy, the oldest picture is waited for first and handed back in `*finished`
  // (tag null when none). False, with nothing started, when no reference can be taken.
  bool Submit(const AVFrame* frame, const Target& target, void* tag, Finished* finished);
  // Waits for the oldest picture in flight and hands it back; false when none is in flight.
  bool Next(Finished* finished);
  size_t InFlight() const { return m_submitted - m_returned; }

 private:
  enum class State { Idle, Busy, Done };
  struct Lane {
    State state = State::Idle;
    AVFrame* frame = nullptr;
    Target target{};
    void* tag = nullptr;
    bool ok = false;
    SwsContext* sws = nullptr;  // the lane's thread's alone
  };

  void Start();
  void Run(Lane* lane);
  // Waits for `lane`'s picture and takes it out; under m_mutex.
  void Take(Lane& lane, std::unique_lock<std::mutex>& lock, Finished* finished);

  std::vector<Lane> m_lanes;
  std::vector<std::thread> m_threads;
  std::mutex m_mutex;  // the lanes' state, frame, target, tag and ok; m_stop
  std::condition_variable m_work, m_done;
  bool m_stop = false;
  // The submitting thread's alone: lanes are used in turn, so the oldest picture in flight is in
  // lane m_returned % lanes and the next one goes to lane m_submitted % lanes.
  size_t m_submitted = 0, m_returned = 0;
};
