// Path facts: the status query is made once per object and nothing is cached between objects.
#include "pindrel/PathFacts.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace pindrel {

namespace {

// Splits a path into name and extension, queries its status, and formats times and durations as
// text. The PathFacts constructor does all the work; the accessors only hand out stored results,
// and only when name, extension and status were all obtained.
std::string TimeText(time_t t) {
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return {};
  char buf[32];
  return strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) ? std::string(buf) : std::string();
}

}  // namespace

PathFacts::PathFacts(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  if (sep != std::string::npos) {
    hasName_ = true;
    name_ = path.substr(sep + 1);
  }
  // The last non-empty run between dots of the whole path; the whole path when it has no dot.
  size_t end = path.size();
  // Walks back from the end past empty runs: "/v/a.mp4." skips the final dot and yields "mp4".
  // Folders count too, so "/a.b/c" yields "b/c".
  while (true) {
    const size_t dot = path.rfind('.', end == 0 ? std::string::npos : end - 1);
    if (end == 0) break;
    const size_t begin = dot == std::string::npos ? 0 : dot + 1;
    if (end > begin) {
      ext_ = path.substr(begin, end - begin);
      hasExt_ = true;
      break;
    }
    if (dot == std::string::npos || dot == 0) break;
    end = dot;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    stat_ = true;
    size_ = static_cast<int64_t>(st.st_size);
    modified_ = TimeText(st.st_mtime);
  }
}

// One missing part withholds every fact, so a path without a separator has no size either.
bool PathFacts::Complete() const { return hasName_ && hasExt_ && stat_; }

std::optional<std::string> PathFacts::NonEmpty(const std::string& s, bool ok) {
  if (!ok || s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> PathFacts::FileName() const { return NonEmpty(name_, Complete()); }
std::optional<std::string> PathFacts::Extension() const { return NonEmpty(ext_, Complete()); }

std::optional<std::string> PathFacts::BaseName() const {
  if (!Complete()) return std::nullopt;
  std::string base = name_;
  const std::string cut = "." + ext_;
  // Removes each occurrence, not just the last: "a.mp4.mp4" becomes "a". The dot in cut means
  // every pass shortens base, so the loop ends.
  for (size_t at; (at = base.find(cut)) != std::string::npos;) base.erase(at, cut.size());
  return NonEmpty(base, true);
}

std::optional<int64_t> PathFacts::Size() const {
  if (!Complete()) return std::nullopt;
  return size_;
}

std::optional<std::string> PathFacts::SizeText() const { return NonEmpty(std::to_string(size_), Complete()); }
std::optional<std::string> PathFacts::ModifiedTimeText() const { return NonEmpty(modified_, Complete()); }

std::string DurationText(double d) {
  // Written this way round, the test also catches NaN.
  if (!(d > 0)) return "00:00:00";
  const long long hours = static_cast<long long>(d / 3600);
  const long long s = static_cast<long long>(d);
  const long long minutes = (s % 3600) / 60, seconds = s % 60;
  char buf[64];
  // 3725.9 gives 01:02:05. The tens of hours may exceed one digit, so 100 hours prints as
  // 100:00:00.
  std::snprintf(buf, sizeof buf, "%lld%lld:%lld%lld:%lld%lld", hours / 10, hours % 10, minutes / 10, minutes % 10,
                seconds / 10, seconds % 10);
  return buf;
}

}  // namespace pindrel
