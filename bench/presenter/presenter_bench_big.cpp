// The presenter at 1.2 million items: 1,000 folders of 1,000 songs and one folder of 200,000,
// built through the public API once and kept in the build folder between runs. Reports Browse
// pages of the big folder (also right after a change and sorted by -dc:date), Search by class,
// by title and by artist substring, a Search inside a 1,000-item folder, deleting one item, eight
// threads browsing beside one and an inserter beside them. The sqlite3 program runs the same
// class and title selections on the same file as the peer, and reads pages as the threads do in
// one process against eight.
// Each row gives the first call (cold for that request: a repeated call is served from caches) beside
// the median and worst of the repeats. Before them, 20,000 items added in bulk and the first Search
// by class and by title right after: the store with its search indexes behind, as after a scan.
// Not measured: the network and SOAP layers (vxl_cds_bench), a peer server. The machine's load is
// printed before and after. VELTROY_BENCH_FIRST_SEARCH_ONLY=1 ends after the first Searches.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../common/Library.h"
#include "presenter/Veltroy.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFolders = 1000, kPerFolder = 1000, kBig = 200000;
constexpr int kTotal = kFolders * kPerFolder + kBig;
Veltroy* gV = nullptr;
std::string gDb;
const char* kUrl = "http://192.168.0.10:9000";

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

void DefineSchema(Veltroy* v) {
  struct D {
    int id, type, ns;
    const char* name;
  } defs[] = {{101, 0, v->nsDCId, "date"},
              {102, 0, v->nsDCId, "creator"},
              {103, 0, v->nsUPnPId, "genre"},
              {104, 0, v->nsUPnPId, "album"},
              {105, 0, v->nsUPnPId, "artist"}};
  for (auto& d : defs) {
    PropertyInfo info(d.id, d.type, 0, d.ns, 0, 1, 0, 0, 1, 1, 1, d.name, "", 1);
    int out = 0;
    v->AddPropInfo(&info, &out);
  }
}

