/*
 * Converts pictures on worker threads, one per lane, and hands them back in submission order.
 * Submit fills the next lane in turn and marks it Busy, Run scales the picture and marks it Done,
 * and Take returns the lane to Idle. The mutex covers these changes of state, while the scaling
 * itself runs outside it.
 */
#include "scalelanes.h"

#include <algorithm>

CScaleLanes::CScaleLanes(int lanes) : m_lanes(static_cast<size_t>(std::max(1, lanes))) {}

CScaleLanes::~CScaleLanes() {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_work.notify_all();
  for (auto& t : m_threads) t.join();
  for (auto& lane : m_lanes) {
    av_frame_free(&lane.frame);
    sws_freeContext(lane.sws);
  }
}

void CScaleLanes::Start() {
  for (auto& lane : m_lanes) m_threads.emplace_back(&CScaleLanes::Run, this, &lane);
}

void CScaleLanes::Run(Lane* lane) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    // A stop waits for the picture in hand: its target is a sample the caller still holds.
    m_work.wait(lock, [&] { return lane->state == State::Busy || m_stop; });
    if (lane->state != State::Busy) return;
    AVFrame* frame = lane->frame;
    const Target t = lane->target;
    // Scaling can run unlocked because Submit leaves a Busy lane alone: it waits in Take for Done
    // before touching the frame or target.
    lock.unlock();
    const auto in = static_cast<AVPixelFormat>(frame->format);
    // libswscale asserts on a format it does not know rather than refusing it.
    if (sws_isSupportedInput(in) && sws_isSupportedOutput(t.format))
      lane->sws = sws_getCachedContext(lane->sws, frame->width, frame->height, in, t.width, t.height, t.format,
                                       SWS_BICUBIC, nullptr, nullptr, nullptr);
    const bool ok =
        sws_isSupportedInput(in) && sws_isSupportedOutput(t.format) && lane->sws != nullptr &&
        sws_scale(lane->sws, frame->data, frame->linesize, 0, frame->height, t.planes, t.strides) == t.height;
    // The reference is dropped before Done is set, since av_frame_ref in the next Submit needs an
    // empty frame.
    av_frame_unref(frame);
    lock.lock();
    lane->ok = ok;
    lane->state = State::Done;
    m_done.notify_all();
  }
}

void CScaleLanes::Take(Lane& lane, std::unique_lock<std::mutex>& lock, Finished* finished) {
  m_done.wait(lock, [&] { return lane.state == State::Done; });
  finished->tag = lane.tag;
  finished->ok = lane.ok;
  lane.tag = nullptr;
  lane.state = State::Idle;
  ++m_returned;
}

bool CScaleLanes::Submit(const AVFrame* frame, const Target& target, void* tag, Finished* finished) {
  *finished = Finished{};
  if (m_threads.empty()) Start();
  Lane& lane = m_lanes[m_submitted % m_lanes.size()];
  std::unique_lock<std::mutex> lock(m_mutex);
  // With 3 lanes and m_submitted at 4, lane 1 comes up; if it is still occupied, it holds picture
  // 1, the oldest in flight. That picture is handed back through finished even if a later step
  // makes Submit return false.
  if (lane.state != State::Idle) Take(lane, lock, finished);
  if (!lane.frame && !(lane.frame = av_frame_alloc())) return false;
  if (av_frame_ref(lane.frame, frame) < 0) return false;
  lane.target = target;
  lane.tag = tag;
  lane.state = State::Busy;
  ++m_submitted;
  m_work.notify_all();
  return true;
}

bool CScaleLanes::Next(Finished* finished) {
  *finished = Finished{};
  if (m_returned == m_submitted) return false;
  std::unique_lock<std::mutex> lock(m_mutex);
  Take(m_lanes[m_returned % m_lanes.size()], lock, finished);
  return true;
}
