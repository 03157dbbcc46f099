// The input is split at its first NUL into two texts; every routine gets them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "folder/Dunmere.h"

// Passes two texts cut from the input through the folder routines, and the raw bytes through the
// AVC configuration parser. What that parser finds then feeds the profile lookup, together with
// sizes derived from the input lengths. Results that are allocated are released at once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  // Without a NUL the first text is the whole input and the second is empty.
  std::string a = all.substr(0, nul), b = nul == std::string::npos ? std::string() : all.substr(nul + 1);
  b = b.substr(0, b.find('\0'));
  free(MonthOfDate(a.c_str()));
  free(ParentFolderName(a.c_str()));
  free(MetaFilePathOf(a.c_str()));
  if (QLMString* s = ReplaceInfoValue(a.c_str(), b.c_str(), "12")) QLMStringFree(s);
  MediaKindOfExtension(a.c_str());
  ImageProfileField(a.c_str(), static_cast<int>(size) * 37, static_cast<int>(b.size()) * 11);
  FourthFieldOf(MEDIA_VIDEO, a.c_str());
  // These starting values go on to the profile lookup for whatever the parser leaves unset.
  int profile = -1, constraints = 0, level = -1;
  ParseAvcConfig(data, static_cast<int>(size), &profile, &constraints, &level);
  VideoFacts facts;
  facts.upperExtension = a.c_str();
  facts.container = b.c_str();
  facts.vcodec = "h264";
  facts.acodec = b.c_str();
  facts.width = static_cast<int>(size) * 37;
  facts.height = static_cast<int>(b.size()) * 11;
  facts.avcProfile = profile;
  facts.avcConstraints = constraints;
  facts.avcLevel = level;
  VideoProfileName(&facts);
  // The call without a buffer returns the size needed; the second call fills a buffer of that
  // size.
  int n = fqlm_string_UTF8_to_Unicode(a.c_str(), nullptr);
  if (n > 0) {
    std::u16string w(static_cast<size_t>(n), u'\0');
    fqlm_string_UTF8_to_Unicode(a.c_str(), &w[0]);
    int m = fqlm_string_UnicodeConvert(w.c_str(), nullptr);
    if (m > 0) {
      std::string back(static_cast<size_t>(m), '\0');
      fqlm_string_UnicodeConvert(w.c_str(), &back[0]);
    }
  }
  std::string t = a;
  ToUpperAscii(&t[0]);
  ToLowerAscii(&t[0]);
  return 0;
}
