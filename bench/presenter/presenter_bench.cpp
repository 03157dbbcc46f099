// Presenter speed on a container of 100,000 items: insertion rate in batched transactions, a
// 200-item Browse page at the start and at the end, Search by class and by title substring.
// The same queries also run through the sqlite3 command-line program on the same database file
// (its own ".timer" figure), as the peer to compare with.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "presenter/Veltroy.h"

namespace {

// Must be a multiple of kBatch, because the insert loop always fills whole batches: 100000 / 5000
// gives 20 write transactions. It must also share no factor with 7919, or titles would repeat.
constexpr int kItems = 100000;
constexpr int kBatch = 5000;
// Filled in by main before any benchmark runs. The peer needs gDb as a path because the sqlite3
// program opens the file itself while gV still has the presenter open.
std::string gDir, gDb;
Veltroy* gV = nullptr;

// Registers the properties that AddSong refers to by bare number (101, 200, 817 and so on), so it
// has to run before the first insert and the ids in both places must agree.
void DefineSchema(Veltroy* v) {
  struct D {
    int id, type, ns, parent;
    const char* name;
  } defs[] = {{101, 0, v->nsDCId, 1, "date"},
              {102, 0, v->nsDCId, 1, "creator"},
              {103, 0, v->nsUPnPId, 1, "genre"},
              {104, 0, v->nsUPnPId, 1, "album"},
              {105, 0, v->nsUPnPId, 1, "artist"},
              {200, 1, v->nsVendorId, 1, "preference"},
              {208, 0, v->nsVendorId, 1, "mirstInfo"},
              {211, 0, v->nsVendorId, 1, "creationDate"},
              {212, 0, v->nsVendorId, 1, "modifiationDate"},
              {817, 1, v->nsDIDLLiteId, 4, "bitrate"}};
  // Only bitrate has parent 4, so it alone gets 1 as the fifth argument.
  for (auto& d : defs) {
    PropertyInfo info(d.id, d.type, 0, d.ns, d.parent == 4 ? 1 : 0, 1, 0, 0, 1, 1, 1, d.name, "0", d.parent);
    int out = 0;
    v->AddPropInfo(&info, &out);
  }
}

// One audio item shaped like the folder provider's: 16 property nodes and one resource.
bool AddSong(Veltroy* v, int i) {
  char path[64], title[64], id[32];
  snprintf(path, sizeof path, "/music/big/track%06d.mp3", i);
  // 7919 is coprime to 100000, so the titles are a permutation: each number occurs once, but not
  // in insertion order. Item 1 gets "Track 007919" and item 13 gets "Track 002947" (102947 %
  // 100000). The largest product, about 792 million, still fits an int.
  snprintf(title, sizeof title, "Track %06d", (i * 7919) % kItems);
  snprintf(id, sizeof id, "1_big_%d", i);
  Res r(v->fileProviderId, path, 1, -1);
  r.SetType(1);
  int resId = -1;
  // The resource goes in first because its new id is needed twice below, by the res property and
  // by the object itself. A failure here returns before any property node is allocated.
  if (v->AddRes(&r, &resId) != 0) return false;
  // The pointers to the child nodes are not kept; the parent passed to each constructor is what
  // ties them into the tree under root.
  Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
  new Property(v->titlePropertyId, title, -1, root, 0);
  new Property(v->classPropertyId, "object.item.audioItem.musicTrack", -1, root, 0);
  new Property(101, "2013-07-18T09:30:00", -1, root, 0);
  new Property(102, "Artist 7", -1, root, 0);
  new Property(105, "Artist 7", -1, root, 0);
  new Property(104, "Album 12", -1, root, 0);
  new Property(103, "Jazz", -1, root, 0);
  new Property(200, "0", -1, root, 0);
  new Property(208, "MOODSCORE=0,MOODID=5,CREATIONDATE=1374139800,YEAR=2013", -1, root, 0);
  new Property(211, "1374139800", -1, root, 0);
  new Property(212, "2013-07-18T09:30:00", -1, root, 0);
  Property* res = new Property(v->resPropertyId, nullptr, resId, root, 0);
  new Property(v->protocolInfoPropertyId,
               "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
               "DLNA.ORG_FLAGS=01500000000000000000000000000000",
               -1, res, 1);
  new Property(v->sizePropertyId, "4812345", -1, res, 1);
  new Property(v->durationPropertyId, "0:03:25.000", -1, res, 1);
  new Property(817, "320000", -1, res, 1);
  QLMObject parent("1_big", 0, nullptr, nullptr, nullptr, -1, 1);
  QLMObject* o = new QLMObject(id, 1, root, nullptr, &parent, resId, 2);
  bool ok = v->AddObj(o, 1, 1) == 0;
  // Released whether or not AddObj succeeded, so the result is saved in ok first.
  o->freeThis();
  return ok;
}

// Runs the statements through the sqlite3 program; the sum of its ".timer" figures in seconds.
double Sqlite3CliSeconds(const std::string& sql) {
  // The script is closed before the program starts, so its text is flushed to disk. The figures
  // leave out the program's start-up, since ".timer" reports each statement separately.
  std::string file = gDir + "/peer.sql";
  FILE* f = fopen(file.c_str(), "w");
  if (!f) return -1;
  fprintf(f, ".timer on\n%s\n", sql.c_str());
  fclose(f);
  std::string cmd = "sqlite3 '" + gDb + "' < '" + file + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  // Stays at -1 until a timer line is seen, so output without one counts as failure. Two
  // statements taking 0.010 and 0.002 s give 0.012.
  double t = -1;
  while (fgets(line, sizeof line, p)) {
    double real;
    // Result rows come through the same pipe; they do not match this pattern and are skipped.
    if (sscanf(line, "Run Time: real %lf", &real) == 1) t = (t < 0 ? 0 : t) + real;
  }
  pclose(p);
  return t;
}

// The search indexes are written apart from the inserts; the first Search after them writes what
// is still queued (unless the background pass found a pause first): `indexed_items_per_s` counts
// that Search in, as the rate of a scan that is searched right after.
void BM_Insert100k(benchmark::State& state) {
  // The item ids are fixed, so a second pass would insert the same ones again; the registration
  // therefore asks for a single iteration.
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kItems; i += kBatch) {
      gV->BeginWrite();
      for (int k = i; k < i + kBatch; ++k)
        if (!AddSong(gV, k)) state.SkipWithError("insert failed");
      gV->EndWrite();
    }
    auto t1 = std::chrono::steady_clock::now();
    // Ten titles hold this text, "Track 012340" to "Track 012349", so the total also shows that
    // the queued index entries were written.
    SearchArgIN in("0", "dc:title contains \"k 01234\"", "*", 0, 200, "");
    BrowseArgOUT* out = nullptr;
    if (gV->SearchXML("http://192.168.0.10:9000", &in, &out) != 0 || out->GetTotalMatches() != 10)
      state.SkipWithError("search after the inserts failed");
    if (out) out->freeThis();
    auto t2 = std::chrono::steady_clock::now();
    double s = std::chrono::duration<double>(t1 - t0).count();
    // Only the inserts count as the benchmark's time. With 20 s of inserts and 5 s of search,
    // items_per_s is 5000 and indexed_items_per_s is 4000.
    state.SetIterationTime(s);
    state.counters["items_per_s"] = kItems / s;
    state.counters["indexed_items_per_s"] = kItems / std::chrono::duration<double>(t2 - t0).count();
  }
}

