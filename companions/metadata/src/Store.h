// The metadata database: one row per file, its thumbnails, and the albums.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace arlenth {

struct FileIdentity {
  int64_t dev = 0, ino = 0, size = 0, mtime = 0;
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime;
  }
};

// A row to write: column name (one of the media columns) and its text, absent columns NULL.
using Columns = std::vector<std::pair<const char*, std::string>>;

struct ThumbRow {
  int width, height;
  int64_t bytes;
  std::string file;
};

struct AlbumInfo {
  std::string title, artist, year, genre, art;
  int artWidth = 0, artHeight = 0;
};

class Store {
 public:
  ~Store();
  // Opens the store at `path`, creating or upgrading its tables. `thumbDir` is the folder the
  // analysis writes thumbnails to: the store names the files inside it by their names only.
  bool Open(const std::string& path, const std::string& thumbDir = std::string());
  void Close();

  // Transactions are batched: writes join the open one; Commit ends it (false when that failed
  // and the writes since the last commit are lost).
  bool Commit();
  void MaybeCommit();  // after enough writes
  // Commits, then copies the write-ahead log back into the store and cuts it to nothing when
  // anything was written since the last time: for when the writes have ended for a while (the
  // log kept every page written since its last checkpoint, some 4 MB after an index, for as
  // long as the store stayed open). Not for the path of each file: it writes the store through.
  bool TruncateLog();

  // What the store holds for the file at `path` whose identity is now `id`, in one statement: its
  // row, unchanged; else a row of the same identity under another path (a hard link, set in
  // *twin); else nothing of use (a new file, or one changed since its row was written).
  enum class Known { Unchanged, Twin, New };
  Known Lookup(const std::string& path, const FileIdentity& id, std::string* twin);
  bool CopyFrom(const std::string& donor, const std::string& path, const std::string& uid);
  bool SetUid(const std::string& path, const std::string& uid);
  // The file's rows, for a path that has none: a new file, or one whose rows Delete just removed.
  bool Write(const std::string& path, const Columns& cols, const std::vector<ThumbRow>& thumbs);
  // The album row for title/artist (created when missing; art set when it has none); 0 on failure.
  int64_t Album(const AlbumInfo& a);
  // Deletes the file's rows; the thumbnail files no other row uses are returned for removal.
  std::vector<std::string> Delete(const std::string& path);
  std::vector<std::string> AllPaths();
  std::vector<std::string> UnusedAlbumArt();  // removes albums without tracks, returns their art
  void ForgetEmptyFolders();                  // removes the folders no file is in any more
  std::string FirstThumb(const std::string& path);
  bool SetAnalysis(const std::string& path, int colour, int composition);
  bool Analysed(const std::string& path);  // colour and composition known
  int KindOf(const std::string& path);     // -1 unknown

  // The rows of `sql` as sqlite3_get_table hands them out (free with sqlite3_free_table: the
  // column names first, NULL values as null pointers), with `key` bound to ?1, `number` to ?2,
  // and where `key` is a path, its folder's number to ?3 and its name to ?4 (media rows are
  // found by those: see Store.cpp), where the statement names them. 0, or 37 when the store
  // fails.
  int Table(const char* sql, const std::string& key, int64_t number, char*** table, int* rows, int* cols);
  // The statement of the thumbnail table of the file whose path is ?1, for Table: path, index,
  // width, height, "WxH", bytes and the thumbnail's whole path.
  static const char* ThumbSql();

  // Statements compiled from SQL text since Open: each text once while it stays cached.
  int64_t Prepares() const { return prepares_; }
  // Statements run since Open (for tests).
  int64_t StatementsRun() const { return uses_; }
  // Virtual machine steps of the cached statements since Open (for tests: the work of a look-up
  // without timing it).
  int64_t StepsRun() const;

  // A compiled statement: the connection's cached one, or one of its own (`owned`) once the
  // cache is full, finalized after its use.
  struct Prepared {
    sqlite3_stmt* s;
    bool owned;
  };

 private:
  bool Exec(const char* sql);
  int Layout();  // PRAGMA user_version, -1 when unreadable
  bool OpenLayout(const std::string& thumbDir);
  bool Upgrade(const std::string& thumbDir);
  bool MostlyFree();  // more than half the pages free
  bool AddLaterColumns();
  bool ReadThumbDir(const std::string& configured);
  // Binds thumbnail file `file` of row `idx` in its shortest form: ?at the name inside the
  // thumbnail folder, ?at+1 the whole path, neither when it is the name the analysis gives it
  // from `identity` ("<dev>_<ino>_<mtime>", empty when unknown).
  void BindThumbFile(sqlite3_stmt* s, int at, const std::string& file, int64_t idx, const std::string& identity) const;
  bool ThumbInUse(const std::string& file);
  // Where a path's media row is: its folder's row (0: not known, or not added) and its name.
  struct Place {
    int64_t folder;
    std::string name;
  };
  Place PlaceOf(const std::string& path, bool add);
  bool LoadFolders();
  std::unordered_map<std::string, int64_t> folders_;  // folder path -> row, all of them
  // The connection's compiled statement for `sql`, reset and unbound; null on failure. Kept
  // until Close (a few dozen texts: the column lists of Write vary little).
  Prepared Prepare(const std::string& sql);
  static constexpr size_t kMaxCached = 128;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  int64_t prepares_ = 0;
  int64_t uses_ = 0;
  // The path the last Lookup found no row of, until a row is written for it: its Delete has
  // nothing to remove.
  std::string absent_;
  // The path KindOf answered last and its answer, until the store writes again: each read of a
  // file's records asks its kind first, and a file is read several times in a row.
  std::string kindPath_;
  int kind_ = -1;
  bool kindKnown_ = false;
  // The store's thumbnail folder (recorded in it), empty when it has none.
  std::string thumbDir_;
  sqlite3* db_ = nullptr;
  bool inTxn_ = false;
  int64_t changesAtTruncate_ = 0;  // sqlite3_total_changes64 when the log was last cut; -1: cut it
  int writes_ = 0;
  void Begin();
};

}  // namespace arlenth
