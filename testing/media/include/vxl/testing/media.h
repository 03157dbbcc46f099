// Media made by ffmpeg for tests, cached in the build folder ("test-media" beside CMakeCache.txt)
// and shared by every test process: CTest runs each test in a process of its own, and starting
// ffmpeg a dozen times per test cost more than the tests themselves.
//
// The cache key is the ffmpeg arguments and the output's extension, so arguments must name only
// stable inputs (lavfi sources, or other cached files). Cached files are read-only by agreement:
// a test that changes a file works on a copy (CopyCachedMedia).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vxl::testing {

// The build folder's cache, or a folder under /tmp for a program run outside a build folder.
inline const std::string& MediaCacheDir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path at = fs::read_symlink("/proc/self/exe", ec).parent_path();
    fs::path found;
    for (; !ec && !at.empty() && at != at.root_path(); at = at.parent_path())
      if (fs::exists(at / "CMakeCache.txt", ec)) {
        found = at / "test-media";
        break;
      }
    if (found.empty()) found = fs::temp_directory_path() / ("vxl-test-media-" + std::to_string(::getuid()));
    fs::create_directories(found, ec);
    return found.string();
  }();
  return dir;
}

// The path of the file `ffmpeg -nostdin -v error -y ARGS out.EXT` makes, made on first use; empty
// when ffmpeg fails. Processes racing for one file make it once: the maker holds a lock and moves
// the finished file into place, so no reader sees half a file.
inline std::string CachedMedia(const std::string& args, const std::string& ext) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the key
  for (unsigned char c : args + "|" + ext) h = (h ^ c) * 1099511628211ull;
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(h));
  const std::string dir = MediaCacheDir();
  const std::string path = dir + "/" + key + ext;
  if (::access(path.c_str(), R_OK) == 0) return path;
  int lock = ::open((dir + "/" + key + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0) return std::string();
  ::flock(lock, LOCK_EX);
  std::string result = path;
  if (::access(path.c_str(), R_OK) != 0) {
    const std::string part = dir + "/" + key + ".part" + std::to_string(::getpid()) + ext;
    const std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + part + "' </dev/null";
    if (std::system(cmd.c_str()) != 0 || std::rename(part.c_str(), path.c_str()) != 0) {
      std::remove(part.c_str());
      result.clear();
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return result;
}

// Makes `dest` as `ffmpeg ... ARGS dest` would, from the cache; false when ffmpeg fails.
inline bool CopyCachedMedia(const std::string& args, const std::string& dest) {
  const std::string src = CachedMedia(args, std::filesystem::path(dest).extension().string());
  std::error_code ec;
  return !src.empty() && std::filesystem::copy_file(src, dest, std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace vxl::testing
