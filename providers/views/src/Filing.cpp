// The filing steps shared by every view: find a group by title, number new groups, and file the
// item under an id made of its group's id and its row number.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Internal.h"
#include "Language.h"

namespace ostvik {

// Each id is exactly three characters because OnObjectDeleted finds an item's view by cutting the
// first three characters off its id. The number is the category under which the deletion code
// looks up an item's container, so it must stay unique per view.
const ViewDef kViews[22] = {
    {"I_C", "Color", 11, "D_I", false},       {"I_E", "EarlistDate", 17, "D_I", true},
    {"I_F", "Folder", 14, "D_I", false},      {"I_L", "LatestDate", 16, "D_I", true},
    {"I_M", "Monthly", 10, "D_I", false},     {"I_N", "Title", 15, "D_I", true},
    {"I_P", "Composition", 13, "D_I", false}, {"I_T", "Timeline", 12, "D_I", true},
    {"I_Z", "All", 19, "D_I", false},         {"A_A", "Artist", 21, "D_A", false},
    {"A_F", "Folder", 22, "D_A", false},      {"A_G", "Genre", 20, "D_A", false},
    {"A_L", "Album", 25, "D_A", false},       {"A_M", "Mood", 23, "D_A", false},
    {"A_T", "Title", 24, "D_A", true},        {"A_Z", "All", 29, "D_A", false},
    {"V_D", "Date", 31, "D_V", true},         {"V_E", "EarlistDate", 34, "D_V", true},
    {"V_F", "Folder", 32, "D_V", false},      {"V_L", "LatestDate", 33, "D_V", true},
    {"V_T", "Title", 30, "D_V", true},        {"V_Z", "All", 39, "D_V", false},
};

const ViewDef* FindView(const std::string& viewId) {
  for (const ViewDef& d : kViews)
    if (viewId == d.id) return &d;
  return nullptr;
}

namespace {
// A value's place in these lists, not the value itself, becomes its container number. Composition
// "64" is at position 4 and gets the suffix "_0004", so reordering or inserting entries would
// change the ids that existing containers already use.
const FixedValue kColourValues[] = {{"0", "Red"},     {"1", "Yellow"}, {"2", "Green"}, {"3", "Blue"},
                                    {"4", "Magenta"}, {"5", "Black"},  {"6", "Gray"},  {"7", "Unclassified"}};
const FixedValue kCompositionValues[] = {{"0", "Portrait"},     {"1", "Horizontal"}, {"2", "Vertical"},
                                         {"32", "Perspective"}, {"64", "Texture"},   {"8192", "Complex"}};
const FixedValue kMoodValues[] = {{"0", "Powerful"}, {"1", "Cheerful"}, {"2", "Sad"},
                                  {"3", "Exciting"}, {"4", "Silent"},   {"5", "Unclassified"}};

// The number written after `prefix` and "_" in `id`, up to the next "_"; -1 when there is none.
long NumberAfter(const std::string& prefix, const std::string& id) {
  // The character after the prefix is skipped without being checked. With prefix "A_A", both
  // "A_A_0012" and "A_A_0012_3" give 12.
  if (id.size() <= prefix.size() + 1 || id.compare(0, prefix.size(), prefix) != 0) return -1;
  long n = 0;
  size_t i = prefix.size() + 1, digits = 0;
  for (; i < id.size() && id[i] != '_'; ++i, ++digits) {
    // Testing n before the multiplication keeps the result at or below 1000000009, which fits even
    // a 32-bit long.
    if (id[i] < '0' || id[i] > '9' || n > 100000000) return -1;
    n = n * 10 + (id[i] - '0');
  }
  return digits ? n : -1;
}

// The converter's buffer is released here with free. A failed conversion comes back as an empty
// string, which FileTitle tells apart from an empty label by looking at the source.
std::string Utf8(const char16_t* s) {
  char* u = Veltroy::ConvertUnicodeToUtf8(s);
  if (!u) return std::string();
  std::string r = u;
  free(u);
  return r;
}
}  // namespace

// The counts must match the arrays above, since PositionOf reads that many entries.
const FixedList kColours{kColourValues, 8};
const FixedList kCompositions{kCompositionValues, 6};
const FixedList kMoods{kMoodValues, 6};

int PositionOf(const FixedList& list, const std::string& value) {
  for (int i = 0; i < list.count; ++i)
    if (value == list.values[i].value) return i;
  return -1;
}

// Pads to four digits without cutting longer numbers: 3 gives "_0003" and 12345 gives "_12345".
std::string Suffix(int position) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "_%04d", position);
  return buf;
}

