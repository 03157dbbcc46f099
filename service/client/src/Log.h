#pragma once
// The library's diagnostics. A library owns no standard stream of its application: its lines go
// to "Quenwick.log" in the data folder it shares with the host (vxlipc::settingsFolder), one
// line per call; when that folder cannot be had they are dropped.
namespace quenwick {

constexpr const char* kLogFileName = "Quenwick.log";

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quenwick
