// Small UTF-16 text helpers of the facade.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

namespace brannock {

size_t TextLength(const char16_t* text);
// A new[] copy; null for null.
char16_t* CopyText(const char16_t* text);
// Replaces *field with a copy of text; null or "" stores null. The previous text is released.
void SetText(char16_t** field, const char16_t* text);
bool TextEqual(const char16_t* a, const char16_t* b);   // exact; null equals only null
bool TextContains(const char* text, const char* part);  // false for null text

// UTF-8 copies made with the presenter's conversion, freed with free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Utf8Ptr = std::unique_ptr<char, FreeDeleter>;
using Wide16Ptr = std::unique_ptr<char16_t, FreeDeleter>;
Utf8Ptr ToUtf8(const char16_t* text);
Wide16Ptr ToWide(const char* text);

}  // namespace brannock
