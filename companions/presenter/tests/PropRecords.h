// The property records of a store file as rows, for tests that check how values are kept.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Store.h"

// Every row of every record, with its set (set_id, row).
inline std::vector<std::pair<int64_t, veltroy::PropRow>> StoredPropRows(sqlite3* db) {
  std::vector<std::pair<int64_t, veltroy::PropRow>> all;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT set_id, rows FROM prop_sets ORDER BY set_id", -1, &st, nullptr) != SQLITE_OK)
    return all;
  std::vector<veltroy::PropRow> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (!veltroy::decodePropRows(sqlite3_column_blob(st, 1), static_cast<size_t>(sqlite3_column_bytes(st, 1)), &rows))
      rows.push_back(veltroy::PropRow{-1, -1, -1, -1, -1, -1, "malformed"});
    for (auto& r : rows) all.emplace_back(sqlite3_column_int64(st, 0), std::move(r));
  }
  sqlite3_finalize(st);
  return all;
}

inline std::vector<std::pair<int64_t, veltroy::PropRow>> StoredPropRows(const std::string& path) {
  sqlite3* db = nullptr;
  std::vector<std::pair<int64_t, veltroy::PropRow>> all;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) all = StoredPropRows(db);
  sqlite3_close(db);
  return all;
}

// Rows of the given property ids whose value is kept as a key of prop_texts (keyed true) or not.
inline int64_t CountKept(const std::string& path, std::vector<int64_t> infos, bool keyed) {
  int64_t n = 0;
  for (const auto& [set, r] : StoredPropRows(path))
    if (std::find(infos.begin(), infos.end(), r.info) != infos.end() &&
        (r.kind == veltroy::PropRecordWriter::kValueKey) == keyed)
      ++n;
  return n;
}

// Adds `row` to the record of `set` on `db`, as a writer of the store does.
inline bool AppendPropRow(sqlite3* db, int64_t set, const veltroy::PropRow& row) {
  std::vector<veltroy::PropRow> rows;
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db, "SELECT rows FROM prop_sets WHERE set_id = ?", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_bind_int64(st, 1, set) == SQLITE_OK;
  if (ok && sqlite3_step(st) == SQLITE_ROW)
    ok = veltroy::decodePropRows(sqlite3_column_blob(st, 0), static_cast<size_t>(sqlite3_column_bytes(st, 0)), &rows);
  sqlite3_finalize(st);
  rows.push_back(row);
  const std::string record = veltroy::encodePropRows(rows);
  ok = ok &&
       sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO prop_sets(set_id, rows) VALUES(?, ?)", -1, &st, nullptr) ==
           SQLITE_OK &&
       sqlite3_bind_int64(st, 1, set) == SQLITE_OK &&
       sqlite3_bind_blob(st, 2, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  return ok;
}
