// Events the ContentDirectory's SystemUpdateID whenever the library changes (scans, uploads,
// object updates), so players refresh, at most once per moderation period as the
// ContentDirectory service asks of this variable (0.5 Hz).
#pragma once

#include <chrono>

namespace dmsapp {

// When the next event may go out: the first change after a quiet period at once, later ones
// gathered into one event at the end of the period.
class EventModeration {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{2000};

  // The earliest time an event may be sent.
  Clock::time_point NextAllowed() const { return hasSent_ ? lastSent_ + kPeriod : Clock::time_point::min(); }
  bool MaySend(Clock::time_point now) const { return !hasSent_ || now >= lastSent_ + kPeriod; }
  void Sent(Clock::time_point now) {
    lastSent_ = now;
    hasSent_ = true;
  }

 private:
  Clock::time_point lastSent_{};
  bool hasSent_ = false;
};

// Starts the event thread for the started profile; the variable first takes the library's
// current value, so a new subscriber's initial event carries it.
void StartSystemUpdateEvents(int profileId);
// Ends the thread; returns once it can no longer send.
void StopSystemUpdateEvents();
// The library may have changed: check soon. Cheap and safe from any thread, also from inside a
// presenter notification.
void NoteLibraryChange();
// How many times NoteLibraryChange woke the thread, for the test that bounds them.
long LibraryChangeWakeUps();

}  // namespace dmsapp
