/*
 * Sends ContentDirectory requests through the app's router and checks the text of the answers.
 * Requests go in through DMSAppRouteAction or DMSAppRouteNotice; worker threads answer through the
 * profile seam, where Record files each body by action id in the shared g and Await blocks until
 * it is there. Read stands in for the source of state variables and can be held at a gate to keep
 * workers busy. The seam has to be installed before a request is posted, and once workers run g is
 * used only under its mutex.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include <vxl/upnp/GPInterface.h>

#include "DMSAppRouting.h"
#include "OrbeluneAppCDS.h"
#include "vxl/testing/wait.h"

namespace {

constexpr const char16_t* kCdsType = u"urn:schemas-upnp-org:service:ContentDirectory:1";

// Keeps the low byte of each character, so the result is faithful for ASCII only. A null pointer
// gives an empty string.
std::string Narrow(const VXLChar* t) {
  std::string s;
  for (; t != nullptr && *t != 0; ++t) {
    s.push_back(static_cast<char>(*t));
  }
  return s;
}

// Answers arrive on worker threads: record them under a lock and let the test wait for them.
struct Answers {
  std::mutex m;
  std::condition_variable cv;
  // Keyed by action id: a second answer with the same id would replace the first, so each test
  // gives its requests distinct ids.
  std::map<int, std::string> byAction;
  // A gate that holds state-variable reads, to keep workers busy.
  bool gated = false;
  // Threads currently in Read, including those held at the gate.
  int inside = 0;
} g;

int Record(int, int actionId, int, VXLList* response) {
  std::lock_guard<std::mutex> lock(g.m);
  g.byAction[actionId] = Narrow(static_cast<VXLChar*>(VXLListGetData(response)));
  g.cv.notify_all();
  return 0;
}

// Waiting on the condition variable releases the mutex, so more workers can enter and be counted
// while earlier ones are held. The time bound turns a gate left closed into a failure instead of a
// hang. A variable other than the two known ones leaves *value untouched and still returns 0.
int Read(int, const VXLChar*, const VXLChar* variable, VXLChar** value) {
  std::unique_lock<std::mutex> lock(g.m);
  ++g.inside;
  g.cv.notify_all();
  if (!g.cv.wait_for(lock, vxl::testing::kWaitBound, [] { return !g.gated; }))
    ADD_FAILURE() << "the test never opened the gate";
  --g.inside;
  if (std::u16string(variable) == u"SearchCapabilities") {
    *value = GPDupText(u"dc:title,upnp:class");
  } else if (std::u16string(variable) == u"SortCapabilities") {
    *value = GPDupText(u"dc:title");
  }
  return 0;
}

class CdsAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g outlives each test, and a stale answer under a reused id would let Await return at once.
    g.byAction.clear();
    g.gated = false;
    DMSAppSetProfileSeam(Record, Read);
    DMSAppSetCDSActionHandler(DMSCDSActionRequest);
    DMSAppSetCDSNoticeHandler(DMSCDSNoticeRequest);
    ASSERT_NE(OrbeluneAppCDS::GetInstance(), nullptr);
  }
  void TearDown() override {
    // The instance goes before the seam, so Record and Read are still in place while it shuts
    // down.
    OrbeluneAppCDS::DestroyInstance();
    DMSAppSetCDSActionHandler(nullptr);
    DMSAppSetCDSNoticeHandler(nullptr);
    DMSAppSetProfileSeam(nullptr, nullptr);
  }
  static void Post(int actionId, const char16_t* action,
                   std::vector<std::pair<std::u16string, std::u16string>> args = {}) {
    // A request without arguments is routed with a null list, not with an empty one.
    VXLList* list = nullptr;
    if (!args.empty()) {
      list = GPCreateParamList();
      for (auto& a : args) {
        GPAppendParam(list, GPCreateNameValue(a.first.c_str(), a.second.c_str()));
      }
    }
    DMSAppRouteAction(1, actionId, kCdsType, action, u"10.0.0.5", list);
  }
  static std::string Await(int actionId) {
    std::unique_lock<std::mutex> lock(g.m);
    // The predicate is tested before sleeping, so an answer that came before this call is not
    // missed.
    if (!g.cv.wait_for(lock, vxl::testing::kWaitBound, [&] { return g.byAction.count(actionId) != 0; })) {
      ADD_FAILURE() << "no answer to action " << actionId;
      return std::string();
    }
    return g.byAction[actionId];
  }
  // The code and its closing tag stand together here, as in <errorCode>402</errorCode>, with the
  // line break only between the two elements.
  static std::string Fault(int code, const std::string& description) {
    return "<errorCode>" + std::to_string(code) + "</errorCode>\r\n<errorDescription>" + description +
           "</errorDescription>";
  }
};

TEST_F(CdsAppTest, DispatchByNameInAnyCase) {
  Post(1, u"getsearchcapabilities");
  // The response element repeats the action name as the caller spelled it, not in its canonical
  // case.
  EXPECT_EQ(Await(1),
            "<u:getsearchcapabilitiesResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">\r\n"
            "<SearchCaps>dc:title,upnp:class</SearchCaps>\r\n</u:getsearchcapabilitiesResponse>");
  Post(2, u"GETSORTCAPABILITIES");
  EXPECT_NE(Await(2).find("<SortCaps>dc:title</SortCaps>"), std::string::npos);
  const struct {
    const char16_t* action;
    int code;
    const char* description;
  } faults[] = {
      {u"CreateReference", 602, "Optional Action Not implemented"},
      {u"DeleteResource", 602, "Optional Action Not implemented"},
      {u"ImportResource", 602, "Optional Action Not implemented"},
      {u"NoSuchAction", 401, "Invalid Action"},
      {u"", 401, "Invalid Action"},
  };
  // The five rows take ids 10 to 14, clear of the ids used before and after them.
  int id = 10;
  for (const auto& f : faults) {
    Post(id, f.action);
    EXPECT_NE(Await(id).find(Fault(f.code, f.description)), std::string::npos) << id;
    ++id;
  }
  Post(30, u"GetSortCapabilities", {{u"x", u"1"}});
  EXPECT_NE(Await(30).find(Fault(402, "Invalid Arguments")), std::string::npos);
  // Two requests are in flight together and awaited in reverse order; the map keeps answer 31
  // until it is asked for.
  Post(31, u"GetSortCapabilities");
  Post(32, u"GetSystemUpdateID");
  EXPECT_NE(Await(32).find("<Id>"), std::string::npos);
  Await(31);
}

// The stack's notice of a ContentDirectory action goes to a worker whole, its SOAP body unread;
// the worker reads the arguments from it. A notice of another service stays the caller's.
TEST_F(CdsAppTest, NoticesGoToTheWorkerWithTheirBodyUnread) {
  auto notice = [](int actionId, const char16_t* type, const char16_t* action, const std::string& arguments) {
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
        Narrow(action) + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + arguments +
        "</u:" + Narrow(action) + "></s:Body></s:Envelope>";
    return GPCreateActionNotice(
        actionId, GPCreateActionRequestFromBody(u"10.0.0.5", type, action,
                                                std::unique_ptr<VXLString>(VXLUtf8ToString(body.c_str()))));
  };
  const char16_t* cds = u"urn:schemas-upnp-org:service:ContentDirectory";
  // The service type is given without a version here. A true result means the router took the
  // notice, so the test does not free it.
  EXPECT_TRUE(DMSAppRouteNotice(1, 1, cds, notice(1, cds, u"GetSortCapabilities", "")));
  EXPECT_NE(Await(1).find("<SortCaps>dc:title</SortCaps>"), std::string::npos);
  // The extra argument exists only inside the body, so the 402 shows that the worker parsed it.
  EXPECT_TRUE(DMSAppRouteNotice(1, 2, cds, notice(2, cds, u"GetSortCapabilities", "<x>1</x>")));
  EXPECT_NE(Await(2).find(Fault(402, "Invalid Arguments")), std::string::npos);
  const char16_t* cms = u"urn:schemas-upnp-org:service:ConnectionManager";
  VXLList* other = notice(3, cms, u"GetProtocolInfo", "");
  EXPECT_FALSE(DMSAppRouteNotice(1, 3, cms, other));
  GPFreeActionNotification(other);
}

TEST_F(CdsAppTest, SixSlowActionsAndASeventhAreAllAnswered) {
  {
    std::lock_guard<std::mutex> lock(g.m);
    g.gated = true;
  }
  for (int id = 1; id <= 6; ++id) {
    Post(id, u"GetSearchCapabilities");
  }
  {
    // Waiting for the count to reach kWorkers makes sure every worker is held before the seventh
    // request is posted.
    std::unique_lock<std::mutex> lock(g.m);
    EXPECT_TRUE(g.cv.wait_for(lock, vxl::testing::kWaitBound, [] { return g.inside == OrbeluneAppCDS::kWorkers; }))
        << "fewer than six actions reached a worker";
  }
  Post(7, u"GetSortCapabilities");
  {
    std::lock_guard<std::mutex> lock(g.m);
    EXPECT_EQ(g.inside, OrbeluneAppCDS::kWorkers);  // the sixth and seventh wait for a worker
    EXPECT_TRUE(g.byAction.empty());
    // Opened under the lock and then announced, so that workers asleep in Read test the gate
    // again.
    g.gated = false;
    g.cv.notify_all();
  }
  for (int id = 1; id <= 6; ++id) {
    EXPECT_NE(Await(id).find("<SearchCaps>"), std::string::npos) << id;
  }
  EXPECT_NE(Await(7).find("<SortCaps>"), std::string::npos);
}

TEST_F(CdsAppTest, InstanceIsSharedAndDestroyIsIdempotent) {
  EXPECT_EQ(OrbeluneAppCDS::GetInstance(), OrbeluneAppCDS::GetInstance());
  // The second call finds no instance left and still returns 1; TearDown relies on this when it
  // destroys once more.
  EXPECT_EQ(OrbeluneAppCDS::DestroyInstance(), 1);
  EXPECT_EQ(OrbeluneAppCDS::DestroyInstance(), 1);
}

}  // namespace
