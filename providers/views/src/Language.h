// The language layer: a built-in table per language in place of loadable language libraries.
// Each gives the titles of the unknown-album, -artist and -genre groups, the first-level group
// labels of the Title views, the rule that clusters a title into group and subgroup labels, and
// the collation handed to the presenter.
#pragma once

#include <string>
#include <vector>

namespace ostvik {

using ClusterFn = void (*)(int level, const char16_t* title, char16_t* out /* 512 units */);

struct LanguageTable {
  const char* library;  // the name the language tag selects ("us.dll")
  const char* locale;   // collation locale
  const char16_t* album;
  const char16_t* singer;
  const char16_t* genre;
  std::vector<std::u16string> titleGroups;  // at most five
  ClusterFn cluster;
};

// The library name for a language tag, null when the tag is unknown.
const char* LibraryForTag(const std::string& tag);
// The built-in table of a library name, null when it is not built in (cannot be loaded).
const LanguageTable* LoadLanguage(const char* library);

// The language data the views read (UTF-8 copies), set by SelectLanguage.
struct LanguageData {
  std::string unknownAlbum, unknownArtist, unknownGenre;  // each at most 99 bytes
  std::vector<std::string> titleGroups;
  ClusterFn cluster = nullptr;
};
const LanguageData& Language();
// Takes the language functions of `table` (null: the built-in fallback titles, no cluster and no
// collation) and hands the collation to the presenter.
void SelectLanguage(const LanguageTable* table);

// "mCompareStr16": compares two UTF-16 texts given with their byte lengths: 0 when the selected
// language's collation holds them equal at secondary strength (case aside), non-zero otherwise.
// The presenter asks no more than that.
int CompareStr16(void* ctx, int len1, const void* text1, int len2, const void* text2);

// The same equality for two texts of ASCII only, without ICU.
bool IsAscii(const char16_t* s, size_t n);
bool AsciiEqualSecondary(const char16_t* a, size_t na, const char16_t* b, size_t nb);

// Cuts UTF-8 text to at most `max` bytes without splitting a character.
std::string CutUtf8(const std::string& s, size_t max);

}  // namespace ostvik
