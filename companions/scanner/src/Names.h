// Pure helpers of the scanner: extension sets, companion grouping and UTF-8/UTF-16 paths.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace bremwick {

// Extensions kept in lower case with their dot; lookups ignore ASCII case.
class ExtensionSet {
 public:
  // Accepts ".ext" (a missing dot is added); false for an empty extension.
  bool Add(const std::string& ext);
  bool Matches(const std::string& fileName) const;
  bool empty() const { return exts_.empty(); }
  void Clear() { exts_.clear(); }

 private:
  std::set<std::string> exts_;
};

std::string LowerAscii(std::string s);
// The name without its last extension ("a.b.srt" -> "a.b"); the whole name when it has none.
std::string BaseName(const std::string& fileName);

// Companions of each media file: the companion files of the folder with the same base name.
// Both lists are file names of one folder; the result holds every media name (sorted), with its
// companions sorted.
std::map<std::string, std::vector<std::string>> GroupCompanions(const std::vector<std::string>& media,
                                                                const std::vector<std::string>& companions);

// Strict conversions: false for text that is not valid UTF-8 (or UTF-16), so that a file name
// that cannot be carried in UTF-16 is never reported under a wrong name.
bool Utf8ToUtf16(const std::string& in, std::u16string* out);
bool Utf16ToUtf8(const std::u16string& in, std::string* out);

// `name` inside the folder `dir`.
std::string Join(const std::string& dir, const std::string& name);
// The canonical absolute path; empty when it cannot be resolved.
std::string RealPath(const std::string& path);

// "/a/b/" -> "/a/b"; keeps "/" itself.
std::string TrimTrailingSlash(std::string path);
// True when path equals dir or lies below it.
bool PathIsUnder(const std::string& path, const std::string& dir);

}  // namespace bremwick
