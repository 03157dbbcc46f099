// What every indexing and ContentDirectory benchmark shares about its library and its run:
//   - the library is made of distinct files: each is a byte copy of a small template with its own
//     inode. A hard link would share the inode, size and time of its template, and an indexer that
//     keys its records by those (ours does) would analyse one file and copy its record for the
//     rest, while the peer analyses every file;
//   - the machine's load, printed with every run, since the ratios move with it;
//   - what minidlna really indexed, read from its own database, so that no rate credits it with
//     files it leaves out.
// Nothing here needs Google Benchmark: the unit test of the helpers links it alone.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vxl::bench {

// Copies `from` to `to` as a file of its own (never a link); false when it could not, or when the
// result shares its inode with anything.
inline bool PlaceCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A copy over an existing name would write into whatever inode that name shares: it goes first.
  std::error_code ec;
  std::filesystem::remove(to, ec);
  if (!std::filesystem::copy_file(from, to, ec) || ec) return false;
  struct stat st {};
  return ::stat(to.c_str(), &st) == 0 && st.st_nlink == 1;
}

// The regular files under `root` that are not files of their own: a link count above one, or an
// inode met twice. A bench refuses to run on a library where this is not zero.
inline int SharedFiles(const std::filesystem::path& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  int shared = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_nlink > 1 || !seen.emplace(st.st_dev, st.st_ino).second) ++shared;
  }
  return shared;
}

// Lays out `folders` folders named prefix0.. of `perFolder` copies each, cycling through
// `templates` (file name suffix taken from each template); the counts per template are added to
// `made`. Returns the number of files, or -1 on a failed copy.
inline int CopyLibrary(const std::filesystem::path& root, const std::string& prefix, int folders, int perFolder,
                       const std::vector<std::filesystem::path>& templates, std::map<std::string, int>* made,
                       int* serial) {
  int n = 0;
  for (int f = 0; f < folders; ++f) {
    const std::filesystem::path dir = root / (prefix + std::to_string(f));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return -1;
    for (int i = 0; i < perFolder; ++i) {
      const std::filesystem::path& t = templates[static_cast<size_t>((*serial)++) % templates.size()];
      char name[32];
      std::snprintf(name, sizeof name, "f%05d_", *serial);
      if (!PlaceCopy(t, dir / (name + t.filename().string()))) return -1;
      if (made) ++(*made)[t.extension().string()];
      ++n;
    }
  }
  return n;
}

// The working folder of an indexing bench, /tmp/`name`-XXXXXX, holding the library folder
// ("library", into `tree`) and the data folder ("data", the server's VXL_DATA_DIR); false when it
// cannot be made.
inline bool MakeBenchTop(const std::string& name, std::string* top, std::string* tree) {
  std::string tmpl = "/tmp/" + name + "-XXXXXX";
  if (!mkdtemp(&tmpl[0])) return false;
  *top = tmpl;
  *tree = tmpl + "/library";
  std::error_code ec;
  if (!std::filesystem::create_directories(*tree, ec) || !std::filesystem::create_directories(tmpl + "/data", ec))
    return false;
  return setenv("VXL_DATA_DIR", (tmpl + "/data").c_str(), 1) == 0;
}

// "load 10.61 7.09 10.01 (1/5/15 min) on 8 cores": the machine as this run found it.
inline std::string LoadLine() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char line[96];
  std::snprintf(line, sizeof line, "load %.2f %.2f %.2f (1/5/15 min) on %ld cores", a, b, c,
                sysconf(_SC_NPROCESSORS_ONLN));
  return line;
}

inline void PrintLoad(const char* when) { std::printf("machine %s: %s\n", when, LoadLine().c_str()); }

// A line of a process's /proc status in KB ("VmRSS:", "RssAnon:", "RssFile:"), 0 when unread.
inline long StatusKb(long pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == field) {
      in >> kb;
      return kb;
    }
    std::getline(in, key);
  }
  return 0;
}

// The resident memory of a process in KB (VmRSS), 0 when it cannot be read.
inline long RssKb(long pid) { return StatusKb(pid, "VmRSS:"); }

// CPU seconds (user + system) a process and its children have used so far: its own, those of the
// children it runs now (minidlna scans in a child of its own) and of those it has waited for.
inline double TreeCpuSeconds(long pid) {
  auto read = [](long p, bool reaped, long* parent) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Field 4 is the parent; 14 and 15 utime and stime, 16 and 17 those of reaped children.
    for (int i = 3; i <= (reaped ? 17 : 15) && rest >> field; ++i) {
      if (i == 4 && parent) *parent = std::stol(field);
      if (i >= 14) ticks += std::stod(field);
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
  };
  double total = read(pid, true, nullptr);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    long parent = 0;
    const double own = read(std::stol(name), true, &parent);
    if (parent == pid) total += own;
  }
  return total;
}

// The bytes of the files under `dir` whose names start with `prefix` (a database with its log).
inline long long FilesBytes(const std::filesystem::path& dir, const std::string& prefix) {
  long long n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().filename().string().compare(0, prefix.size(), prefix) == 0)
      n += static_cast<long long>(e.file_size());
  return n;
}

// The media files minidlna's database under `dbDir` holds, by MIME type ("image/jpeg" -> 3000),
// read with the sqlite3 program; empty when it cannot be read.
inline std::map<std::string, int> MinidlnaIndexed(const std::string& dbDir) {
  std::map<std::string, int> byMime;
  const std::string cmd = "sqlite3 -readonly -separator ' ' '" + dbDir +
                          "/files.db' 'SELECT MIME, COUNT(*) FROM DETAILS WHERE MIME IS NOT NULL GROUP BY MIME'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return byMime;
  char mime[128];
  int count = 0;
  while (std::fscanf(p, "%127s %d", mime, &count) == 2) byMime[mime] = count;
  pclose(p);
  return byMime;
}

inline int Total(const std::map<std::string, int>& counts) {
  int n = 0;
  for (auto& kv : counts) n += kv.second;
  return n;
}

inline std::string Breakdown(const std::map<std::string, int>& counts) {
  std::string s;
  for (auto& kv : counts) s += (s.empty() ? "" : ", ") + kv.first + " " + std::to_string(kv.second);
  return s;
}

}  // namespace vxl::bench
