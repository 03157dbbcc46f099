/*
 * Measures, copies, compares and converts null-terminated strings, with a null pointer kept
 * distinct from any text.
 */
#include "Text.h"

#include <cstring>

#include "presenter/Veltroy.h"

namespace brannock {

size_t TextLength(const char16_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

char16_t* CopyText(const char16_t* text) {
  if (!text) return nullptr;
  size_t n = TextLength(text);
  char16_t* copy = new char16_t[n + 1];
  std::memcpy(copy, text, (n + 1) * sizeof(char16_t));
  return copy;
}

void SetText(char16_t** field, const char16_t* text) {
  // Copying before the delete lets a caller pass the field's own text, or a part of it, back in.
  char16_t* next = (text && *text) ? CopyText(text) : nullptr;
  delete[] * field;
  *field = next;
}

bool TextEqual(const char16_t* a, const char16_t* b) {
  if (!a || !b) return a == b;
  // Counting a's terminator makes "ab" differ from "abc" at index 2.
  return std::char_traits<char16_t>::compare(a, b, TextLength(a) + 1) == 0;
}

bool TextContains(const char* text, const char* part) { return text && std::strstr(text, part) != nullptr; }

Utf8Ptr ToUtf8(const char16_t* text) { return Utf8Ptr(text ? Veltroy::ConvertUnicodeToUtf8(text) : nullptr); }

Wide16Ptr ToWide(const char* text) { return Wide16Ptr(text ? Veltroy::ConvertUtf8ToUnicode(text) : nullptr); }

}  // namespace brannock
