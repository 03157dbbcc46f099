// The provider object: creation of the fixed containers and the views, the language choice, and
// the create, delete and update observers that drive the view builders.
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "Internal.h"
#include "Language.h"
#include "compat/registry.h"
#include "views/Ostvik.h"

using namespace ostvik;

namespace {

std::atomic<Ostvik*> g_instance{nullptr};
Veltroy* g_presenter = nullptr;
PropertyInfoList* g_propInfos = nullptr;
NamespaceList* g_namespaces = nullptr;

const char kLanguageKey[] = "SOFTWARE\\CORVANE\\ORBELUNE\\DMS";
// Longest value taken as a tag; a longer one counts as unreadable.
const size_t kMaxTag = 64;

struct ClassBuilder {
  const char* upnpClass;
  bool (*build)(Veltroy*, QLMObject*);
};
// The class must match exactly: sub-classes and text items get no views.
const ClassBuilder kBuilders[] = {
    {"object.item.imageItem", BuildImage},
    {"object.item.audioItem", BuildAudio},
    {"object.item.videoItem", BuildVideo},
};

void CreateFixedContainers(Veltroy* v) {
  v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr);
  v->Mirst_Container_Create("0", "0", "root", nullptr);
  if (v->CreateBasicContainer("D", "0", "Shared Contents", "object.container", 1, 0) == QLM_OK) {
    int row = 0;
    if (v->GetORIDByOID("D", &row) == QLM_OK) {
      for (int i = 0; i < 3; ++i) {
        v->IncChildCount(row);
        v->IncClassCount(5, row);
      }
    }
  }
  v->Mirst_Container_Create("D_I", "D", "Image", nullptr);
  v->Mirst_Container_Create("D_A", "D", "Audio", nullptr);
  v->Mirst_Container_Create("D_V", "D", "Video", nullptr);
  for (const ViewDef& view : kViews) v->Mirst_Container_Create(view.id, view.media, view.title, nullptr);
}

std::string ClassOf(QLMObject* object) {
  Property* p = Property::GetProperty(object->getProperties(), g_presenter->classPropertyId, 0);
  if (p && p->getValue()) return p->getValue();
  return object->upnpClass ? object->upnpClass : "";
}

}  // namespace

Ostvik* Ostvik::GetInstance() {
  if (Ostvik* made = g_instance.load()) return made;
  // Made under a lock: two first callers on two threads would each make one. Recursive, because
  // the observers registered below may ask for the instance again (it is published before that).
  static std::recursive_mutex making;
  std::lock_guard<std::recursive_mutex> lock(making);
  if (Ostvik* made = g_instance.load()) return made;
  g_presenter = Veltroy::GetInstance();
  Ostvik* o = new Ostvik();
  g_instance = o;
  g_presenter->RegisterCreateObserver(o);
  g_presenter->RegisterUpdateObserver(o);
  // Registered so that a deleted file's view items and emptied groups go too.
  g_presenter->RegisterDeleteObserver(o);
  g_propInfos = g_presenter->GetPropInfoList();
  g_namespaces = g_presenter->GetNSList();
  if (!o->ReadMultiLangRegistry()) {
    const LanguageTable* t = LoadLanguage("us.dll");
    o->language_ = t;
    SelectLanguage(t);
  }
  CreateFixedContainers(g_presenter);
  return o;
}

int Ostvik::freeThis() {
  if (g_propInfos) g_propInfos->freeThis();
  if (g_namespaces) g_namespaces->freeThis();
  g_propInfos = nullptr;
  g_namespaces = nullptr;
  if (g_presenter) {
    g_presenter->UnregisterCreateObserver(this);
    g_presenter->UnregisterUpdateObserver(this);
    g_presenter->UnregisterDeleteObserver(this);
  }
  if (g_instance == this) g_instance = nullptr;
  delete this;
  return 1;
}

Ostvik::~Ostvik() {
  // Releasing the language: the presenter must not keep a collation of a language gone.
  if (language_ && g_presenter) SelectLanguage(nullptr);
}

int Ostvik::ReadMultiLangRegistry() {
  std::string tag;
  if (!compat::RegGetString(compat::RegRoot::LocalMachine, kLanguageKey, "Language", &tag) || tag.size() > kMaxTag)
    return 0;
  // A language without a table of its own (or a tag nobody knows) gets the English titles.
  const LanguageTable* table = LoadLanguage(LibraryForTag(tag));
  language_ = table != nullptr ? table : LoadLanguage("us.dll");
  SelectLanguage(static_cast<const LanguageTable*>(language_));
  return 1;
}

void Ostvik::OnObjectCreated(int code, QLMObject* object) {
  if (code != 0 || !object || object->getKind() != 1) return;
  std::string cls = ClassOf(object);
  if (cls.empty()) return;
  g_presenter->Mirst_Item_CreateSkeleton(object);
  for (const ClassBuilder& b : kBuilders) {
    if (cls != b.upnpClass) continue;
    // One item that cannot be filed is logged by the builder and skipped; the provider stays.
    if (!b.build(g_presenter, object)) Log("item %s was not filed into every view", object->getOID());
    return;
  }
}

int Ostvik::OnObjectUpdated(int status, const char* objectId, int propertyId, const char* oldValue,
                            const char* newValue) {
  (void)oldValue;
  if (status != 1) return status;
  if (!Refile(g_presenter, objectId, propertyId, newValue))
    Log("item %s could not be re-filed after property %d changed", objectId ? objectId : "", propertyId);
  return status;
}

void Ostvik::OnObjectDeleted(int code, QLMObject* object) {
  if (code != 2 || !object || object->getKind() != 1) return;
  std::string cls = ClassOf(object);
  bool media = false;
  for (const ClassBuilder& b : kBuilders) media = media || cls == b.upnpClass;
  if (!media) return;
  if (object->hasReference()) {
    // A view item: its view is named by the first three characters of its id.
    const char* oid = object->getOID();
    const ViewDef* view = oid && std::strlen(oid) >= 3 ? FindView(std::string(oid, 3)) : nullptr;
    int parentRow = 0;
    if (!view || !object->getParentOID() ||
        g_presenter->Mirst_Container_GetRIDByOID(object->getParentOID(), &parentRow) != QLM_OK)
      return;
    // View items are filed by the row of the object they show, which ends their id.
    const char* last = std::strrchr(oid, '_');
    int shown = last ? std::atoi(last + 1) : 0;
    if (shown > 0) RemoveFromView(g_presenter, shown, *view, parentRow);
    return;
  }
  // A media item: whatever view still shows it lets go of it.
  for (const ViewDef& view : kViews) {
    int container = g_presenter->Mirst_Item_GetParentRIDByRID(object->orid, view.category);
    if (container >= 0) RemoveFromView(g_presenter, object->orid, view, container);
  }
}
