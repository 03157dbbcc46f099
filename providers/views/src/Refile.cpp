// Re-filing: an item whose colour, composition or mood changes moves to the group of its new
// value in the Colour, Composition or Mood view. No other view follows updates.
#include <cstdlib>

#include "Internal.h"
#include "folder/Dunmere.h"

namespace ostvik {

void RemoveFromView(Veltroy* v, int itemRow, const ViewDef& view, int containerRow) {
  // The presenter may already have removed the item (or pruned the group): what is left empty
  // goes, whoever emptied it.
  v->Mirst_Item_DelOneCategory(itemRow, view.category, containerRow);
  if (v->Mirst_Container_GetChildCount(containerRow) != 0) return;
  int parentRow = -1;
  bool hasParent = view.twoLevel && v->Mirst_Container_GetParentRIDByORID(containerRow, &parentRow) == QLM_OK;
  v->Mirst_Container_DelByRID(containerRow);
  if (hasParent && v->Mirst_Container_GetChildCount(parentRow) == 0) v->Mirst_Container_DelByRID(parentRow);
}

namespace {

struct RefiledView {
  int schemaId;
  const char* view;
  const FixedList* list;
  int fallback;  // group of values outside the list; -1 none
};

const RefiledView kRefiled[] = {
    {1001, "I_C", &kColours, 7},
    {1002, "I_P", &kCompositions, 5},
    {210, "A_M", &kMoods, -1},
};

}  // namespace

bool Refile(Veltroy* v, const char* objectId, int propertyId, const char* newValue) {
  Dunmere* d = Dunmere::GetInstance();
  const RefiledView* r = nullptr;
  for (const RefiledView& c : kRefiled)
    if (d->Prop(c.schemaId) == propertyId) r = &c;
  if (!r || !objectId) return true;
  const ViewDef* view = FindView(r->view);
  int row = 0;
  if (v->GetORIDByOID(objectId, &row) != QLM_OK) return true;
  int current = v->Mirst_Item_GetParentRIDByRID(row, view->category);
  if (current < 0) return true;  // never filed into this view
  std::string value = newValue ? newValue : "";
  int position = PositionOf(*r->list, value);
  // Mood groups carry the value text; colour and composition groups their position.
  std::string grouping = r->fallback < 0 ? value : (position >= 0 ? std::to_string(position) : "");
  if (position < 0) position = r->fallback;

  RemoveFromView(v, row, *view, current);
  if (position < 0) return true;  // a mood outside the table: no group

  Filer f(v, nullptr);
  f.itemSuffix = "_" + std::to_string(row);
  std::string title = r->list->values[position].title;
  std::string containerId = std::string(r->view) + Suffix(position);
  int viewRow = 0, groupRow = 0;
  char* found = nullptr;
  if (v->Mirst_Container_GetRIDByOID(r->view, &viewRow) == QLM_OK &&
      v->Mirst_Container_GetRIDwithTitle(viewRow, title.c_str(), &groupRow) == QLM_OK &&
      v->Mirst_Container_GetOID(groupRow, &found) == QLM_OK && found) {
    containerId = found;
    free(found);
  } else if (!f.InUse(containerId) && !f.CreateContainer(containerId, r->view, title, grouping)) {
    return false;
  }
  return f.File(containerId, grouping);
}

}  // namespace ostvik
