#include "Language.h"

#include <unicode/ucol.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "presenter/Veltroy.h"

namespace ostvik {
namespace {

// Tag -> library, compared in this order.
const char* const kTags[][2] = {
    {"ko-KR", "kor.dll"},          {"en-US", "us.dll"},     {"zh-CN", "cha.dll"},    {"zh-HK", "cha_hkg.dll"},
    {"bg-BG", "eu_BUL.dll"},       {"hr-HR", "eu_CRO.dll"}, {"cs-CZ", "eu_CZE.dll"}, {"da-DK", "eu_DAN.dll"},
    {"de-DE", "eu_DEU.dll"},       {"nl-NL", "eu_DUT.dll"}, {"en-GB", "eu_ENG.dll"}, {"et-EE", "eu_EST.dll"},
    {"fi-FI", "eu_FIN.dll"},       {"fr-FR", "eu_FRA.dll"}, {"el-GR", "eu_GRE.dll"}, {"hu-HU", "eu_HUN.dll"},
    {"it-IT", "eu_ITA.dll"},       {"lv-LV", "eu_LAT.dll"}, {"lt-LT", "eu_LTU.dll"}, {"nb-NO", "eu_NOR.dll"},
    {"pl-PL", "eu_POL.dll"},       {"ro-RO", "eu_ROM.dll"}, {"pt-PT", "eu_POR.dll"}, {"ru-RU", "eu_RUS.dll"},
    {"sr-Latin-CS", "eu_SER.dll"}, {"sk-SK", "eu_SLK.dll"}, {"es-ES", "eu_SPA.dll"}, {"sv-SE", "eu_SWE.dll"},
    {"tr-TR", "eu_TUR.dll"},
};

void Put(char16_t* out, const std::u16string& s) {
  size_t n = std::min<size_t>(s.size(), 511);
  std::memcpy(out, s.data(), n * sizeof(char16_t));
  out[n] = 0;
}

char16_t FirstLetter(const char16_t* t) {
  while (*t == u' ' || *t == u'\t') ++t;
  return *t;
}

char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
bool IsLatin(char16_t c) { return c >= u'A' && c <= u'Z'; }

// English: five alphabet ranges; the subgroup is the capital initial ("#" for anything else).
void ClusterEnglish(int level, const char16_t* title, char16_t* out) {
  char16_t c = UpperAscii(FirstLetter(title));
  if (level != 0) {
    Put(out, IsLatin(c) ? std::u16string(1, c) : u"#");
    return;
  }
  if (!IsLatin(c))
    Put(out, u"#");
  else if (c <= u'F')
    Put(out, u"A-F");
  else if (c <= u'L')
    Put(out, u"G-L");
  else if (c <= u'R')
    Put(out, u"M-R");
  else
    Put(out, u"S-Z");
}

// Korean: Hangul syllables by their initial consonant (19 initials, 588 syllables each), Latin
// letters and everything else together; the subgroup is the initial's jamo or the capital.
void ClusterKorean(int level, const char16_t* title, char16_t* out) {
  static const char16_t kJamo[19] = {0x3131, 0x3132, 0x3134, 0x3137, 0x3138, 0x3139, 0x3141, 0x3142, 0x3143, 0x3145,
                                     0x3146, 0x3147, 0x3148, 0x3149, 0x314A, 0x314B, 0x314C, 0x314D, 0x314E};
  char16_t c = UpperAscii(FirstLetter(title));
  if (c >= 0xAC00 && c <= 0xD7A3) {
    int initial = (c - 0xAC00) / 588;
    if (level != 0) {
      Put(out, std::u16string(1, kJamo[initial]));
      return;
    }
    static const char16_t* const kGroups[] = {u"\u3131-\u3139", u"\u3141-\u3145", u"\u3147-\u314A", u"\u314B-\u314E"};
    Put(out, kGroups[initial <= 5 ? 0 : initial <= 10 ? 1 : initial <= 14 ? 2 : 3]);
    return;
  }
  if (level != 0)
    Put(out, IsLatin(c) ? std::u16string(1, c) : u"#");
  else
    Put(out, u"A-Z#");
}

const LanguageTable kEnglishUS{"us.dll",          "en_US.UTF-8",    u"Unknown Album",
                               u"Unknown Artist", u"Unknown Genre", {u"A-F", u"G-L", u"M-R", u"S-Z", u"#"},
                               ClusterEnglish};
const LanguageTable kEnglishGB{"eu_ENG.dll",      "en_GB.UTF-8",    u"Unknown Album",
                               u"Unknown Artist", u"Unknown Genre", {u"A-F", u"G-L", u"M-R", u"S-Z", u"#"},
                               ClusterEnglish};
const LanguageTable kKorean{"kor.dll",
                            "ko_KR.UTF-8",
                            u"\uC568\uBC94\uC5C6\uC74C",
                            u"\uAC00\uC218\uC5C6\uC74C",
                            u"\uC7A5\uB974\uC5C6\uC74C",
                            {u"\u3131-\u3139", u"\u3141-\u3145", u"\u3147-\u314A", u"\u314B-\u314E", u"A-Z#"},
                            ClusterKorean};
const LanguageTable* const kBuiltIn[] = {&kEnglishUS, &kEnglishGB, &kKorean};

// The fallback titles when no language is loaded.
const char* const kFallbackAlbum = "\xEC\x95\xA8\xEB\xB2\x94\xEC\x97\x86\xEC\x9D\x8C";   // 앨범없음
const char* const kFallbackArtist = "\xEA\xB0\x80\xEC\x88\x98\xEC\x97\x86\xEC\x9D\x8C";  // 가수없음
const char* const kFallbackGenre = "\xEC\x9E\xA5\xEB\xA5\xB4\xEC\x97\x86\xEC\x9D\x8C";   // 장르없음

LanguageData g_data{kFallbackAlbum, kFallbackArtist, kFallbackGenre, {}, nullptr};

// The collation of the selected language at secondary strength (titles that differ only in case
// are one). The presenter only asks whether two titles are equal. Titles of plain ASCII are
// answered without ICU (see AsciiEqualSecondary); ICU's collator is opened on the first other
// title, so a library of ASCII titles never loads its collation code and data.
class Collation {
 public:
  explicit Collation(std::string locale) : locale_(std::move(locale)) {}
  ~Collation() {
    if (collator_) ucol_close(collator_);
  }
  Collation(const Collation&) = delete;
  Collation& operator=(const Collation&) = delete;