// One song shaped like the folder provider's; titles, artists and dates spread over the library.
bool AddSong(Veltroy* v, const char* parentId, int n) {
  char path[96], title[64], id[48], artist[48], date[32];
  snprintf(path, sizeof path, "/music/%s/track%07d.mp3", parentId, n);
  snprintf(title, sizeof title, "Track %07d", (n * 7919) % kTotal);
  snprintf(id, sizeof id, "%s_%d", parentId, n);
  snprintf(artist, sizeof artist, "Artist %05d", n % 20011);
  snprintf(date, sizeof date, "%04d-%02d-%02d", 1960 + n % 60, 1 + n % 12, 1 + n % 28);
  Res r(v->fileProviderId, path, 1, -1);
  r.SetType(1);
  int resId = -1;
  if (v->AddRes(&r, &resId) != 0) return false;
  Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
  new Property(v->titlePropertyId, title, -1, root, 0);
  new Property(v->classPropertyId, n % 5 ? "object.item.audioItem.musicTrack" : "object.item.imageItem.photo", -1, root,
               0);
  new Property(101, date, -1, root, 0);
  new Property(105, artist, -1, root, 0);
  new Property(104, "Album 12", -1, root, 0);
  new Property(103, "Jazz", -1, root, 0);
  Property* res = new Property(v->resPropertyId, nullptr, resId, root, 0);
  new Property(v->protocolInfoPropertyId, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", -1, res, 1);
  new Property(v->sizePropertyId, "4812345", -1, res, 1);
  new Property(v->durationPropertyId, "0:03:25.000", -1, res, 1);
  QLMObject parent(parentId, 0, nullptr, nullptr, nullptr, -1, 1);
  QLMObject* o = new QLMObject(id, 1, root, nullptr, &parent, resId, 2);
  bool ok = v->AddObj(o, 0, 1) == 0;
  o->freeThis();
  return ok;
}

bool Build(const std::string& marker) {
  DefineSchema(gV);
  auto t0 = Clock::now();
  int n = 0;
  gV->BeginWrite();
  auto fill = [&](const std::string& folder, int count) {
    if (gV->CreateBasicContainer(folder.c_str(), "1", folder.c_str(), "object.container.storageFolder", 1) != 0)
      return false;
    for (int i = 0; i < count; ++i) {
      if (!AddSong(gV, folder.c_str(), n++)) return false;
      if (n % 20000 == 0) {
        gV->EndWrite();
        gV->BeginWrite();
      }
    }
    return true;
  };
  if (!fill("1_big", kBig)) return false;
  for (int f = 0; f < kFolders; ++f)
    if (!fill("1_f" + std::to_string(f), kPerFolder)) return false;
  gV->EndWrite();
  double s = Ms(t0, Clock::now()) / 1000;
  printf("built %d items in %.0f s (%.0f items/s)\n", n, s, n / s);
  FILE* m = fopen(marker.c_str(), "w");
  if (m) fclose(m);
  return true;
}

// Median and worst of `runs` calls of `f` (each returns false on failure), in ms.
// Median and worst of `runs` calls of `f` (each returns false on failure), in ms; `before` runs
// untimed ahead of each call.
void Report(const char* name, int runs, const std::function<bool(int)>& f, double goalMs,
            const std::function<void(int)>& before = nullptr) {
  std::vector<double> t;
  double first = -1;
  for (int i = 0; i < runs; ++i) {
    if (before) before(i);
    auto a = Clock::now();
    if (!f(i)) {
      printf("%-52s FAILED\n", name);
      return;
    }
    t.push_back(Ms(a, Clock::now()));
    if (first < 0) first = t.back();
  }
  std::sort(t.begin(), t.end());
  printf("%-52s first %8.2f ms  median %8.2f ms  max %8.2f ms  (goal <= %g ms)\n", name, first, t[t.size() / 2],
         t.back(), goalMs);
}

bool Browse(const char* id, int start, const char* sort, int expectTotal) {
  BrowseDirectChildrenArgIN in(id, "*", start, 200, sort);
  BrowseArgOUT* out = nullptr;
  if (gV->BrowseDirectChildrenXML(kUrl, &in, &out) != 0) return false;
  bool ok = out->GetNumberReturned() == 200 && (expectTotal < 0 || out->GetTotalMatches() == expectTotal);
  out->freeThis();
  return ok;
}

bool Search(const char* id, const char* crit, int* total, const char* sort = "") {
  SearchArgIN in(id, crit, "*", 0, 200, sort);
  BrowseArgOUT* out = nullptr;
  if (gV->SearchXML(kUrl, &in, &out) != 0) return false;
  *total = out->GetTotalMatches();
  out->freeThis();
  return *total > 0;
}

double PeerMs(const std::string& db, const std::string& sql) {
  std::string cmd = "printf '.timer on\\n%s\\n' \"" + sql + "\" | sqlite3 '" + db + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double t = 0;
  while (fgets(line, sizeof line, p)) {
    double real;
    if (sscanf(line, "Run Time: real %lf", &real) == 1) t += real * 1000;
  }
  pclose(p);
  return t;
}

struct ReadFigures {
  double perSecond = 0, p99 = 0, max = 0;
};

// `threads` readers browse random pages of the 1,000-item folders for `seconds`; requests per
// second and the 99th percentile, printed unless `quiet`. With `inserter`, one more thread adds
// items meanwhile.
ReadFigures Parallel(int threads, double seconds, bool inserter, bool quiet = false) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      unsigned seed = 77u + static_cast<unsigned>(t);
      while (!stop) {
        seed = seed * 1103515245u + 12345u;
        std::string id = "1_f" + std::to_string((seed >> 8) % kFolders);
        auto a = Clock::now();
        Browse(id.c_str(), static_cast<int>((seed >> 4) % 800), "", -1);
        lat[static_cast<size_t>(t)].push_back(Ms(a, Clock::now()));
      }
    });
  std::atomic<int> inserted{0};
  double insCpu = 0;  // the inserter's own CPU seconds: on a shared machine it may get less than a core
  std::thread ins;
  if (inserter)
    ins = std::thread([&] {
      timespec c0, c1;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      while (!stop) {
        gV->BeginWrite();
        // GetUID numbers are new in every run of the benchmark.
        for (int k = 0; k < 500; ++k)
          if (AddSong(gV, "1_ins", kTotal + 10000000 + gV->GetUID())) ++inserted;
        gV->EndWrite();
      }
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      insCpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e9;
    });
  // The measuring window; meanwhile the size of the write-ahead log, which readers can keep from
  // starting over (every page read is looked up in it).
  double walMb = 0;
  for (auto end = Clock::now() + std::chrono::duration<double>(seconds); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    struct stat st;
    if (stat((gDb + "-wal").c_str(), &st) == 0) walMb = std::max(walMb, st.st_size / 1048576.0);
  }
  stop = true;
  for (auto& t : ts) t.join();
  if (ins.joinable()) ins.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) {
    printf("inserter alone: %6.0f items/s  (%6.0f per CPU second)  log up to %.0f MB\n", inserted / seconds,
           inserted / insCpu, walMb);
    return {};
  }
  const ReadFigures f{all.size() / seconds, all[all.size() * 99 / 100], all.back()};
  if (quiet) return f;
  printf("%d reader thread(s)%s: %8.0f req/s  p99 %7.2f ms  max %7.2f ms", threads, inserter ? " + inserter" : "",
         f.perSecond, f.p99, f.max);
  if (inserter)
    printf("  inserter %6.0f items/s (%6.0f per CPU second)  log up to %.0f MB", inserted / seconds, inserted / insCpu,
           walMb);
  printf("\n");
  return f;
}