// Expects a full page, so start may be at most kItems - 200, and the total must cover the whole
// container.
void Browse(benchmark::State& state, int start) {
  for (auto _ : state) {
    BrowseDirectChildrenArgIN in("1_big", "*", start, 200, "");
    BrowseArgOUT* out = nullptr;
    if (gV->BrowseDirectChildrenXML("http://192.168.0.10:9000", &in, &out) != 0 || out->GetNumberReturned() != 200 ||
        out->GetTotalMatches() != kItems)
      state.SkipWithError("browse failed");
    benchmark::DoNotOptimize(out->GetRetXML()->buffer);
    out->freeThis();
  }
}
void BM_BrowseFirstPage(benchmark::State& s) { Browse(s, 0); }
// A deep page right after a title changed: the container's cached order no longer holds. The
// middle page is the one furthest from both ends of the index.
// With `pages` 2 the second page of the unchanged container reads its whole order into memory.
void BrowseAfterChange(benchmark::State& state, int start, int pages = 1) {
  int set = 0, n = 0;
  QLMLinkedList* list = nullptr;
  if (gV->GetObjectPropID("1_big_0", &set) != 0 || gV->GetPropList(set, gV->titlePropertyId, &list) != 0) {
    state.SkipWithError("no item");
    return;
  }
  // The title's entry number is looked up once, outside the timed loop; ModProp takes it to change
  // the same title on each pass.
  int entry = list->getIntValue();
  list->freeThis();
  for (auto _ : state) {
    // The counter makes each title new, so no pass writes the value already there. Item 0 was
    // "Track 000000", which is not among the ten titles the substring search expects, so that
    // total still holds afterwards.
    std::string t = "Track changed " + std::to_string(n++);
    gV->ModProp(entry, t.c_str());
    for (int p = 0; p < pages; ++p) {
      // With start 50000 and two pages, this asks for items from 50000 and then from 50200.
      BrowseDirectChildrenArgIN in("1_big", "*", start + 200 * p, 200, "");
      BrowseArgOUT* out = nullptr;
      if (gV->BrowseDirectChildrenXML("http://192.168.0.10:9000", &in, &out) != 0)
        state.SkipWithError("browse failed");
      else
        out->freeThis();
    }
  }
}
void BM_BrowseLastPageAfterChange(benchmark::State& s) { BrowseAfterChange(s, kItems - 200); }
void BM_BrowseMiddlePageAfterChange(benchmark::State& s) { BrowseAfterChange(s, kItems / 2); }
void BM_BrowseTwoMiddlePagesAfterChange(benchmark::State& s) { BrowseAfterChange(s, kItems / 2, 2); }
void BM_BrowseLastPage(benchmark::State& s) { Browse(s, kItems - 200); }

