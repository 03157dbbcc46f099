// Fuzz target: the bytes are read as a stored property record (a damaged store row must fail or
// read as some rows, never past its bytes); rows it reads are written again to the same bytes'
// rows, and a value written in place or rows added after them read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Store.h"

using veltroy::PropRow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<PropRow> rows, again;
  if (!veltroy::decodePropRows(data, size, &rows)) return 0;
  const std::string record = veltroy::encodePropRows(rows);
  if (!veltroy::decodePropRows(record.data(), record.size(), &again) || again.size() != rows.size()) abort();
  for (size_t i = 0; i < rows.size(); ++i)
    if (again[i].entry != rows[i].entry || again[i].parent != rows[i].parent || again[i].info != rows[i].info ||
        again[i].attr != rows[i].attr || again[i].res != rows[i].res || again[i].kind != rows[i].kind ||
        again[i].value != rows[i].value)
      abort();
  // The last row's value replaced in place with the first bytes as text.
  std::string edited(reinterpret_cast<const char*>(data), size);
  veltroy::PropRowView found{};
  const std::string value(reinterpret_cast<const char*>(data), size < 12 ? size : 12);
  if (!veltroy::replacePropValue(&edited, rows.empty() ? 1 : rows.back().entry, 0,
                                 veltroy::PropRecordWriter::kValueText, value.data(), value.size(), &found))
    abort();
  if (!rows.empty()) {
    if (!veltroy::decodePropRows(edited.data(), edited.size(), &again) || again.size() != rows.size() ||
        again.back().value != value)
      abort();
    // A row added after the stored ones.
    veltroy::PropRecordWriter w;
    if (!w.resume(std::string(reinterpret_cast<const char*>(data), size))) abort();
    if (rows.back().entry < INT64_MAX) {
      w.add(rows.back().entry + 1, 2, 0, 0, -1, veltroy::PropRecordWriter::kValueText, value.data(), value.size());
      const std::string added = w.take();
      if (!veltroy::decodePropRows(added.data(), added.size(), &again) || again.size() != rows.size() + 1 ||
          again.back().value != value)
        abort();
    }
  }
  return 0;
}
