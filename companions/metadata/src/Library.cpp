// The library's entry points: start and stop, requests, reads and the background analysis.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Analyse.h"
#include "Backend.h"
#include "MediaTypes.h"
#include "Parsers.h"
#include "compat/system.h"
#include "metadata/Arlenth.h"

namespace arlenth {

namespace {

// A picture found during a live change is analysed after this long, so that the item that
// shows it exists by the time the colour event arrives; a finished scan starts it at once.
constexpr auto kAnalysisDelay = std::chrono::seconds(2);

std::string InDataDir(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  while (p.compare(0, 2, "./") == 0) p.erase(0, 2);
  if (!p.empty() && p[0] == '/') return p;
  return compat::DataDir() + "/" + p;
}

bool StatFile(const std::string& path, FileIdentity* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id->dev = static_cast<int64_t>(st.st_dev);
  id->ino = static_cast<int64_t>(st.st_ino);
  id->size = static_cast<int64_t>(st.st_size);
  id->mtime = static_cast<int64_t>(st.st_mtime);
  return true;
}

class Library {
 public:
  static Library& Get() {
    static Library* l = new Library();  // stays for callbacks that outlive static destruction
    return *l;
  }

  int Init(const char* configPath, MetadataEventCallbackFn cb) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cb) callback_ = cb;
    if (started_) return ARLENTH_OK;
    std::map<std::string, std::string> conf;
    if (configPath && *configPath) {
      std::ifstream in(InDataDir(configPath));
      std::stringstream ss;
      ss << in.rdbuf();
      conf = ParseConfig(ss.str());
    }
    std::string db = conf.count("database") ? InDataDir(conf["database"]) : InDataDir("arlenth.db");
    thumbDir_ = conf.count("thumbnails") ? InDataDir(conf["thumbnails"]) : InDataDir("arlenth-thumbnails");
    box_ = conf.count("thumbnail_size") ? atoi(conf["thumbnail_size"].c_str()) : 160;
    if (box_ < 16 || box_ > 1024) box_ = 160;
    analysis_ = !conf.count("analysis") || conf["analysis"] != "0";
    size_t slash = db.rfind('/');
    if (slash != std::string::npos && slash > 0) compat::MakeDirs(db.substr(0, slash), 0700);
    compat::MakeDirs(thumbDir_, 0700);
    if (!store_.Open(db, thumbDir_)) return ARLENTH_STORE_FAILED;
    started_ = true;
    stop_ = false;
    worker_ = std::thread([this] { AnalysisMain(); });
    return ARLENTH_OK;
  }

