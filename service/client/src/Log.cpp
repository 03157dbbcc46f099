/*
 * Formats one message and appends it to the log file, opening and closing the file on each call
 * under a lock so that lines from several threads do not mix.
 */
#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "vxlipc/Settings.h"

namespace quenwick {

void logLine(const char* format, ...) {
  static std::mutex mu;
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text beyond 1023 characters is cut.
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  const auto folder = vxlipc::settingsFolder();
  if (!folder) return;
  std::lock_guard<std::mutex> lock(mu);
  if (std::FILE* f = std::fopen((*folder + "/" + kLogFileName).c_str(), "ae")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

}  // namespace quenwick
