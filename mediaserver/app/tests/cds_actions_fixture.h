// The ContentDirectory actions inside the process: a presenter database of the program's own,
// the answers caught at the profile seam, and the fixture that posts actions and awaits them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <presenter/Veltroy.h>
#include <vxl/VXLPlatform.h>

#include "dmsapp/DMSAppHelper.h"
#include "DMSAppRouting.h"
#include "OrbeluneAppCDS.h"
#include "PresenterWrapper.h"
#include "vxl/testing/wait.h"

namespace cds_test {

inline constexpr const char16_t* kCdsType = u"urn:schemas-upnp-org:service:ContentDirectory:1";
inline constexpr const char16_t* kClient = u"10.0.0.5";

// Every test of a program that registers this reads a presenter database of its own, never the
// user's.
class PresenterEnvironment : public ::testing::Environment {
 public:
  // mkdtemp writes the final name into its argument, so the template has to be a writable array.
  // The path is set here because environments are set up before the first test asks for the
  // presenter.
  void SetUp() override {
    char tmpl[] = "/tmp/dmsapp-presenter-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    Veltroy::SetDatabasePath((dir + "/presenter.db").c_str());
  }
  // The presenter instance goes first, so that its database is no longer in use when the directory
  // is deleted.
  void TearDown() override {
    Veltroy::DestroyInstance();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
  }
  std::string dir;
};
// Called once by each program at start-up, before any test runs.
inline PresenterEnvironment* RegisterPresenterEnvironment() {
  // GoogleTest takes ownership of the environment and deletes it; the returned pointer must not be
  // deleted.
  return static_cast<PresenterEnvironment*>(::testing::AddGlobalTestEnvironment(new PresenterEnvironment));
}

// Without a started network layer, every client is reached through one made-up interface.
inline VXLString g_interface(u"192.168.0.10");
inline VXLString* InterfaceForClient(VXLString*) { return &g_interface; }

// Keeps ASCII and writes one question mark for each other UTF-16 unit, so a character outside the
// basic plane becomes two. Null gives an empty string.
inline std::string Narrow(const VXLChar* t) {
  std::string s;
  for (; t != nullptr && *t != 0; ++t) {
    if (*t < 0x80) {
      s.push_back(static_cast<char>(*t));
    } else {
      s += "?";
    }
  }
  return s;
}

// Where the sending side and the waiting test meet: answers are keyed by action id under the
// mutex, and the condition variable tells of each new one.
struct Answers {
  std::mutex m;
  std::condition_variable cv;
  std::map<int, std::string> byAction;
  bool gated = false;  // holds answers on their worker: a slow send
  int waiting = 0;
};
inline Answers g;

// Stands in for the profile's send function. The text is copied out before the lock is taken, and
// a second answer to the same action replaces the first.
inline int Record(int, int actionId, int, VXLList* response) {
  std::string text = Narrow(static_cast<VXLChar*>(VXLListGetData(response)));
  std::lock_guard<std::mutex> lock(g.m);
  g.byAction[actionId] = text;
  g.cv.notify_all();
  return 0;
}

// Reports success with a null value for every variable, so the code under test has to cope with
// unset variables.
inline int ReadVariable(int, const VXLChar*, const VXLChar*, VXLChar** value) {
  *value = nullptr;
  return 0;
}

using Args = std::vector<std::pair<std::u16string, std::u16string>>;

class CdsActions : public ::testing::Test {
 protected:
  // The seam, the action handler, the port and the interface hook are in place before the
  // application object is created, so it never meets the real profile.
  void SetUp() override {
    g.byAction.clear();
    g.gated = false;
    v = Veltroy::GetInstance();
    ASSERT_EQ(v->GetServerStatus(), QLM_SERVER_STATUS_OK);
    DMSAppSetProfileSeam(Record, ReadVariable);
    DMSAppSetCDSActionHandler(DMSCDSActionRequest);
    DMSAppSetStreamingPort(9000);
    VXLPlatformLayerHooks hooks{};
    hooks.getInterfaceForClient = InterfaceForClient;
    VXLPlatformSetLayerHooks(&hooks);
    ASSERT_NE(OrbeluneAppCDS::GetInstance(), nullptr);
  }
  void TearDown() override {
    OrbeluneAppCDS::DestroyInstance();
    DMSAppSetCDSActionHandler(nullptr);
    DMSAppSetProfileSeam(nullptr, nullptr);
  }
  // Just posts; the answer arrives through Record. Without arguments the list stays null instead
  // of being an empty list.
  static void Post(int actionId, const char16_t* action, const Args& args) {
    VXLList* list = nullptr;
    if (!args.empty()) {
      list = GPCreateParamList();
      for (auto& a : args) {
        GPAppendParam(list, GPCreateNameValue(a.first.c_str(), a.second.c_str()));
      }
    }
    DMSAppRouteAction(1, actionId, kCdsType, action, kClient, list);
  }
  static std::string Await(int actionId) {
    std::unique_lock<std::mutex> lock(g.m);
    // The predicate is tested before sleeping, so an answer recorded before this call is found at
    // once. A timeout is reported as a test failure and gives an empty string.
    if (!g.cv.wait_for(lock, vxl::testing::kWaitBound, [&] { return g.byAction.count(actionId) != 0; })) {
      ADD_FAILURE() << "no answer to action " << actionId;
      return std::string();
    }
    return g.byAction[actionId];
  }
  std::string Call(const char16_t* action, const Args& args) {
    // A fresh id for each call keeps the answers of one test apart in the map.
    const int id = ++next;
    Post(id, action, args);
    return Await(id);
  }
  // With the defaults the request starts at the first object, and a count of 0 asks for all of
  // them.
  static Args Browse(const std::u16string& id, const std::u16string& flag, const std::u16string& start = u"0",
                     const std::u16string& count = u"0", const std::u16string& sort = u"") {
    return {{u"ObjectID", id},         {u"BrowseFlag", flag},      {u"Filter", u"*"},
            {u"StartingIndex", start}, {u"RequestedCount", count}, {u"SortCriteria", sort}};
  }
  // An item with a main resource below parentId; restricted 0 lets DestroyObject remove it.
  int AddItem(const char* id, const char* parentId, const char* title, int restricted) {
    Res r(v->fileProviderId, (std::string("/media/") + id + ".mp3").c_str(), 1, -1);
    r.SetType(1);
    int resId = -1;
    // Codes up to QLM_EXISTS are accepted, so a resource that is already stored will do as long as
    // its id came back. A return of 0 means that the item was not added.
    if (v->AddRes(&r, &resId) > QLM_EXISTS || resId < 0) return 0;
    // The further properties name root, or the res property, as their parent, which is how they
    // join the tree; that is why most of the pointers are not kept.
    Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
    new Property(v->titlePropertyId, title, -1, root, 0);
    new Property(v->classPropertyId, "object.item.audioItem.musicTrack", -1, root, 0);
    Property* res = new Property(v->resPropertyId, nullptr, resId, root, 0);
    new Property(v->protocolInfoPropertyId, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", -1, res, 1);
    new Property(v->durationPropertyId, "0:00:10.000", -1, res, 1);
    QLMObject parent(parentId, 0, nullptr, nullptr, nullptr, -1, 1);
    QLMObject* o = new QLMObject(id, 1, root, nullptr, &parent, resId, restricted);
    int rc = v->AddObj(o, 1, 1);
    // The id has to be read before freeThis gives the object up.
    int orid = rc == QLM_OK ? o->orid : 0;
    o->freeThis();
    return orid;
  }
  Veltroy* v = nullptr;
  int next = 0;
};

}  // namespace cds_test
