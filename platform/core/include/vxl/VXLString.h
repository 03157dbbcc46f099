// VXLString: the one text type of the server core, a growable UTF-16 string.
//
// Growth is exact-fit: every change of size reallocates to exactly what is needed (no spare
// capacity). A string may have no buffer (null text, refused capacity, failed allocation);
// most operations then treat it as holding no text. Positions and counts are in characters.
// Results: comparisons give 0 for equal; searches give an index or -1; changes give 1 for done
// and 0 for refused. Operations whose names end in Cds are the ContentDirectory side's
// variants (see DMSApp.h).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "vxl/VXLTypes.h"

class VXLString {
 public:
  static constexpr int kMaxCapacity = 0x180000;  // capacities at or above are refused
  static constexpr int kFormatScratch = 32768;   // Format writes at most kFormatScratch-1 characters

  VXLString();                                 // capacity 1, empty
  explicit VXLString(int capacity);            // zeroed buffer; none for <= 0 or >= kMaxCapacity
  VXLString(const VXLChar* text);              // copy; no buffer for null
  explicit VXLString(const VXLString* other);  // copy of other's capacity and text
  ~VXLString();
  VXLString(const VXLString&) = delete;
  VXLString& operator=(const VXLString&) = delete;

  // ContentDirectory-side constructors: default capacity 4; no upper capacity limit.
  static VXLString* VXLStringCds();
  static VXLString* VXLStringCds(int capacity);

  // ---- read access ----
  int GetLength() const { return length_; }
  int GetCapacity() const { return capacity_; }
  VXLChar* GetBuffer() const { return buffer_; }
  const VXLChar* GetAt(int i) const;
  VXLChar* CopyText() const;  // malloc'd copy of capacity characters; free with VXLMemFree
  int ToInt() const;          // _wtoi rules; -1 without buffer
  int64_t ToInt64() const;    // _wtoi64 rules; -1 without buffer
  int SpanExcluding(const VXLChar* set) const;

  // ---- comparison: 0 equal, non-zero otherwise, 1 when either side is missing ----
  int Compare(const VXLChar* text) const;
  int Compare(const VXLString* other) const;
  int CompareNoCase(const VXLChar* text) const;
  int CompareNoCase(const VXLString* other) const;
  int CompareN(const VXLChar* text, int pos, int count) const;
  int CompareN(const VXLString* other, int pos, int count) const;
  int CompareNoCaseN(const VXLChar* text, int pos, int count) const;
  int CompareNoCaseN(const VXLString* other, int pos, int count) const;

  // ---- search: absolute index or -1 ----
  int Find(const VXLChar* text) const;
  int Find(const VXLString* other) const;
  int FindN(const VXLChar* text, int pos, int count) const;
  int FindN(const VXLString* other, int pos, int count) const;
  int FindNoCase(const VXLChar* text) const;
  int FindNoCase(const VXLString* other) const;
  int FindNoCaseN(const VXLChar* text, int pos, int count) const;
  int FindNoCaseN(const VXLString* other, int pos, int count) const;
  int FindChar(VXLChar c) const;
  int FindCharReverse(VXLChar c) const;

  // ---- change ----
  int Assign(const VXLChar* text);
  int Assign(const VXLString* other);
  int AssignN(const VXLChar* text, int pos, int count);
  int AssignN(const VXLString* other, int pos, int count);
  int Append(const VXLChar* text);
  int Append(const VXLString* other);
  int AppendN(const VXLChar* text, int pos, int count);
  int AppendN(const VXLString* other, int pos, int count);
  int AppendInt(int value);
  int SetFromInt(int value, int radix);
  // Formats like the Win32 wide vswprintf: %s and %ls take UTF-16 text
  // (const VXLChar*), %S and %hs narrow UTF-8 text, %c a UTF-16 unit; %d/%u/%x with l are
  // 32-bit (long was 32-bit there), with ll or I64 64-bit, with z/I pointer-sized.
  // Output beyond kFormatScratch-1 characters is cut. Returns the new length.
  int Format(const VXLChar* format, ...);
  int FormatV(const VXLChar* format, va_list args);
  int Remove(int pos, int count);
  int DropLeft(int n);
  void TrimLeft();
  void TrimRight();
  void Trim();
  void Truncate(int n);
  void Reserve(int n);
  void Clear();
  void ResetLength() { length_ = 0; }
  int OverwriteAt(int pos, int count, const VXLChar* source);

  // ---- new strings (caller deletes) ----
  VXLString* Mid(int pos, int count) const;
  VXLString* ExtractBetween(const VXLString* begin, const VXLString* end) const;

  // ---- ContentDirectory-side variants ----
  int AssignCds(const VXLChar* text);     // keeps a larger buffer
  int AssignCds(const VXLString* other);  // an empty other gives an empty text
  int AssignNCds(const VXLChar* text, int pos, int count);
  int AssignNCds(const VXLString* other, int pos, int count);
  int SetFromIntCds(int value, int radix);  // keeps the 65-character buffer
  int SetFromUInt64(uint64_t value);
  void TrimRightCds();                     // in place, capacity kept
  int FindCds(const VXLChar* text) const;  // empty pattern found at 0
  int FindCds(const VXLString* other) const;
  int FindNCds(const VXLChar* text, int pos, int count) const;
  int FindNoCaseNCds(const VXLChar* text, int pos, int count) const;
  int FindNoCaseCds(const VXLChar* text) const;
  int FindCharCds(VXLChar c) const;  // character 0 found at GetLength()

 private:
  bool Realloc(int newCapacity);  // exact size, keeps text up to min(length, newCapacity-1)
  int AssignRange(const VXLChar* src, int count, bool keepLarger);
  int AppendRange(const VXLChar* src, int count);
  bool EnsureNumberBuffer();
  int SetFromIntImpl(int value, int radix, bool fit);
  int FindImpl(const VXLChar* pattern, int patLen, int pos, bool noCase) const;

  int length_ = 0;
  int capacity_ = 0;
  VXLChar* buffer_ = nullptr;
};

// Length of a terminated UTF-16 text; 0 for null.
int VXLStrLenW(const VXLChar* text);
