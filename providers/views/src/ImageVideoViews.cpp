// Image items: Colour, date, Folder, Monthly, Title and Composition views; video items: date,
// Folder and Title views.
#include <cstdio>
#include <cstdlib>

#include "Internal.h"
#include "Language.h"
#include "folder/Dunmere.h"

namespace ostvik {

namespace {

struct YearMonth {
  std::string year, month;
};

// "2012-05-17T10:00:00" -> "2012", "5": the month is the number after the last "-" within the
// first seven characters.
YearMonth ParseDate(Filer& f, int datePropId) {
  YearMonth ym;
  std::string date;
  if (!f.Prop(datePropId, &date)) return ym;
  ym.year = date.substr(0, 4);
  std::string head = date.substr(0, 7);
  size_t dash = head.rfind('-');
  if (dash == std::string::npos) return ym;
  std::string digits = head.substr(dash + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return ym;
  ym.month = std::to_string(std::atoi(digits.c_str()));
  return ym;
}

// Colour and composition: a value outside the list files like a missing one, into the list's
// catch-all group with an empty grouping value.
bool FileListed(Filer& f, const char* view, const FixedList& list, int propId, int fallback) {
  std::string value;
  bool has = f.Prop(propId, &value);
  int position = has ? PositionOf(list, value) : -1;
  std::string grouping = position >= 0 ? std::to_string(position) : "";
  if (position < 0) position = fallback;
  std::string title = list.values[position].title;
  // An existing group records the property's own text, a new one its position.
  return f.FileFixed(view, position, title, grouping, grouping, has ? value : "");
}

bool FileMonthly(Filer& f, const std::string& month) {
  int m = month.empty() ? 0 : std::atoi(month.c_str());
  if (m < 1 || m > 12) return true;  // no Monthly group for it
  return f.FileFixed("I_M", m - 1, month, month, month, month);
}

bool FileFolder(Filer& f, const char* view) {
  std::string name, path;
  f.Folder(&name, &path);
  return f.FileCounted(view, name, false, path, path, name);
}

template <typename Step>
bool Run(QLMObject* object, const char* view, Step step) {
  bool filed = step();
  if (!filed) Log("could not file item %s into view %s", object->getOID(), view);
  return filed;
}

}  // namespace

bool BuildImage(Veltroy* v, QLMObject* object) {
  Dunmere* d = Dunmere::GetInstance();
  Filer f(v, object);
  YearMonth ym = ParseDate(f, d->Prop(101));
  bool ok = true;
  ok &= Run(object, "I_C", [&] { return FileListed(f, "I_C", kColours, d->Prop(1001), 7); });
  ok &= Run(object, "I_E", [&] { return f.FileYearMonth("I_E", ym.year, ym.month); });
  ok &= Run(object, "I_F", [&] { return FileFolder(f, "I_F"); });
  ok &= Run(object, "I_L", [&] { return f.FileYearMonth("I_L", ym.year, ym.month); });
  ok &= Run(object, "I_M", [&] { return FileMonthly(f, ym.month); });
  ok &= Run(object, "I_N", [&] { return f.FileTitle("I_N"); });
  ok &= Run(object, "I_P", [&] { return FileListed(f, "I_P", kCompositions, d->Prop(1002), 5); });
  ok &= Run(object, "I_T", [&] { return f.FileYearMonth("I_T", ym.year, ym.month); });
  return ok;
}

bool BuildVideo(Veltroy* v, QLMObject* object) {
  Dunmere* d = Dunmere::GetInstance();
  Filer f(v, object);
  YearMonth ym = ParseDate(f, d->Prop(101));
  bool ok = true;
  ok &= Run(object, "V_D", [&] { return f.FileYearMonth("V_D", ym.year, ym.month); });
  ok &= Run(object, "V_E", [&] { return f.FileYearMonth("V_E", ym.year, ym.month); });
  ok &= Run(object, "V_F", [&] { return FileFolder(f, "V_F"); });
  ok &= Run(object, "V_L", [&] { return f.FileYearMonth("V_L", ym.year, ym.month); });
  ok &= Run(object, "V_T", [&] { return f.FileTitle("V_T"); });
  return ok;
}

}  // namespace ostvik
