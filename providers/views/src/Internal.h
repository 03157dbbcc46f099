// Shared pieces of the view provider: the view tables and the filing steps every view uses.
#pragma once

#include <string>

#include "presenter/Veltroy.h"

namespace ostvik {

struct ViewDef {
  const char* id;
  const char* title;
  int category;
  const char* media;  // "D_I", "D_A" or "D_V"
  bool twoLevel;      // year/month or title group/subgroup
};
extern const ViewDef kViews[22];
const ViewDef* FindView(const std::string& viewId);

// A fixed value list: property value and group title per position.
struct FixedValue {
  const char* value;
  const char* title;
};
struct FixedList {
  const FixedValue* values;
  int count;
};
extern const FixedList kColours, kCompositions, kMoods;
// Position of `value` in the list, -1 when it matches none.
int PositionOf(const FixedList& list, const std::string& value);
// "_0000".. the suffix of a position.
std::string Suffix(int position);

// Result of the find-by-title step.
enum class Found { Failed = 0, Empty = 2, Exists = 3, Other = 4 };
struct FindResult {
  Found result = Found::Failed;
  std::string id;  // Exists: the container titled so; Other: the child with the highest row id
};

// The counted id that follows `lastId` in `viewId`: the digits after the view id and "_", plus
// one, written with four digits up to 9999 and plainly above. 9999 is kept for the unknown group.
std::string NextCountedId(const std::string& viewId, const std::string& lastId);
// The subgroup id that follows `lastId` below `groupId` (numbers without padding).
std::string NextSubgroupId(const std::string& groupId, const std::string& lastId);

// The steps, each against the presenter.
class Filer {
 public:
  Filer(Veltroy* v, QLMObject* object);
  FindResult FindByTitle(const std::string& parentId, const std::string& title);
  bool InUse(const std::string& id);
  // `candidate` when free, else the next counted id that is free.
  std::string FreeCountedId(const std::string& viewId, std::string candidate);
  std::string FreeSubgroupId(const std::string& groupId, std::string candidate);
  bool CreateContainer(const std::string& id, const std::string& parent, const std::string& title,
                       const std::string& grouping);
  // The id step and the filing: the item goes into `containerId` (at most 20 characters) as
  // containerId + "_" + row.
  bool File(const std::string& containerId, const std::string& categoryValue);
  // Title views: group and subgroup of the item's title below `viewId`.
  bool FileTitle(const std::string& viewId);
  // Counted (artist, genre, album) and folder views.
  bool FileCounted(const std::string& viewId, const std::string& title, bool unknown, const std::string& grouping,
                   const std::string& newCategory, const std::string& existingCategory);
  // Fixed-group views: the group of `position` in a view whose groups are named by a list.
  bool FileFixed(const std::string& viewId, int position, const std::string& title, const std::string& grouping,
                 const std::string& newCategory, const std::string& existingCategory);
  // Year and month views.
  bool FileYearMonth(const std::string& viewId, const std::string& year, const std::string& month);
  // A property value of the object, false when it has none.
  bool Prop(int propInfoId, std::string* value);
  // Folder name and path of the item's resource.
  void Folder(std::string* name, std::string* path);

  Veltroy* v;
  QLMObject* object;
  std::string itemSuffix;
};

// Logs one line to stderr with the provider's prefix.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool BuildAudio(Veltroy* v, QLMObject* object);
bool BuildImage(Veltroy* v, QLMObject* object);
bool BuildVideo(Veltroy* v, QLMObject* object);
// Re-files an item whose colour, composition or mood changed; false on failure.
bool Refile(Veltroy* v, const char* objectId, int propertyId, const char* newValue);
// Removes a view item from its container and prunes the groups it leaves empty.
void RemoveFromView(Veltroy* v, int itemRow, const ViewDef& view, int containerRow);

}  // namespace ostvik
