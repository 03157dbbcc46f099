/*
 * Looks up facts about the running process and host through POSIX and Linux calls, and settles the
 * folders the program writes to. Folder choices start from environment variables, where unset and
 * empty count the same, and end in fallbacks. CreatePrivateFile goes through PrivateDir on each
 * call, so owner and mode are checked again before a file is made.
 */
#include "compat/system.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace compat {

std::string GetModuleFileName() {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string GetModuleDirectory() {
  std::string p = GetModuleFileName();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string GetComputerName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

uint32_t GetCurrentThreadId() {
  thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    // Each prefix is created in turn: for /a/b the first is empty and skipped, then come /a and
    // /a/b.
    cur = path.substr(0, next);
    if (!cur.empty() && mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  struct stat st;
  // EEXIST also covers a plain file of that name, so only this check proves a folder is there.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static std::string EnvOr(const char* name) {
  const char* v = getenv(name);
  return (v && *v) ? std::string(v) : std::string();
}

std::string PrivateDir() {
  std::string dir = EnvOr("VXL_PRIVATE_DIR");
  if (dir.empty()) {
    std::string run = EnvOr("XDG_RUNTIME_DIR");
    dir = run.empty() ? "/tmp/vesk-" + std::to_string(getuid()) : run + "/vesk";
  }
  if (!MakeDirs(dir, 0700)) return std::string();
  // The folder must be ours and closed to others: a folder someone else prepared could
  // hold links that redirect what we write.
  struct stat st;
  // lstat describes a link itself, so a symbolic link put in the folder's place fails the type
  // check.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return std::string();
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return std::string();
  return dir;
}

int CreatePrivateFile(const std::string& name) {
  std::string dir = PrivateDir();
  if (dir.empty() || name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  // O_EXCL makes an existing name fail instead of reusing it; the caller closes the descriptor.
  return open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string DataDir() {
  std::string dir = EnvOr("VXL_DATA_DIR");
  if (dir.empty()) {
    std::string xdg = EnvOr("XDG_DATA_HOME");
    if (!xdg.empty()) {
      dir = xdg + "/vesk";
    } else {
      std::string home = EnvOr("HOME");
      dir = (home.empty() ? std::string("/tmp") : home) + "/.local/share/vesk";
    }
  }
  MakeDirs(dir, 0700);
  return dir;
}

}  // namespace compat