  int Terminate() {
    std::thread w;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!started_) return ARLENTH_NOT_STARTED;
      stop_ = true;
      w.swap(worker_);
    }
    cv_.notify_all();
    if (w.joinable()) {
      if (w.get_id() == std::this_thread::get_id())
        w.detach();
      else
        w.join();
    }
    backend_.UnloadIfUnused();
    std::lock_guard<std::mutex> lock(mu_);
    store_.Close();
    queue_.clear();
    started_ = false;
    callback_ = nullptr;
    return ARLENTH_OK;
  }

  int Request(int code, MetadataRequest* rec) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!started_) return ARLENTH_NOT_STARTED;
    }
    switch (code) {
      case ARLENTH_REQUEST_SCAN:
      case ARLENTH_REQUEST_UPDATE:
        if (!rec || !rec->path) return ARLENTH_BAD_ARGUMENT;
        return Analyse(rec->path, rec->uid ? rec->uid : "", code == ARLENTH_REQUEST_SCAN);
      case ARLENTH_REQUEST_DELETE:
        if (!rec || !rec->path) return ARLENTH_BAD_ARGUMENT;
        return Forget(rec->path);
      case ARLENTH_REQUEST_CLEAN:
        return Clean();
      case ARLENTH_REQUEST_SCAN_DONE: {
        std::lock_guard<std::mutex> lock(mu_);
        store_.Commit();
        go_ = true;
        cv_.notify_all();
        return ARLENTH_OK;
      }
      default:
        return ARLENTH_BAD_ARGUMENT;
    }
  }

  int Read(int kind, const char* key, char*** table, int* rows, int* cols) {
    if (!key || !table || !rows || !cols) return ARLENTH_BAD_ARGUMENT;
    *table = nullptr;
    *rows = *cols = 0;
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return ARLENTH_NOT_STARTED;
    int64_t number = 0;
    const char* sql = ReadSql(kind, key, &number);
    if (!sql) return ARLENTH_BAD_ARGUMENT;
    return store_.Table(sql, key, number, table, rows, cols);
  }

 private:
  int Analyse(const std::string& path, const std::string& uid, bool scan) {
    FileIdentity id;
    if (!StatFile(path, &id)) {
      Forget(path);
      return ARLENTH_NOT_FOUND;
    }
    TypeInfo type = TypeOfPath(path);
    if (type.kind == Kind::Unknown) return ARLENTH_NOT_FOUND;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::string twin;
      const Store::Known known = store_.Lookup(path, id, &twin);
      if (known == Store::Known::Unchanged) {
        // Unchanged since it was analysed: only the new object's number is taken.
        if (!uid.empty()) store_.SetUid(path, uid);
        return ARLENTH_OK;
      }
      if (known == Store::Known::Twin) {
        // A hard link of a file already analysed has the same content.
        if (!store_.CopyFrom(twin, path, uid)) return ARLENTH_STORE_FAILED;
        Enqueue(path, type, scan);
        return ARLENTH_OK;
      }
    }
    // Held until the file is queued, so that the worker does not let the module go in between.
    BackendUse av(backend_);
    Analysis a;
    if (!av) return ARLENTH_NOT_FOUND;
    // A file that no longer reads as media (rewritten empty, cut short) loses what it was.
    if (!av->analyseFile(path, type, id, thumbDir_, box_, &a, analysis_)) {
      Forget(path);
      return ARLENTH_NOT_FOUND;
    }
    if (!uid.empty()) a.cols.emplace_back("uid", uid);
    std::lock_guard<std::mutex> lock(mu_);
    if (a.hasAlbum) {
      int64_t album = store_.Album(a.album);
      if (album > 0) a.cols.emplace_back("album_id", std::to_string(album));
    }
    const std::vector<std::string> unused = store_.Delete(path);
    const bool written = store_.Write(path, a.cols, a.thumbs);
    RemoveOnceCommitted(unused, &a);
    if (!written) return ARLENTH_STORE_FAILED;
    Enqueue(path, type, scan);
    return ARLENTH_OK;
  }

  // Thumbnail files whose rows are gone are removed once that is committed: removed before, a
  // process killed in between left rows naming files that no longer exist. A new or unchanged
  // file has none, so a scan still commits in batches. Called with mu_ held.
  void RemoveOnceCommitted(const std::vector<std::string>& files, const Analysis* a = nullptr) {
    if (files.empty() || !store_.Commit()) return;
    for (const auto& f : files)
      if (!a || !IsNewThumb(f, *a)) unlink(f.c_str());
  }

  static bool IsNewThumb(const std::string& f, const Analysis& a) {
    for (const auto& t : a.thumbs)
      if (t.file == f) return true;
    return false;
  }

  int Forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    RemoveOnceCommitted(store_.Delete(path));
    return ARLENTH_OK;
  }

  int Clean() {
    std::vector<std::string> paths;
    {
      std::lock_guard<std::mutex> lock(mu_);
      paths = store_.AllPaths();
    }
    for (const auto& p : paths) {
      FileIdentity id;
      if (!StatFile(p, &id)) Forget(p);
    }
    std::lock_guard<std::mutex> lock(mu_);
    const std::vector<std::string> art = store_.UnusedAlbumArt();
    store_.ForgetEmptyFolders();
    if (store_.Commit())
      for (const auto& f : art) unlink(f.c_str());
    return ARLENTH_OK;
  }

  // Called with mu_ held.
  void Enqueue(const std::string& path, const TypeInfo& type, bool scan) {
    if (!analysis_ && type.kind == Kind::Image) return;
    queue_.push_back(Job{path, type.kind == Kind::Image, std::chrono::steady_clock::now()});
    if (!scan) cv_.notify_all();
  }

  void AnalysisMain() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stop_) return;
      if (queue_.empty()) {
        go_ = false;
        // Nothing left to analyse: the back end goes (outside the lock: unmapping takes a while).
        // A request analysing right now keeps it; its job wakes this thread again.
        if (backend_.Loaded()) {
          lock.unlock();
          const bool unloaded = backend_.UnloadIfUnused();
          lock.lock();
          if (unloaded || !queue_.empty() || stop_) continue;
        }
        // Writes have ended until the next request: the log goes back into the store (a few ms
        // after an index), so that it does not keep its megabytes while the server runs.
        store_.TruncateLog();
        cv_.wait(lock);
        continue;
      }
      auto due = queue_.front().queued + kAnalysisDelay;
      if (!go_ && std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      Job job = queue_.front();
      queue_.pop_front();
      int colour = -1, composition = -1;
      // Pictures are as a rule analysed with their thumbnail already (AnalyseFile): their record,
      // and so the item built from it, holds the result, and nothing is left to tell.
      std::string thumb = job.image && !store_.Analysed(job.path) ? store_.FirstThumb(job.path) : std::string();
      lock.unlock();
      bool analysed = false;
      if (!thumb.empty()) {
        BackendUse av(backend_);
        analysed = av && av->analysePicture(thumb, &colour, &composition);
      }
      struct stat st;
      bool metaFile = stat((job.path + ".mta").c_str(), &st) == 0 && S_ISREG(st.st_mode);
      lock.lock();
      if (analysed) store_.SetAnalysis(job.path, colour, composition);
      MetadataEventCallbackFn cb = callback_;
      if (!cb || stop_) continue;
      store_.Commit();  // the callback reads what was just written
      lock.unlock();
      if (analysed) cb(ARLENTH_EVENT_COLOR, job.path.c_str());
      if (metaFile) cb(ARLENTH_EVENT_META_FILE, job.path.c_str());
      lock.lock();
    }
  }

  // The statement behind each read kind: the key is bound to ?1, the row number that some keys
  // name ("a12": audio row 12, "b3": album 3) to ?2, a path's folder and name (how the store
  // finds its row) to ?3 and ?4; a path answered is the key itself. Constant texts, so that each
  // stays compiled.
  const char* ReadSql(int kind, const char* key, int64_t* number) {
    long long audioRow = AudioKeyRow(key);
    int fileKind = audioRow > 0 ? static_cast<int>(Kind::Audio) : store_.KindOf(key);
    switch (kind) {
      case ARLENTH_READ_BASIC:
        return BasicSql(fileKind);
      case ARLENTH_READ_EXTRA:
        return ExtraSql(fileKind);
      case ARLENTH_READ_FACE_GENRE:
        *number = audioRow;
        if (audioRow > 0)
          return "SELECT 'a'||rowid, (SELECT path FROM folders WHERE id=folder)||name AS path, genre, 'b'||album_id "
                 "FROM media WHERE rowid=?2 AND kind=1 AND genre IS NOT NULL";
        // No face detection is available: the face table is always empty.
        return "SELECT ?1 AS path,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL FROM media WHERE 0";
      case ARLENTH_READ_IMAGE_THUMBS:
        return ThumbSql();
      case ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK:
        *number = audioRow;
        if (fileKind == static_cast<int>(Kind::Audio))
          return "SELECT 'b'||album_id, 'a'||rowid, track FROM media WHERE (rowid=?2 OR (folder=?3 AND name=?4)) AND "
                 "kind=1 AND album_id IS NOT NULL";
        return ThumbSql();
      case ARLENTH_READ_VIDEO_AVC:
        return "SELECT ?1 AS path, avc FROM media WHERE folder=?3 AND name=?4 AND kind=2";
      case ARLENTH_READ_ALBUM:
        *number = key[0] == 'b' ? atoll(key + 1) : 0;
        return "SELECT 'b'||rowid, title, art, art_w, art_h, (SELECT count(*) FROM media WHERE album_id=albums.rowid),"
               " artist, year, genre FROM albums WHERE rowid=?2";
      default:
        return nullptr;
    }
  }

  static long long AudioKeyRow(const char* key) {
    if (key[0] != 'a' || !key[1]) return 0;
    for (const char* p = key + 1; *p; ++p)
      if (*p < '0' || *p > '9') return 0;
    return atoll(key + 1);
  }

  static const char* BasicSql(int kind) {
    switch (static_cast<Kind>(kind)) {
      case Kind::Image:
        return "SELECT ?1 AS path,title,width,height,exif_date,size,make,model,flash,focal,exif_mdate,mime,"
               "orientation,lat,lon,datum,uid,mtime,container,color,composition,preference,iso,exposure,fnumber "
               "FROM media WHERE folder=?3 AND name=?4 AND kind=0";
      case Kind::Audio:
        return "SELECT ?1 AS path,title,size,mime,acodec,duration,artist,composer,samplerate,channels,genre,"
               "(SELECT title FROM albums WHERE rowid=album_id),track,mood,preference,date,uid,mtime,bitrate "
               "FROM media WHERE folder=?3 AND name=?4 AND kind=1";
      case Kind::Video:
        return "SELECT ?1 AS path,title,size,container,duration,bitrate,width,height,vcodec,acodec,framerate,"
               "preference,channels,samplerate,uid,artist FROM media WHERE folder=?3 AND name=?4 AND kind=2";
      case Kind::Text:
        return "SELECT ?1 AS path,title,size,mtime,mime,uid FROM media WHERE folder=?3 AND name=?4 AND kind=3";
      default:
        return "SELECT ?1 AS path FROM media WHERE 0";
    }
  }

  static const char* ExtraSql(int kind) {
    switch (static_cast<Kind>(kind)) {
      case Kind::Image:
        return "SELECT ?1 AS path,title,size,mtime,uid,mime,make,model,width,height,exif_date,exif_mdate FROM media "
               "WHERE folder=?3 AND name=?4 AND kind=0";
      case Kind::Audio:
        return "SELECT ?1 AS path,title,size,'a'||rowid,'b'||album_id,mime,uid,genre,track,year,mtime FROM media "
               "WHERE folder=?3 AND name=?4 AND kind=1";
      case Kind::Video:
        return "SELECT ?1 AS path,title,size,container,duration,bitrate,uid,mime,width,height,vcodec,acodec,framerate,"
               "channels,samplerate,mtime,date FROM media WHERE folder=?3 AND name=?4 AND kind=2";
      default:
        return "SELECT ?1 AS path FROM media WHERE 0";
    }
  }

  static const char* ThumbSql() { return Store::ThumbSql(); }

  struct Job {
    std::string path;
    bool image;
    std::chrono::steady_clock::time_point queued;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  Store store_;
  bool started_ = false, stop_ = false, go_ = false, analysis_ = true;
  std::string thumbDir_;
  int box_ = 160;
  MetadataEventCallbackFn callback_ = nullptr;
  std::deque<Job> queue_;
  AnalysisBackend backend_;
  std::thread worker_;
};

}  // namespace

}  // namespace arlenth

using arlenth::Library;

int ArlenthInit(const char* configPath, MetadataEventCallbackFn callback) {
  return Library::Get().Init(configPath, callback);
}
int ArlenthAPI(int request, MetadataRequest* record) { return Library::Get().Request(request, record); }
int ArlenthRead(int kind, const char* key, char*** table, int* rows, int* columns) {
  return Library::Get().Read(kind, key, table, rows, columns);
}
int ArlenthTerminate() { return Library::Get().Terminate(); }