// "A_A_0007" is followed by "A_A_0008", and "A_A_9998" by "A_A_10000". An id without a readable
// number counts as -1, so numbering starts at "_0000".
std::string NextCountedId(const std::string& viewId, const std::string& lastId) {
  long n = NumberAfter(viewId, lastId) + 1;
  if (n == 9999) n = 10000;  // the unknown group's number
  char buf[24];
  std::snprintf(buf, sizeof buf, n <= 9999 ? "%04ld" : "%ld", n);
  return viewId + "_" + buf;
}

// Subgroup numbers are not padded and reserve no value: in group "A_T_0003", "A_T_0003_4" is
// followed by "A_T_0003_5".
std::string NextSubgroupId(const std::string& groupId, const std::string& lastId) {
  return groupId + "_" + std::to_string(NumberAfter(groupId, lastId) + 1);
}

void Log(const char* format, ...) {
  // Longer messages are cut to 1023 characters and stay terminated.
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  std::fprintf(stderr, "[Ostvik] %s\n", line);
}

Filer::Filer(Veltroy* presenter, QLMObject* obj) : v(presenter), object(obj) {
  // The row number must stay last in the item id: OnObjectDeleted reads it back from after the
  // final "_" to learn which object a view item shows.
  itemSuffix = "_" + std::to_string(obj ? obj->orid : 0);
}

// Exists carries the id of the matching group. Other carries the newest group's id, or an empty id
// when the parent holds children but no group. Callers must therefore test the id before numbering
// from it.
FindResult Filer::FindByTitle(const std::string& parentId, const std::string& title) {
  FindResult f;
  int parentRow = 0, row = 0;
  if (v->Mirst_Container_GetRIDByOID(parentId.c_str(), &parentRow) != QLM_OK) return f;
  // The group is looked for first: nearly every filing finds it, and then the parent's child
  // count (one more call per filing) is not needed.
  int rc = v->Mirst_Container_GetRIDwithTitle(parentRow, title.c_str(), &row);
  Found kind = Found::Exists;
  if (rc == QLM_NOT_FOUND) {
    // None titled so: hand back the newest group so that numbering follows it.
    if (v->Mirst_Container_GetMaxRID(parentRow, &row) != QLM_OK) {
      // No group below: an empty parent starts the numbering, one with items only has nothing
      // to number from.
      const int count = v->Mirst_Container_GetChildCount(parentRow);
      // A negative count is an error and must not be mistaken for an empty parent.
      if (count < 0) return f;
      f.result = count == 0 ? Found::Empty : Found::Other;
      return f;
    }
    kind = Found::Other;
  } else if (rc != QLM_OK) {
    return f;
  }
  char* oid = nullptr;
  if (v->Mirst_Container_GetOID(row, &oid) != QLM_OK || !oid) return f;
  f.id = oid;
  // The presenter hands over the id string, so it is copied first and then freed.
  free(oid);
  f.result = kind;
  return f;
}

bool Filer::InUse(const std::string& id) {
  int row = 0;
  return v->GetORIDByOID(id.c_str(), &row) == QLM_OK;
}

// The title search can miss a container whose id is already taken, so the candidate is stepped on
// until it is free. If "A_A_9999" is taken, the next one tried is "A_A_10000".
std::string Filer::FreeCountedId(const std::string& viewId, std::string candidate) {
  while (InUse(candidate)) candidate = NextCountedId(viewId, candidate);
  return candidate;
}

