// Keeps the machine from sleeping while any transfer runs: a systemd-logind "sleep" inhibitor
// held from the first running transfer to the end of the last. Where no logind answers on the
// system bus this does nothing. The D-Bus calls run on a thread of their own, so the streaming
// thread never waits for the bus.
#pragma once

namespace dmstransfer {

void SleepInhibitorStart();
void SleepInhibitorStop();  // releases a held lock
void SleepInhibitorAcquire();
void SleepInhibitorRelease();
// Running transfers counted now (tests).
int SleepInhibitorUsers();

}  // namespace dmstransfer
