/*
 * Implements a growable UTF-16 string that tracks its length and buffer capacity and ends its text
 * with a zero. Public methods check their arguments and pass the work to a few helpers:
 * AssignRange and AppendRange for changes, FindImpl and CompareRange for searches and comparisons.
 * A string may have no buffer at all, which is distinct from an empty text and makes many calls
 * fail. The plain assigning methods fit the buffer to the text, while the variants with Cds in
 * their names keep a larger one and differ in how they treat empty input. Nothing here locks.
 */
#include "vxl/VXLString.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vxl/VXLConversion.h"
#include "wformat.h"

namespace {

VXLChar* AllocChars(int n) { return static_cast<VXLChar*>(malloc(static_cast<size_t>(n) * sizeof(VXLChar))); }

// Folds only ASCII letters, so the caseless methods treat accented and non-Latin letters as
// different from their other case.
VXLChar Lower(VXLChar c) { return (c >= u'A' && c <= u'Z') ? static_cast<VXLChar>(c + 32) : c; }

// Compares code unit values. A range of length 0 counts as equal, and FindImpl relies on that for
// empty patterns.
int CompareRange(const VXLChar* a, const VXLChar* b, int n, bool noCase) {
  for (int i = 0; i < n; ++i) {
    VXLChar x = noCase ? Lower(a[i]) : a[i];
    VXLChar y = noCase ? Lower(b[i]) : b[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// C runtime _wtoi/_wtoi64: blanks skipped, optional sign, digits; saturates on overflow.
int64_t ParseDecimal(const VXLChar* s, int64_t lo, int64_t hi) {
  while (*s == u' ' || (*s >= u'\t' && *s <= u'\r')) ++s;
  bool neg = false;
  // Only one sign is taken, so "+-5" stops at the minus and gives 0.
  if (*s == u'+' || *s == u'-') neg = (*s++ == u'-');
  uint64_t v = 0;
  // Negating lo directly would overflow, so 1 is added before and after. For int, a negative
  // number may reach 2147483648 and a positive one 2147483647.
  const uint64_t limit = neg ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
  bool over = false;
  for (; *s >= u'0' && *s <= u'9'; ++s) {
    // For int, "3000000000" passes the limit on its last digit and yields 2147483647. Further
    // digits are skipped without being added.
    if (!over) {
      v = v * 10 + static_cast<uint64_t>(*s - u'0');
      if (v > limit) over = true;
    }
  }
  if (over) return neg ? lo : hi;
  // Negating as unsigned and casting afterwards also works for the lowest value, whose magnitude
  // has no positive signed form.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

int VXLStrLenW(const VXLChar* text) {
  if (!text) return 0;
  int n = 0;
  while (text[n]) ++n;
  return n;
}

// ---------- construction ----------

VXLString::VXLString() {
  buffer_ = AllocChars(1);
  if (buffer_) {
    buffer_[0] = 0;
    capacity_ = 1;
  }
}

// The block is zeroed, so the string starts as an empty text with room for capacity - 1
// characters. A size outside the range leaves it without a buffer.
VXLString::VXLString(int capacity) {
  if (capacity <= 0 || capacity >= kMaxCapacity) return;
  buffer_ = static_cast<VXLChar*>(calloc(static_cast<size_t>(capacity), sizeof(VXLChar)));
  if (buffer_) capacity_ = capacity;
}

VXLString::VXLString(const VXLChar* text) {
  if (!text) return;
  int len = VXLStrLenW(text);
  buffer_ = AllocChars(len + 1);
  if (!buffer_) return;
  memcpy(buffer_, text, (static_cast<size_t>(len) + 1) * sizeof(VXLChar));
  length_ = len;
  capacity_ = len + 1;
}

// Takes over the capacity as well as the text, so room reserved in the source is also there in the
// copy.
VXLString::VXLString(const VXLString* other) {
  if (!other || !other->buffer_ || other->capacity_ <= 0) return;
  buffer_ = static_cast<VXLChar*>(calloc(static_cast<size_t>(other->capacity_), sizeof(VXLChar)));
  if (!buffer_) return;
  memcpy(buffer_, other->buffer_, static_cast<size_t>(other->length_) * sizeof(VXLChar));
  buffer_[other->length_] = 0;
  length_ = other->length_;
  capacity_ = other->capacity_;
}

VXLString::~VXLString() {
  free(buffer_);
  buffer_ = nullptr;
  length_ = 0;
  capacity_ = 0;
}

VXLString* VXLString::VXLStringCds() { return VXLStringCds(4); }

VXLString* VXLString::VXLStringCds(int capacity) {
  // The constructor with 0 makes a string without a buffer, which is then allocated here; the
  // constructor's kMaxCapacity check therefore does not apply. The caller owns the object and
  // deletes it.
  auto* s = new VXLString(0);
  if (capacity > 0) {
    s->buffer_ = static_cast<VXLChar*>(calloc(static_cast<size_t>(capacity), sizeof(VXLChar)));
    if (s->buffer_) s->capacity_ = capacity;
  }
  return s;
}

// ---------- helpers ----------

bool VXLString::Realloc(int newCapacity) {
  // newCapacity must be at least 1, since one place goes to the terminator. A smaller buffer cuts
  // the text: length 5 moved into capacity 4 keeps 3 characters. If allocation fails, the old
  // buffer and text stay as they were.
  VXLChar* nb = AllocChars(newCapacity);
  if (!nb) return false;
  int keep = length_ < newCapacity - 1 ? length_ : newCapacity - 1;
  if (keep > 0) memcpy(nb, buffer_, static_cast<size_t>(keep) * sizeof(VXLChar));
  nb[keep] = 0;
  free(buffer_);
  buffer_ = nb;
  capacity_ = newCapacity;
  length_ = keep;
  return true;
}

int VXLString::AssignRange(const VXLChar* src, int count, bool keepLarger) {
  // Assigning "abc" to a string of capacity 10 allocates a new buffer of 4 in the plain form, but
  // reuses the 10 with keepLarger. Pointers from GetBuffer or GetAt may dangle after either form.
  bool fits = keepLarger ? (buffer_ && count + 1 <= capacity_) : (buffer_ && count + 1 == capacity_);
  if (fits) {
    // memmove, because src may be a part of this very buffer. For the same reason the path below
    // frees the old buffer only after copying.
    memmove(buffer_, src, static_cast<size_t>(count) * sizeof(VXLChar));
    buffer_[count] = 0;
    length_ = count;
    return 1;
  }
  VXLChar* nb = AllocChars(count + 1);
  if (!nb) return 1;  // text unchanged; callers ignore the result
  memcpy(nb, src, static_cast<size_t>(count) * sizeof(VXLChar));
  nb[count] = 0;
  free(buffer_);
  buffer_ = nb;
  capacity_ = count + 1;
  length_ = count;
  return 1;
}

int VXLString::AppendRange(const VXLChar* src, int count) {
  if (count == 0) return 1;
  // Strictly less, because the terminator needs a place too: capacity 6 and length 3 take two more
  // characters but not three.
  if (buffer_ && length_ + count < capacity_) {
    memmove(buffer_ + length_, src, static_cast<size_t>(count) * sizeof(VXLChar));
    length_ += count;
    buffer_[length_] = 0;
    return 1;
  }
  // The new buffer fits exactly, so the next append allocates again. Calling Reserve first avoids
  // this when a text is built from many pieces.
  int newCap = length_ + count + 1;
  VXLChar* nb = AllocChars(newCap);
  if (!nb) return 1;
  if (length_ > 0) memcpy(nb, buffer_, static_cast<size_t>(length_) * sizeof(VXLChar));
  memcpy(nb + length_, src, static_cast<size_t>(count) * sizeof(VXLChar));  // src may be our own buffer
  nb[length_ + count] = 0;
  free(buffer_);
  buffer_ = nb;
  capacity_ = newCap;
  length_ += count;
  return 1;
}

// ---------- read access ----------

const VXLChar* VXLString::GetAt(int i) const {
  if (!buffer_ || i < 0 || i >= length_) return nullptr;
  return buffer_ + i;
}

// The block is as large as the whole capacity, not just the text, and belongs to the caller, who
// releases it with free or VXLMemFree.
VXLChar* VXLString::CopyText() const {
  if (!buffer_ || capacity_ <= 0) return nullptr;
  auto* block = static_cast<VXLChar*>(calloc(static_cast<size_t>(capacity_), sizeof(VXLChar)));
  if (!block) return nullptr;
  memcpy(block, buffer_, static_cast<size_t>(length_) * sizeof(VXLChar));
  block[length_] = 0;
  return block;
}

// A string without a buffer gives -1, the same as the text "-1"; a text without digits gives 0.
int VXLString::ToInt() const {
  if (!buffer_) return -1;
  return static_cast<int>(ParseDecimal(buffer_, INT_MIN, INT_MAX));
}

int64_t VXLString::ToInt64() const {
  if (!buffer_) return -1;
  return ParseDecimal(buffer_, INT64_MIN, INT64_MAX);
}

// Returns how many leading characters are not in set: "key=1" with "=" gives 3, and without a
// match the result is the full length.
int VXLString::SpanExcluding(const VXLChar* set) const {
  if (!buffer_ || !set) return 0;
  int i = 0;
  for (; i < length_; ++i) {
    for (const VXLChar* s = set; *s; ++s) {
      if (*s == buffer_[i]) return i;
    }
  }
  return i;
}

// ---------- comparison ----------

int VXLString::Compare(const VXLChar* text) const {
  if (!buffer_ || !text) return 1;
  int n = VXLStrLenW(text);
  if (n != length_) return 1;
  return CompareRange(buffer_, text, n, false);
}
int VXLString::Compare(const VXLString* o) const { return o ? Compare(o->buffer_) : 1; }

int VXLString::CompareNoCase(const VXLChar* text) const {
  if (!buffer_ || !text) return 1;
  int n = VXLStrLenW(text);
  if (n != length_) return 1;
  return CompareRange(buffer_, text, n, true);
}
int VXLString::CompareNoCase(const VXLString* o) const { return o ? CompareNoCase(o->buffer_) : 1; }

// Here pos counts in this string, while text is compared from its own start: "abcdef" with "cdx",
// pos 2 and count 2 is equal. A text shorter than count is different.
int VXLString::CompareN(const VXLChar* text, int pos, int count) const {
  if (!buffer_ || !text || pos < 0 || pos >= length_ || count <= 0 || pos + count > length_) return 1;
  if (VXLStrLenW(text) < count) return 1;
  return CompareRange(buffer_ + pos, text, count, false);
}
int VXLString::CompareN(const VXLString* o, int pos, int count) const {
  return o ? CompareN(o->buffer_, pos, count) : 1;
}

int VXLString::CompareNoCaseN(const VXLChar* text, int pos, int count) const {
  if (!buffer_ || !text || pos < 0 || pos >= length_ || count <= 0 || pos + count > length_) return 1;
  if (VXLStrLenW(text) < count) return 1;
  return CompareRange(buffer_ + pos, text, count, true);
}
int VXLString::CompareNoCaseN(const VXLString* o, int pos, int count) const {
  return o ? CompareNoCaseN(o->buffer_, pos, count) : 1;
}

// ---------- search ----------

// First match of pattern[0..patLen) at or after pos; patLen 0 matches at pos.
int VXLString::FindImpl(const VXLChar* pattern, int patLen, int pos, bool noCase) const {
  for (int i = pos; i + patLen <= length_; ++i) {
    if (CompareRange(buffer_ + i, pattern, patLen, noCase) == 0) return i;
  }
  return -1;
}

// An empty pattern is not found here, although FindImpl would match it; FindCds lets it through.
int VXLString::Find(const VXLChar* text) const {
  if (!buffer_ || !text || !*text) return -1;
  return FindImpl(text, VXLStrLenW(text), 0, false);
}
int VXLString::Find(const VXLString* o) const {
  if (!o || length_ == 0) return -1;
  return Find(o->buffer_);
}

// count limits how much of the pattern is used, not how far the search goes: "abd" with count 2
// looks for "ab". A count beyond the pattern's length uses all of it.
int VXLString::FindN(const VXLChar* text, int pos, int count) const {
  if (!buffer_ || !text || !*text || count <= 0 || pos < 0 || pos >= length_) return -1;
  int n = VXLStrLenW(text);
  return FindImpl(text, n < count ? n : count, pos, false);
}
int VXLString::FindN(const VXLString* o, int pos, int count) const { return o ? FindN(o->buffer_, pos, count) : -1; }

int VXLString::FindNoCase(const VXLChar* text) const {
  if (!text || !*text) return -1;
  return FindNoCaseN(text, 0, VXLStrLenW(text));
}
int VXLString::FindNoCase(const VXLString* o) const { return o ? FindNoCase(o->buffer_) : -1; }

int VXLString::FindNoCaseN(const VXLChar* text, int pos, int count) const {
  if (!buffer_ || !text || !*text || count <= 0 || pos < 0 || pos >= length_) return -1;
  int n = VXLStrLenW(text);
  return FindImpl(text, n < count ? n : count, pos, true);
}
int VXLString::FindNoCaseN(const VXLString* o, int pos, int count) const {
  // Unlike the raw text form, this one also refuses a count that reaches past the end of this
  // string.
  if (!o || o->length_ == 0 || pos + count > length_) return -1;
  return FindNoCaseN(o->buffer_, pos, count);
}

int VXLString::FindChar(VXLChar c) const {
  if (!buffer_ || c == 0) return -1;
  for (int i = 0; i < length_; ++i) {
    if (buffer_[i] == c) return i;
  }
  return -1;
}

int VXLString::FindCharReverse(VXLChar c) const {
  if (!buffer_ || c == 0) return -1;
  for (int i = length_ - 1; i >= 0; --i) {
    if (buffer_[i] == c) return i;
  }
  return -1;
}

// ---------- change ----------

int VXLString::Assign(const VXLChar* text) {
  if (!text) return 0;
  return AssignRange(text, VXLStrLenW(text), false);
}
int VXLString::Assign(const VXLString* o) {
  if (!o || o == this || !o->buffer_) return 0;
  return AssignRange(o->buffer_, o->length_, false);
}

// Here pos and count select a part of the source, and it must lie wholly inside; a range that runs
// over is refused rather than cut.
int VXLString::AssignN(const VXLChar* text, int pos, int count) {
  if (!text || !*text || count <= 0 || pos < 0 || pos + count > VXLStrLenW(text)) return 0;
  return AssignRange(text + pos, count, false);
}
int VXLString::AssignN(const VXLString* o, int pos, int count) {
  if (!o || o == this || !o->buffer_) return 0;
  return AssignN(o->buffer_, pos, count);
}

int VXLString::Append(const VXLChar* text) {
  if (!text) return 0;
  return AppendRange(text, VXLStrLenW(text));
}
int VXLString::Append(const VXLString* o) {
  // Appending a string object to itself is refused, but passing its buffer as raw text works,
  // since AppendRange allows for that.
  if (!o || o == this || !o->buffer_) return 0;
  return AppendRange(o->buffer_, o->length_);
}

int VXLString::AppendN(const VXLChar* text, int pos, int count) {
  if (!text || !*text || count <= 0 || pos < 0 || pos + count > VXLStrLenW(text)) return 0;
  return AppendRange(text + pos, count);
}
int VXLString::AppendN(const VXLString* o, int pos, int count) {
  if (!o || o == this || !o->buffer_) return 0;
  return AppendN(o->buffer_, pos, count);
}

int VXLString::AppendInt(int value) {
  VXLChar digits[16];
  int n = 0;
  // Widened to 64 bits so that the lowest int can be negated.
  int64_t v = value;
  bool neg = v < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  do {
    // The digits come out lowest first, 305 as 5, 0, 3, and are turned round when copied into
    // text.
    digits[n++] = static_cast<VXLChar>(u'0' + u % 10);
    u /= 10;
  } while (u);
  VXLChar text[18];
  int k = 0;
  if (neg) text[k++] = u'-';
  while (n) text[k++] = digits[--n];
  AppendRange(text, k);
  return 1;
}

// A number is written into a buffer of at least 65 characters (a smaller one is replaced).
bool VXLString::EnsureNumberBuffer() {
  if (capacity_ > 64) return true;
  // The old text is dropped, not copied, and length_ is left as it was; callers write the number
  // and set the length straight away.
  VXLChar* nb = static_cast<VXLChar*>(calloc(65, sizeof(VXLChar)));
  if (!nb) return false;
  free(buffer_);
  buffer_ = nb;
  capacity_ = 65;
  return true;
}

// _itow: radix 10 writes a sign; every other radix writes the 32-bit pattern unsigned.
int VXLString::SetFromIntImpl(int value, int radix, bool fit) {
  // The buffer check comes last because it may discard the text; a bad radix must leave the string
  // unchanged.
  if (!buffer_ || radix < 2 || radix > 36 || !EnsureNumberBuffer()) return 0;
  // The longest case is radix 2 with 32 digits.
  VXLChar digits[40];
  int n = 0;
  bool neg = radix == 10 && value < 0;
  // Unsigned subtraction gives the magnitude even for the lowest int. The value -1 becomes "-1" in
  // radix 10 but "ffffffff" in radix 16.
  uint32_t u = neg ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    unsigned d = u % static_cast<unsigned>(radix);
    digits[n++] = static_cast<VXLChar>(d < 10 ? u'0' + d : u'a' + d - 10);
    u /= static_cast<unsigned>(radix);
  } while (u);
  int k = 0;
  if (neg) buffer_[k++] = u'-';
  while (n) buffer_[k++] = digits[--n];
  buffer_[k] = 0;
  length_ = k;
  // The plain form shrinks the buffer to the number's length; SetFromIntCds passes false and keeps
  // the room for the next number.
  if (fit && capacity_ != length_ + 1 && !Realloc(length_ + 1)) return 0;
  return 1;
}

int VXLString::SetFromInt(int value, int radix) { return SetFromIntImpl(value, radix, true); }

int VXLString::Format(const VXLChar* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = FormatV(format, ap);
  va_end(ap);
  return n;
}

int VXLString::FormatV(const VXLChar* format, va_list args) {
  // One per call (Format runs on many threads), and not cleared: the formatter writes the text
  // and its end, and only those are read. Clearing all of it cost more than a short answer head.
  std::unique_ptr<VXLChar[]> scratch(new VXLChar[kFormatScratch]);
  int n = vxl::FormatWide(scratch.get(), kFormatScratch, format, args);
  // The old text is replaced only after formatting is done, so the arguments may point into this
  // string's own buffer.
  AssignRange(scratch.get(), n, false);
  return length_;
}

int VXLString::Remove(int pos, int count) {
  if (!buffer_ || count <= 0 || pos < 0 || pos + count > length_) return 0;
  // Spare room is kept, as capacity shrinks by as much as the text. Removing 3 characters at 1
  // from "hello" in a buffer of 6 copies "h" and "o" into a buffer of 3.
  int newCap = capacity_ - count;
  VXLChar* nb = AllocChars(newCap > 0 ? newCap : 1);
  if (!nb) {
    VXLDebugPrintA("[VXLString] Insufficiant Memory!!");
    return 0;
  }
  memcpy(nb, buffer_, static_cast<size_t>(pos) * sizeof(VXLChar));
  memcpy(nb + pos, buffer_ + pos + count, static_cast<size_t>(length_ - pos - count) * sizeof(VXLChar));
  length_ -= count;
  nb[length_] = 0;
  free(buffer_);
  buffer_ = nb;
  capacity_ = newCap > 0 ? newCap : 1;
  return 1;
}

int VXLString::DropLeft(int n) {
  if (n < 0 || n > length_) return 0;
  // Remove refuses a count of 0, but dropping nothing counts as success here.
  if (n == 0) return 1;
  return Remove(0, n);
}

// Only the space character is trimmed, not tabs or line ends.
void VXLString::TrimLeft() {
  if (!buffer_) return;
  int n = 0;
  while (n < length_ && buffer_[n] == u' ') ++n;
  if (n > 0) Remove(0, n);
}

void VXLString::TrimRight() {
  if (!buffer_) return;
  int end = length_;
  while (end > 1 && buffer_[end - 1] == u' ') --end;
  length_ = end;
  buffer_[end] = 0;
  if (capacity_ != length_ + 1) Realloc(length_ + 1);
}

// The left side goes first: it empties a text made of blanks only, whereas TrimRight by itself
// leaves the first character, blank or not. The final count ends the text at the first zero
// character, should it contain one.
void VXLString::Trim() {
  TrimLeft();
  TrimRight();
  if (buffer_) length_ = VXLStrLenW(buffer_);
}

void VXLString::Truncate(int n) {
  if (!buffer_ || n < 0 || n >= capacity_) return;
  // Besides shortening, this accepts text that a caller wrote straight into the buffer of an empty
  // string: the length is still 0 then and is set to n. With text present, a larger n is ignored.
  if (n < length_ || length_ == 0) {
    length_ = n;
    buffer_[n] = 0;
  }
}

// Sets the capacity to exactly n, so it can shrink too, and a text longer than n - 1 is cut. It
// replaces the buffer, which makes earlier pointers into it invalid.
void VXLString::Reserve(int n) {
  if (n <= 0 || n == capacity_) return;
  if (!buffer_) {
    if (capacity_ != 0) return;
    buffer_ = static_cast<VXLChar*>(calloc(static_cast<size_t>(n), sizeof(VXLChar)));
    if (buffer_) capacity_ = n;
    length_ = 0;
    return;
  }
  // The text runs up to its terminator (a caller may have written into the buffer).
  int len = 0;
  while (len < capacity_ && buffer_[len]) ++len;
  length_ = len;
  Realloc(n);
}

// Keeps the buffer and zeroes all of it, not just its first character, so nothing of the old text
// remains behind the new end.
void VXLString::Clear() {
  length_ = 0;
  if (buffer_) memset(buffer_, 0, static_cast<size_t>(capacity_) * sizeof(VXLChar));
}

// Never changes the length, so the range must lie within the present text. Exactly count
// characters are read from source, without looking for a terminator.
int VXLString::OverwriteAt(int pos, int count, const VXLChar* source) {
  if (count <= 0 || pos < 0 || pos > length_ || pos + count > length_ || !source || capacity_ <= 0 || !buffer_)
    return 0;
  memmove(buffer_ + pos, source, static_cast<size_t>(count) * sizeof(VXLChar));
  return 1;
}

// ---------- new strings ----------

VXLString* VXLString::Mid(int pos, int count) const {
  if (!buffer_ || pos < 0 || pos >= length_ || count < 0 || pos + count > length_) return nullptr;
  auto* s = new VXLString();
  s->AssignRange(buffer_ + pos, count, false);
  return s;
}

// A missing or empty marker stands for the start or end of the text. For "a<b>c" with "<" and ">",
// from is 2, the end marker is found at 3 and the result is "b". Null means that a marker was not
// found or that nothing lies between them; the caller owns the result.
VXLString* VXLString::ExtractBetween(const VXLString* begin, const VXLString* end) const {
  if (!buffer_ || length_ == 0) return nullptr;
  bool hasBegin = begin && begin->buffer_ && begin->length_ > 0;
  bool hasEnd = end && end->buffer_ && end->length_ > 0;
  int from = 0;
  if (hasBegin) {
    int b = FindImpl(begin->buffer_, begin->length_, 0, false);
    if (b < 0) return nullptr;
    from = b + begin->length_;
    if (from >= length_) return nullptr;
  }
  int to = length_;
  if (hasEnd) {
    // The search starts behind the first marker, so both markers may be the same, such as a pair
    // of quotes.
    int e = FindImpl(end->buffer_, end->length_, from, false);
    if (e < 0 || e == from) return nullptr;
    to = e;
  }
  auto* s = new VXLString();
  s->AssignRange(buffer_ + from, to - from, false);
  return s;
}

// ---------- ContentDirectory-side variants ----------

int VXLString::AssignCds(const VXLChar* text) {
  if (!text) return 0;
  return AssignRange(text, VXLStrLenW(text), true);
}
int VXLString::AssignCds(const VXLString* o) {
  if (!o || o == this) return 0;
  // An empty source, or one without a buffer, empties this string and returns 1; the plain Assign
  // refuses a source without a buffer and keeps the old text.
  if (!o->buffer_ || o->length_ == 0) {
    if (buffer_) {
      length_ = 0;
      buffer_[0] = 0;
    }
    return 1;
  }
  return AssignRange(o->buffer_, o->length_, true);
}

int VXLString::AssignNCds(const VXLChar* text, int pos, int count) {
  if (!text || !*text || count <= 0 || pos < 0 || pos + count > VXLStrLenW(text)) return 0;
  return AssignRange(text + pos, count, true);
}
int VXLString::AssignNCds(const VXLString* o, int pos, int count) {
  if (!o || o == this || !o->buffer_) return 0;
  return AssignNCds(o->buffer_, pos, count);
}

int VXLString::SetFromIntCds(int value, int radix) { return SetFromIntImpl(value, radix, false); }

int VXLString::SetFromUInt64(uint64_t value) {
  if (!buffer_ || !EnsureNumberBuffer()) return 0;
  // The largest 64-bit value has 20 digits.
  VXLChar digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<VXLChar>(u'0' + value % 10);
    value /= 10;
  } while (value);
  int k = 0;
  while (n) buffer_[k++] = digits[--n];
  buffer_[k] = 0;
  length_ = k;
  return 1;
}

// Trims like TrimRight but leaves the buffer in place, so no allocation takes place and pointers
// into it stay valid.
void VXLString::TrimRightCds() {
  if (!buffer_) return;
  int end = length_;
  while (end > 1 && buffer_[end - 1] == u' ') --end;
  length_ = end;
  buffer_[end] = 0;
}

// An empty pattern matches at 0, even in an empty string, where Find would return -1.
int VXLString::FindCds(const VXLChar* text) const {
  if (!buffer_ || !text) return -1;
  return FindImpl(text, VXLStrLenW(text), 0, false);
}
int VXLString::FindCds(const VXLString* o) const { return o ? FindCds(o->buffer_) : -1; }

// A count of 0 is allowed and matches at pos, provided pos lies within the text.
int VXLString::FindNCds(const VXLChar* text, int pos, int count) const {
  if (!buffer_ || !text || count < 0 || pos < 0 || pos >= length_) return -1;
  int n = VXLStrLenW(text);
  return FindImpl(text, n < count ? n : count, pos, false);
}

int VXLString::FindNoCaseNCds(const VXLChar* text, int pos, int count) const {
  if (!buffer_ || !text || count < 0 || pos < 0 || pos >= length_) return -1;
  // A pattern shorter than count fails here, whereas FindNCds would search for the part that is
  // there.
  if (VXLStrLenW(text) < count) return -1;
  return FindImpl(text, count, pos, true);
}

int VXLString::FindNoCaseCds(const VXLChar* text) const {
  if (!text) return -1;
  return FindNoCaseNCds(text, 0, VXLStrLenW(text));
}

int VXLString::FindCharCds(VXLChar c) const {
  if (!buffer_) return -1;
  // Searching for the zero character finds the terminator, so the result is the length, not -1 as
  // in FindChar.
  if (c == 0) return length_;
  return FindChar(c);
}