std::string Filer::FreeSubgroupId(const std::string& groupId, std::string candidate) {
  while (InUse(candidate)) candidate = NextSubgroupId(groupId, candidate);
  return candidate;
}

bool Filer::CreateContainer(const std::string& id, const std::string& parent, const std::string& title,
                            const std::string& grouping) {
  // Container ids are limited to 20 bytes. File applies the same limit, so an overlong id is
  // refused before the presenter is called.
  if (id.size() > 20) return false;
  return v->Mirst_Container_Create(id.c_str(), parent.c_str(), title.c_str(), grouping.c_str()) == QLM_OK;
}

bool Filer::File(const std::string& containerId, const std::string& categoryValue) {
  if (containerId.empty() || containerId.size() > 20) return false;
  // For row 57 in container "A_A_0003" the item id is "A_A_0003_57". The 20-byte limit covers only
  // the container part.
  std::string itemId = containerId + itemSuffix;
  return v->Mirst_Item_UpdateCategory(itemId.c_str(), object, containerId.c_str(), categoryValue.c_str()) == QLM_OK;
}

// On false the output is left untouched, so callers set their own default. An empty value still
// counts as present and returns true.
bool Filer::Prop(int propInfoId, std::string* value) {
  Property* p = Property::GetProperty(object->getProperties(), propInfoId, 0);
  if (!p || !p->getValue()) return false;
  *value = p->getValue();
  return true;
}

void Filer::Folder(std::string* name, std::string* path) {
  name->clear();
  path->clear();
  Res* res = nullptr;
  if (v->GetResByID(object->getResID(), &res) != QLM_OK || !res) return;
  std::string file = res->GetPath() ? res->GetPath() : "";
  // The path was copied into a string above, so the resource can be released before it is parsed.
  res->freeThis();
  size_t slash = file.rfind('/');  // a backslash is a character of a name
  if (slash == std::string::npos) return;
  *path = file.substr(0, slash);
  size_t s2 = path->rfind('/');
  *name = s2 == std::string::npos ? *path : path->substr(s2 + 1);
  // "/media/music/a.mp3" gives path "/media/music" and name "music". "/a.mp3" gives path "/" and
  // an empty name, because the name was taken before this replacement.
  if (path->empty()) *path = "/";  // a file in the root folder
}

bool Filer::FileCounted(const std::string& viewId, const std::string& title, bool unknown, const std::string& grouping,
                        const std::string& newCategory, const std::string& existingCategory) {
  FindResult f = FindByTitle(viewId, title);
  if (f.result == Found::Failed) return false;
  // A title match wins over numbering, even for the unknown group. The existing container is filed
  // into with existingCategory, while a new one below uses newCategory.
  if (f.result == Found::Exists) return File(f.id, existingCategory);
  std::string id;
  if (unknown)
    id = viewId + "_9999";
  else if (f.result == Found::Empty || f.id.empty())
    id = viewId + "_0000";
  else
    id = NextCountedId(viewId, f.id);
  // Even the fixed "_9999" goes through this check, since that id may already belong to a group
  // with another title.
  id = FreeCountedId(viewId, id);
  return CreateContainer(id, viewId, title, grouping) && File(id, newCategory);
}

bool Filer::FileFixed(const std::string& viewId, int position, const std::string& title, const std::string& grouping,
                      const std::string& newCategory, const std::string& existingCategory) {
  // Returning true keeps the item from being reported as a failed filing.
  if (position < 0) return true;  // a value with no group files nowhere
  FindResult f = FindByTitle(viewId, title);
  if (f.result == Found::Failed) return false;
  if (f.result == Found::Exists) return File(f.id, existingCategory);
  std::string id = viewId + Suffix(position);
  // The id follows from the position alone, so a container found under another title is the same
  // group and is reused rather than numbered anew. Mood "2" always maps to "A_M_0002".
  if (InUse(id)) return File(id, existingCategory);
  return CreateContainer(id, viewId, title, grouping) && File(id, newCategory);
}