// The peer for the readers: `processes` sqlite3 programs, each reading kPeerQueries pages as the
// readers do (200 children of a random 1,000-item folder from a random offset, with their property
// records), each with a page cache as large as a reader's. Pages per second of them all.
constexpr int kPeerQueries = 300;
double PeerPages(int processes) {
  const std::string script = gDb + ".peer-";
  std::string cmd;
  for (int k = 0; k < processes; ++k)
    cmd += "sqlite3 -readonly '" + gDb + "' < '" + script + std::to_string(k) + "' & ";
  cmd += "wait";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return processes * kPeerQueries / (Ms(t0, Clock::now()) / 1000);
}

void WritePeerScripts() {
  for (int k = 0; k < 8; ++k) {
    FILE* f = fopen((gDb + ".peer-" + std::to_string(k)).c_str(), "w");
    if (!f) return;
    fprintf(f, ".output /dev/null\nPRAGMA cache_size=-16384;\n");
    unsigned seed = 991u + static_cast<unsigned>(k);
    for (int i = 0; i < kPeerQueries; ++i) {
      seed = seed * 1103515245u + 12345u;
      int folder = 0;
      gV->GetORIDByOID(("1_f" + std::to_string((seed >> 8) % kFolders)).c_str(), &folder);
      fprintf(f,
              "SELECT p.* FROM (SELECT orid FROM objects WHERE parent = %d ORDER BY kind, title, orid LIMIT 200 "
              "OFFSET %u) c JOIN prop_sets p ON p.set_id = c.orid ORDER BY p.set_id;\n",
              folder, (seed >> 4) % 800);
    }
    fclose(f);
  }
}

// One reader against eight, in alternating rounds after a warm-up of every reader's connection:
// a single window of each swung by up to two times on a shared machine. Beside them, one sqlite3
// program against eight separate ones reading the same kind of pages: how far this machine lets
// such reads scale when nothing at all is shared in user space. Medians of the rounds.
void Scaling() {
  WritePeerScripts();
  Parallel(8, 1, false, true);
  PeerPages(8);
  constexpr int kRounds = 5;
  std::vector<double> one, eight, p99, ratio, peerOne, peerEight, peerRatio;
  for (int r = 0; r < kRounds; ++r) {
    const ReadFigures a = Parallel(1, 2, false, true);
    const ReadFigures b = Parallel(8, 2, false, true);
    const double c = PeerPages(1), d = PeerPages(8);
    printf(
        "  round %d: 1 reader %6.0f req/s (p99 %5.2f ms), 8 readers %6.0f req/s (p99 %5.2f ms): %.1fx;"
        "  sqlite3 1 / 8 processes %5.0f / %5.0f pages/s: %.1fx\n",
        r + 1, a.perSecond, a.p99, b.perSecond, b.p99, b.perSecond / a.perSecond, c, d, c > 0 ? d / c : 0.0);
    one.push_back(a.perSecond);
    eight.push_back(b.perSecond);
    p99.push_back(b.p99);
    ratio.push_back(b.perSecond / a.perSecond);
    peerOne.push_back(c);
    peerEight.push_back(d);
    peerRatio.push_back(c > 0 ? d / c : 0.0);
  }
  for (int k = 0; k < 8; ++k) unlink((gDb + ".peer-" + std::to_string(k)).c_str());
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  printf(
      "1 reader thread: %8.0f req/s; 8 reader threads: %8.0f req/s, p99 %5.2f ms (goal <= 10 ms); "
      "8 / 1: %.1fx (goal >= 5x)  (medians of %d rounds)\n",
      median(one), median(eight), median(p99), median(ratio), kRounds);
  printf("peer sqlite3, the same kind of pages: 1 process %5.0f pages/s; 8 processes %5.0f pages/s; 8 / 1: %.1fx\n",
         median(peerOne), median(peerEight), median(peerRatio));
}

}  // namespace