// expectTotal is compared with all matches, not with the page, which is limited to 200 items.
void Search(benchmark::State& state, const char* crit, int expectTotal) {
  for (auto _ : state) {
    SearchArgIN in("0", crit, "*", 0, 200, "");
    BrowseArgOUT* out = nullptr;
    if (gV->SearchXML("http://192.168.0.10:9000", &in, &out) != 0 || out->GetTotalMatches() != expectTotal)
      state.SkipWithError("search failed");
    out->freeThis();
  }
}
// Each song's class is object.item.audioItem.musicTrack, which derives from this one, so all the
// songs match.
void BM_SearchByClass(benchmark::State& s) { Search(s, "upnp:class derivedfrom \"object.item.audioItem\"", kItems); }
void BM_SearchByTitleSubstring(benchmark::State& s) {
  Search(s, "dc:title contains \"k 01234\"", 10);  // "Track 012340" .. "Track 012349"
}

// The peer: the same selection through the sqlite3 program (rows only, no DIDL-Lite).
void Peer(benchmark::State& state, const std::string& sql) {
  for (auto _ : state) {
    double t = Sqlite3CliSeconds(sql);
    if (t < 0) state.SkipWithError("sqlite3 program failed");
    state.SetIterationTime(t < 0 ? 0 : t);
  }
}
// Ends at OFFSET so that the caller can append the row number and a semicolon. Ordering by orid
// last settles ties between equal titles and keeps the page definite.
const char* kPage =
    "SELECT o.oid, o.title FROM objects o WHERE o.parent = (SELECT orid FROM objects WHERE "
    "oid = '1_big') ORDER BY o.kind, o.title, o.orid LIMIT 200 OFFSET ";
void BM_Sqlite3Cli_BrowseFirstPage(benchmark::State& s) { Peer(s, std::string(kPage) + "0;"); }
void BM_Sqlite3Cli_BrowseLastPage(benchmark::State& s) {
  Peer(s, std::string(kPage) + std::to_string(kItems - 200) + ";");
}
// Two statements, as SearchXML gives both the total and a page of up to 200; Sqlite3CliSeconds
// adds up their times.
void BM_Sqlite3Cli_SearchByClass(benchmark::State& s) {
  Peer(s,
       "SELECT COUNT(*) FROM objects WHERE class LIKE 'object.item.audioItem%'; SELECT oid, "
       "title FROM objects WHERE class LIKE 'object.item.audioItem%' ORDER BY orid LIMIT 200;");
}
void BM_Sqlite3Cli_SearchByTitleSubstring(benchmark::State& s) {
  Peer(s,
       "SELECT COUNT(*) FROM objects WHERE title LIKE '%k 0123%'; SELECT oid, title FROM "
       "objects WHERE title LIKE '%k 0123%' ORDER BY orid LIMIT 200;");
}

}  // namespace

// Registered first because benchmarks run in this order and those below need the inserted items.
BENCHMARK(BM_Insert100k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowseFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowseLastPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowseLastPageAfterChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowseMiddlePageAfterChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowseTwoMiddlePagesAfterChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchByClass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchByTitleSubstring)->Unit(benchmark::kMillisecond);
// Manual time takes the figure sqlite3 reports, leaving out the cost of starting a shell and the
// program each time.
BENCHMARK(BM_Sqlite3Cli_BrowseFirstPage)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3Cli_BrowseLastPage)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3Cli_SearchByClass)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3Cli_SearchByTitleSubstring)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/veltroy-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  gDir = tmpl;
  gDb = gDir + "/presenter.db";
  // The path is set before GetInstance is first called; the schema and the container "1_big" then
  // have to exist before AddSong uses them.
  Veltroy::SetDatabasePath(gDb.c_str());
  gV = Veltroy::GetInstance();
  DefineSchema(gV);
  gV->CreateBasicContainer("1_big", "1", "Big", "object.container", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Comes after the last benchmark, as they all work through gV, and before the file is measured
  // and its folder removed.
  Veltroy::DestroyInstance();
  struct stat st;
  if (stat(gDb.c_str(), &st) == 0)
    fprintf(stderr, "database file: %.1f MB for %d items\n", st.st_size / 1048576.0, kItems);
  std::string cmd = "rm -rf '" + gDir + "'";
  // The exit status reflects only the clean-up; benchmark errors appear in the report instead.
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
