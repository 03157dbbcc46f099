/*
 * Decides which file names count as media or companions, pairs the two by base name, and converts
 * and compares paths. Apart from the set inside ExtensionSet nothing here keeps state, and only
 * RealPath touches the file system. The scanner works in UTF-8 throughout: Utf16ToUtf8 is used on
 * the way in, Utf8ToUtf16 just before a callback.
 */
#include "Names.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace bremwick {

// Bytes of multi-byte UTF-8 characters lie outside A-Z, so they pass through unchanged.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ExtensionSet::Add(const std::string& ext) {
  std::string e = ext;
  if (!e.empty() && e[0] != '.') e.insert(e.begin(), '.');
  // Rejects "" and a lone "."; "srt" has become ".srt" by now and passes.
  if (e.size() < 2) return false;
  exts_.insert(LowerAscii(e));
  return true;
}

bool ExtensionSet::Matches(const std::string& fileName) const {
  size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;  // ".hidden" has no extension
  return exts_.count(LowerAscii(fileName.substr(dot))) != 0;
}

std::string BaseName(const std::string& fileName) {
  size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || dot == 0) return fileName;
  return fileName.substr(0, dot);
}

std::map<std::string, std::vector<std::string>> GroupCompanions(const std::vector<std::string>& media,
                                                                const std::vector<std::string>& companions) {
  std::map<std::string, std::vector<std::string>> byBase;
  // Base names are compared with case, unlike extensions: "A.srt" does not join "a.mkv".
  for (const auto& c : companions) byBase[BaseName(c)].push_back(c);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& m : media) {
    // Creates the entry even without companions, so the scan still reports that media file.
    auto& list = out[m];
    auto it = byBase.find(BaseName(m));
    if (it != byBase.end()) {
      // Copied rather than moved, because "a.mkv" and "a.mp4" share the same companions.
      list = it->second;
      std::sort(list.begin(), list.end());
    }
  }
  return out;
}

bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  out->reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    unsigned cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    // Must precede the loop below, which would otherwise read past the end of a cut-off sequence.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below the two-byte minimum 0x80, and is refused.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

bool Utf16ToUtf8(const std::u16string& in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs a low one right after it; the length test comes first to keep the
      // index in range.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

std::string TrimTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool PathIsUnder(const std::string& path, const std::string& dir) {
  // The general test below would look for a slash at index 1, which "/a" lacks.
  if (dir == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, dir.size(), dir) != 0) return false;
  // The slash test keeps "/a/bc" out of "/a/b". The comparison is purely textual, so links must be
  // resolved beforehand where they matter.
  return path.size() == dir.size() || path[dir.size()] == '/';
}

std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  // Fails for a path that does not exist; errno stays set, and WalkTree reports it.
  if (!realpath(path.c_str(), buf)) return std::string();
  return buf;
}

}  // namespace bremwick