  // 0 when the texts are equal at secondary strength, non-zero otherwise.
  int Compare(const char16_t* a, size_t na, const char16_t* b, size_t nb) {
    if (IsAscii(a, na) && IsAscii(b, nb)) return AsciiEqualSecondary(a, na, b, nb) ? 0 : 1;
    std::lock_guard<std::mutex> lock(mu_);  // one collator; a UCollator is not shared across threads
    if (!collator_ && !Open()) return std::u16string(a, na).compare(std::u16string(b, nb));
    return ucol_strcoll(collator_, reinterpret_cast<const UChar*>(a), static_cast<int32_t>(na),
                        reinterpret_cast<const UChar*>(b), static_cast<int32_t>(nb));
  }

 private:
  bool Open() {
    UErrorCode status = U_ZERO_ERROR;
    // "en_US.UTF-8" names the locale "en_US": the encoding part is the C library's, not ICU's.
    collator_ = ucol_open(locale_.substr(0, locale_.find('.')).c_str(), &status);
    if (U_FAILURE(status)) {
      if (collator_) ucol_close(collator_);
      collator_ = nullptr;
      return false;
    }
    ucol_setStrength(collator_, UCOL_SECONDARY);
    return true;
  }

  std::string locale_;
  std::mutex mu_;
  UCollator* collator_ = nullptr;
};

// The collation of the selected language; shared with the presenter's notifying thread through
// the plain function pointer it is handed, so it is replaced only between notifications.
std::unique_ptr<Collation> g_collation;

std::string ToUtf8(const char16_t* s) {
  char* u = Veltroy::ConvertUnicodeToUtf8(s);
  std::string r = u ? u : "";
  free(u);
  return r;
}

}  // namespace

std::string CutUtf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

const char* LibraryForTag(const std::string& tag) {
  for (const auto& t : kTags)
    if (tag == t[0]) return t[1];
  return nullptr;
}

const LanguageTable* LoadLanguage(const char* library) {
  if (!library) return nullptr;
  for (const LanguageTable* t : kBuiltIn)
    if (std::strcmp(t->library, library) == 0) return t;
  return nullptr;
}

const LanguageData& Language() { return g_data; }

void SelectLanguage(const LanguageTable* table) {
  Veltroy* v = Veltroy::GetInstance();
  if (!table) {
    g_data = LanguageData{kFallbackAlbum, kFallbackArtist, kFallbackGenre, {}, nullptr};
    v->SetLangCollateFuction(nullptr);
    g_collation.reset();
    return;
  }
  LanguageData d;
  d.unknownAlbum = CutUtf8(ToUtf8(table->album), 99);
  d.unknownGenre = CutUtf8(ToUtf8(table->genre), 99);
  d.unknownArtist = CutUtf8(ToUtf8(table->singer), 99);
  for (const auto& g : table->titleGroups) d.titleGroups.push_back(CutUtf8(ToUtf8(g.c_str()), 511));
  d.cluster = table->cluster;
  g_data = std::move(d);
  g_collation = std::make_unique<Collation>(table->locale);
  v->SetLangCollateFuction(CompareStr16);
}

bool IsAscii(const char16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] > 0x7F) return false;
  return true;
}

// In the root collation (and the English and Korean tailorings, which leave Latin alone) every
// printable ASCII character has a primary weight of its own, a capital the same primary and
// secondary weights as its small letter, and the controls other than TAB, LF, VT, FF and CR are
// completely ignorable (Unicode Technical Standard #10, DUCET; CLDR root). So at secondary
// strength two ASCII texts are equal exactly when they match letter by letter, case aside, once
// the ignorable controls are left out. The views test checks this against ICU for every pair.
bool AsciiEqualSecondary(const char16_t* a, size_t na, const char16_t* b, size_t nb) {
  auto ignorable = [](char16_t c) { return c <= 0x08 || (c >= 0x0E && c <= 0x1F) || c == 0x7F; };
  auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  size_t i = 0, j = 0;
  for (;;) {
    while (i < na && ignorable(a[i])) ++i;
    while (j < nb && ignorable(b[j])) ++j;
    if (i == na || j == nb) return i == na && j == nb;
    if (fold(a[i++]) != fold(b[j++])) return false;
  }
}

int CompareStr16(void*, int len1, const void* text1, int len2, const void* text2) {
  const size_t n1 = static_cast<size_t>(len1 > 0 ? len1 : 0) / 2, n2 = static_cast<size_t>(len2 > 0 ? len2 : 0) / 2;
  const auto* a = static_cast<const char16_t*>(text1);
  const auto* b = static_cast<const char16_t*>(text2);
  if (!g_collation) return std::u16string(a, n1).compare(std::u16string(b, n2));
  return g_collation->Compare(a, n1, b, n2);
}

}  // namespace ostvik