// Years are numbered in order of creation like other counted groups, while a month's id ends in
// the month text itself. The year container must exist before its month is created below it.
bool Filer::FileYearMonth(const std::string& viewId, const std::string& year, const std::string& month) {
  FindResult f = FindByTitle(viewId, year);
  if (f.result == Found::Failed) return false;
  std::string yearId;
  if (f.result == Found::Exists) {
    yearId = f.id;
    FindResult m = FindByTitle(yearId, month);
    if (m.result == Found::Failed) return false;
    if (m.result == Found::Exists) return File(m.id, month);
  } else {
    yearId = FreeCountedId(viewId,
                           f.result == Found::Empty || f.id.empty() ? viewId + "_0000" : NextCountedId(viewId, f.id));
    if (!CreateContainer(yearId, viewId, year, year)) return false;
  }
  std::string monthId = yearId + "_" + month;
  // The month text fixes the id, so a taken id means this month's container is already there, and
  // the item goes into it.
  if (InUse(monthId)) return File(monthId, month);
  // The Timeline view's first month container carries the class as its grouping value.
  std::string grouping = (f.result == Found::Empty && viewId == "I_T") ? "object.container" : month;
  return CreateContainer(monthId, yearId, month, grouping) && File(monthId, month);
}

bool Filer::FileTitle(const std::string& viewId) {
  std::string title;
  if (!Prop(v->titlePropertyId, &title)) return false;
  const LanguageData& lang = Language();
  if (!lang.cluster) return true;  // no language: titles cannot be grouped
  // The cut comes before the conversion because the label buffers below hold only 512 units each.
  char16_t* wide = Veltroy::ConvertUtf8ToUnicode(CutUtf8(title, 511).c_str());
  if (!wide) return false;
  // Zero-filled, so a label that cluster leaves unwritten reads as an empty string.
  char16_t level0[512] = {}, level1[512] = {};
  // Level 0 yields the group label and level 1 the subgroup label within it. Both calls read wide,
  // so it is freed only afterwards.
  lang.cluster(0, wide, level0);
  lang.cluster(1, wide, level1);
  free(wide);
  std::string group = Utf8(level0), sub = Utf8(level1);
  // A non-empty label that became empty text means the conversion failed; a label that was empty
  // from the start is allowed through.
  if (group.empty() && level0[0]) return false;
  int position = -1;
  for (size_t i = 0; i < lang.titleGroups.size(); ++i)
    if (lang.titleGroups[i] == group) position = static_cast<int>(i);
  FindResult f = FindByTitle(viewId, group);
  if (f.result == Found::Failed) return false;
  if (f.result == Found::Exists) {
    const std::string& groupId = f.id;
    FindResult s = FindByTitle(groupId, sub);
    if (s.result == Found::Failed) return false;
    if (s.result == Found::Exists) return File(s.id, sub);
    // The first subgroup ends in "_0"; later ones continue from the newest.
    std::string subId = FreeSubgroupId(groupId, s.id.empty() ? groupId + "_0" : NextSubgroupId(groupId, s.id));
    return CreateContainer(subId, groupId, sub, sub) && File(subId, sub);
  }
  // A label outside the list gets a group number of its own after the listed ones.
  int number = position >= 0 ? position : static_cast<int>(lang.titleGroups.size());
  // With 27 listed groups, the label at position 3 gets "_0003" and an unlisted one gets "_0027",
  // or the next free number if that is taken.
  std::string groupId = FreeCountedId(viewId, viewId + Suffix(number));
  std::string subId = groupId + "_0";
  // Parents come before children, and the first failure stops the chain. Containers already
  // created by then are kept.
  return CreateContainer(groupId, viewId, group, group) && CreateContainer(subId, groupId, sub, sub) &&
         File(subId, sub);
}

}  // namespace ostvik