void DropInserted() {
  int orid = 0;
  if (gV->GetORIDByOID("1_ins", &orid) == 0) gV->DelObjByORID(orid);
}

int main() {
  std::string dir = std::string(VELTROY_BENCH_DIR) + "/big-library";
  mkdir(dir.c_str(), 0755);
  gDb = dir + "/presenter.db";
  const std::string& db = gDb;
  std::string marker = dir + "/complete";
  if (access(marker.c_str(), F_OK) != 0) {
    unlink(db.c_str());
    unlink((db + "-wal").c_str());
    unlink((db + "-shm").c_str());
  }
  Veltroy::SetDatabasePath(db.c_str());
  gV = Veltroy::GetInstance();
  if (gV->GetServerStatus() != QLM_SERVER_STATUS_OK) return 1;
  if (access(marker.c_str(), F_OK) != 0 && !Build(marker)) {
    fprintf(stderr, "building the library failed\n");
    return 1;
  }
  printf("library: %d items in %s\n", kTotal, db.c_str());
  vxl::bench::PrintLoad("before");
  // What a run adds goes into "1_ins", removed again at the end, so that the library keeps its shape.
  DropInserted();
  if (gV->CreateBasicContainer("1_ins", "1", "inserted", "object.container.storageFolder", 1) != 0) return 1;
  struct AtEnd {
    ~AtEnd() {
      DropInserted();
      Veltroy::DestroyInstance();
    }
  } atEnd;
  if (getenv("VELTROY_BENCH_PARALLEL_ONLY")) {
    Scaling();
    Parallel(8, 3, true);
    Parallel(0, 3, true);
    return 0;
  }
  if (getenv("VELTROY_BENCH_INSERT_ONLY")) {
    // Inserts into the full library alone, for profiling the insert path.
    auto t0 = Clock::now();
    for (int b = 0; b < 10; ++b) {
      gV->BeginWrite();
      for (int k = 0; k < 2000; ++k)
        if (!AddSong(gV, "1_ins", kTotal + 10000000 + gV->GetUID())) return 1;
      gV->EndWrite();
    }
    printf("inserted 20000 into the full library: %.0f items/s\n", 20000 / (Ms(t0, Clock::now()) / 1000));
    return 0;
  }
  if (getenv("VELTROY_BENCH_AFTER_CHANGE_ONLY")) {
    // A deep page of the big folder right after each of 1,000 title changes, for profiling the
    // rendering of objects no call has kept.
    int set = 0, entry = 0;
    gV->GetObjectPropID("1_big_7", &set);
    gV->GetPropValue(set, gV->titlePropertyId, nullptr, &entry);
    double t = 0;
    for (int i = 0; i < 3; ++i) Browse("1_big", kBig / 2, "", kBig);
    for (int i = 0; i < 1000; ++i) {
      gV->ModProp(entry, ("Track changed " + std::to_string(i)).c_str());
      auto t0 = Clock::now();
      Browse("1_big", kBig / 2, "", kBig);
      t += Ms(t0, Clock::now());
    }
    printf("after change: %.3f ms\n", t / 1000);
    return 0;
  }
  int total = 0;
  {
    // A bulk change, then at once the first Searches: the indexes have the 20,000 items to catch up.
    gV->BeginWrite();
    for (int k = 0; k < 20000; ++k)
      if (!AddSong(gV, "1_ins", kTotal + 10000000 + gV->GetUID())) return 1;
    gV->EndWrite();
    auto t0 = Clock::now();
    Search("0", "upnp:class derivedfrom \"object.item.audioItem\"", &total);
    auto t1 = Clock::now();
    int titles = 0;
    Search("0", "dc:title contains \"ck 01234\"", &titles);
    auto t2 = Clock::now();
    printf(
        "right after adding 20,000 items: first Search by class %.2f ms (goal <= 20 ms), by title contains %.2f ms\n",
        Ms(t0, t1), Ms(t1, t2));
    if (getenv("VELTROY_BENCH_FIRST_SEARCH_ONLY")) return 0;
  }
  Report(
      "Browse 200, first page of the 200k folder", 20, [](int) { return Browse("1_big", 0, "", kBig); }, 2);
  Report(
      "Browse 200, middle of the 200k folder", 20, [](int) { return Browse("1_big", kBig / 2, "", kBig); }, 2);
  Report(
      "Browse 200, last page of the 200k folder", 20, [](int) { return Browse("1_big", kBig - 200, "", kBig); }, 2);
  int set = 0, entry = 0;
  gV->GetObjectPropID("1_big_7", &set);
  gV->GetPropValue(set, gV->titlePropertyId, nullptr, &entry);
  Report(
      "Browse 200, middle of the 200k folder after a change", 20,
      [](int) { return Browse("1_big", kBig / 2, "", kBig); }, 2,
      [&](int i) { gV->ModProp(entry, ("Track changed " + std::to_string(i)).c_str()); });
  Report(
      "Change one title (ModProp)", 20,
      [&](int i) { return gV->ModProp(entry, ("Track again " + std::to_string(i)).c_str()) == 0; }, 1);
  Report(
      "Browse 200 sorted by -dc:date, offset 0", 5, [](int) { return Browse("1_big", 0, "-dc:date", kBig); }, 2);
  Report(
      "Browse 200 sorted by -dc:date, middle", 5, [](int) { return Browse("1_big", kBig / 2, "-dc:date", kBig); }, 2);
  Report(
      "Search class derivedfrom audioItem, first 200", 10,
      [&](int) { return Search("0", "upnp:class derivedfrom \"object.item.audioItem\"", &total); }, 20);
  printf("    TotalMatches %d\n", total);
  Report(
      "Search class derivedfrom audioItem by -dc:date", 10,
      [&](int) { return Search("0", "upnp:class derivedfrom \"object.item.audioItem\"", &total, "-dc:date"); }, 20);
  printf("    TotalMatches %d\n", total);
  Report(
      "Search dc:title contains \"ck 01234\"", 10,
      [&](int) { return Search("0", "dc:title contains \"ck 01234\"", &total); }, 20);
  printf("    TotalMatches %d\n", total);
  Report(
      "Search upnp:artist contains \"ist 0123\"", 10,
      [&](int) { return Search("0", "upnp:artist contains \"ist 0123\"", &total); }, 20);
  printf("    TotalMatches %d\n", total);
  Report(
      "Search inside a 1,000-item folder (class)", 10,
      [&](int) { return Search("1_f500", "upnp:class derivedfrom \"object.item.audioItem\"", &total); }, 5);
  printf("    TotalMatches %d\n", total);
  // Items made for this run, so that every run deletes as many.
  std::vector<int> victims;
  gV->BeginWrite();
  for (int i = 0; i < 20; ++i) {
    victims.push_back(kTotal + 10000000 + gV->GetUID());
    AddSong(gV, "1_ins", victims.back());
  }
  gV->EndWrite();
  Report(
      "Delete one item", 20,
      [&](int i) {
        int orid = 0;
        std::string id = "1_ins_" + std::to_string(victims[static_cast<size_t>(i)]);
        return gV->GetORIDByOID(id.c_str(), &orid) == 0 && gV->DelObjByORID(orid) == 0;
      },
      1);
  Report(
      "GetOldID of an unknown path", 20,
      [](int) {
        char* id = nullptr;
        return gV->GetOldID("/music/none.mp3", &id) == QLM_NOT_FOUND;
      },
      1);
  printf("peer sqlite3: class count + first 200 %.1f ms; title LIKE count + first 200 %.1f ms\n",
         PeerMs(db,
                "SELECT COUNT(*) FROM objects WHERE class >= 'object.item.audioItem.' AND class < "
                "'object.item.audioItem/'; SELECT oid FROM objects WHERE class >= 'object.item.audioItem.' AND "
                "class < 'object.item.audioItem/' ORDER BY orid LIMIT 200;"),
         PeerMs(db,
                "SELECT COUNT(*) FROM objects WHERE title LIKE '%ck 01234%'; SELECT oid FROM objects WHERE title "
                "LIKE '%ck 01234%' ORDER BY orid LIMIT 200;"));
  Scaling();
  Parallel(8, 3, true);
  Parallel(0, 3, true);
  vxl::bench::PrintLoad("after");
  return 0;
}
