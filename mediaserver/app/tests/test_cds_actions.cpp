// The ContentDirectory actions end to end inside the process: requests go through the router
// to the workers, the presenter adapter and a real presenter database; the answers are caught
// at the profile seam.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <presenter/Veltroy.h>
#include <vxl/VXLPlatform.h>
#include <vxl/testing/xml_text.h>

#include "cds_actions_fixture.h"
#include "dmsapp/DMSAppHelper.h"
#include "DMSAppRouting.h"
#include "OrbeluneAppCDS.h"
#include "PresenterWrapper.h"
#include "vxl/testing/wait.h"

namespace {

using namespace cds_test;

// Its tests do not read the environment's folder; it is there for the private database.
[[maybe_unused]] PresenterEnvironment* const g_env = RegisterPresenterEnvironment();

// Each worker publishes event 4003 after its answer; holding it there keeps the worker busy.
class SlowWorkers : public QLMUserDefinedObservable {
 public:
  // Other events return at once. For 4003 the worker is counted, then held until the test opens
  // the gate; the wait releases g.m, so the other workers and the test can go on. The time bound
  // keeps a forgotten gate from hanging the run.
  int OnUserDefinedEvent(int code, void*, void**) override {
    if (code != 4003) return 0;
    std::unique_lock<std::mutex> lock(g.m);
    ++g.waiting;
    g.cv.notify_all();
    if (!g.cv.wait_for(lock, vxl::testing::kWaitBound, [] { return !g.gated; }))
      ADD_FAILURE() << "the test never opened the gate";
    --g.waiting;
    return 0;
  }
};

// Matches the code with both of its tags and leaves the description unchecked.
std::string Fault(int code) { return "<errorCode>" + std::to_string(code) + "</errorCode>"; }

TEST_F(CdsActions, PagingAndCountRules) {
  ASSERT_EQ(v->CreateBasicContainer("pg", "1", "Paging", "object.container.storageFolder", 0), 0);
  // Gives Track 0 to Track 4, the five objects that the totals below count.
  for (int i = 0; i < 5; ++i) {
    std::string id = "pg_" + std::to_string(i);
    // AddItem reports success with a nonzero value, while CreateBasicContainer does so with 0.
    ASSERT_NE(AddItem(id.c_str(), "pg", ("Track " + std::to_string(i)).c_str(), 1), 0);
  }
  // With five children, start 1 and count 2 give two objects; start 4 and count 10 give only the
  // last one; start 9 gives none.
  const struct {
    const char16_t* start;
    const char16_t* count;
    const char* returned;
  } rows[] = {
      {u"0", u"0", "5"},                                            // 0 asks for the most an answer holds
      {u"0", u"500", "5"},                                          // above the cap: the cap
      {u"1", u"2", "2"},   {u"4", u"10", "1"}, {u"9", u"10", "0"},  // past the end: an empty page, the total stays
  };
  for (const auto& r : rows) {
    std::string reply = Call(u"Browse", Browse(u"pg", u"BrowseDirectChildren", r.start, r.count));
    EXPECT_EQ(vxl::testing::TagText(reply, "NumberReturned"), r.returned) << reply;
    // TotalMatches counts the whole container, so it stays 5 whatever the page holds.
    EXPECT_EQ(vxl::testing::TagText(reply, "TotalMatches"), "5") << reply;
  }
  // Without RequestedCount the adapter is asked for 0 objects, unclamped: the presenter's "all".
  Args noCount = Browse(u"pg", u"BrowseDirectChildren");
  // Index 4 is RequestedCount, after ObjectID, BrowseFlag, Filter and StartingIndex.
  noCount.erase(noCount.begin() + 4);
  EXPECT_EQ(vxl::testing::TagText(Call(u"Browse", noCount), "NumberReturned"), "5");
  // Descending titles with a page of two give Track 4 and then Track 3. Track 2 would be the third
  // object, so finding it would mean that the count was applied wrongly.
  std::string reply = Call(u"Browse", Browse(u"pg", u"BrowseDirectChildren", u"0", u"2", u"-dc:title"));
  // The Result element carries its DIDL-Lite as escaped text, so one level of escaping comes off
  // before titles are searched.
  const std::string didl = vxl::testing::XmlUnescape(vxl::testing::TagText(reply, "Result"));
  EXPECT_LT(didl.find("Track 4"), didl.find("Track 3")) << didl;
  EXPECT_EQ(didl.find("Track 2"), std::string::npos);
}

// A page's Result is the presenter's text between the DIDL-Lite head and tail, whole, kept
// without a copy when it is well-formed UTF-8 (as the presenter writes it).
TEST_F(CdsActions, ResultIsThePresentersTextWhole) {
  ASSERT_EQ(v->CreateBasicContainer("u8", "1", "Good", "object.container.storageFolder", 0), 0);
  // One title holds a two-byte UTF-8 character and the next a three-byte one, so a byte lost or
  // converted on the way would show in the checks below.
  ASSERT_NE(AddItem("u8_1", "u8", "caf\xC3\xA9", 1), 0);
  ASSERT_NE(AddItem("u8_2", "u8", "\xE4\xB8\xAD", 1), 0);
  CDSRequestArgs request;
  request.SetObjectID(new VXLString(u"u8"));
  request.SetFilter(new VXLString(u"*"));
  request.SetURLBase(new VXLString(u"http://10.0.0.1:9000"));
  CDSListAnswer out;
  // Calls the adapter directly, without router or workers, because the separate parts of the
  // answer can be seen only here.
  ASSERT_EQ(PresenterWrapper::GetInstance()->BrowseDirectChildren(&request, &out), 0);
  // A non-null kept shows that the presenter's text was held as it is and not rebuilt.
  ASSERT_NE(out.kept, nullptr);
  // The parts are joined in order: head, the presenter's text, tail.
  const std::string result = std::string(out.parts[0]) + std::string(out.parts[1]) + std::string(out.parts[2]);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // parts are already escaped for the answer's body.
  EXPECT_EQ(result.rfind("&lt;DIDL-Lite ", 0), 0u) << result;
  EXPECT_NE(result.find("&lt;dc:title&gt;caf\xC3\xA9&lt;/dc:title&gt;"), std::string::npos) << result;
  EXPECT_NE(result.find("&lt;dc:title&gt;\xE4\xB8\xAD&lt;/dc:title&gt;"), std::string::npos) << result;
  // The escaped closing tag is 18 characters long: 4 for &lt;, 10 for /DIDL-Lite and 4 for &gt;.
  EXPECT_EQ(result.substr(result.size() - 18), "&lt;/DIDL-Lite&gt;") << result;
  EXPECT_EQ(out.numberReturned, 2);
  // The answer's body carries it as the Result, whole.
  const std::string reply = Call(u"Browse", Browse(u"u8", u"BrowseDirectChildren"));
  EXPECT_EQ(vxl::testing::TagText(reply, "NumberReturned"), "2") << reply;
  // (the seam shows each character beyond ASCII as '?')
  EXPECT_NE(vxl::testing::TagText(reply, "Result").find("&lt;dc:title&gt;caf?&lt;/dc:title&gt;"), std::string::npos)
      << reply;
  // The closing tag inside Result shows that the body was not cut short.
  EXPECT_NE(vxl::testing::TagText(reply, "Result").find("&lt;/DIDL-Lite&gt;"), std::string::npos) << reply;
}

// Each row sends one request with a single thing wrong and expects the UPnP code for it. The
// argument lists above the table are complete Browse requests with one change each, so the code
// can be traced to that change.
TEST_F(CdsActions, FaultsOfTheListActions) {
  const Args noId = {{u"BrowseFlag", u"BrowseDirectChildren"},
                     {u"Filter", u"*"},
                     {u"StartingIndex", u"0"},
                     {u"RequestedCount", u"0"},
                     {u"SortCriteria", u""}};
  const Args noFilter = {{u"ObjectID", u"0"},
                         {u"BrowseFlag", u"BrowseDirectChildren"},
                         {u"StartingIndex", u"0"},
                         {u"RequestedCount", u"0"},
                         {u"SortCriteria", u""}};
  // Keeps ObjectID, BrowseFlag, Filter and StartingIndex. Leaving out RequestedCount alone is
  // accepted, as the paging test shows, but leaving out SortCriteria as well gives 402.
  Args four = Browse(u"0", u"BrowseDirectChildren");
  four.resize(4);
  // All the expected arguments are there, so only the unknown extra name can cause the fault.
  Args unknown = Browse(u"0", u"BrowseDirectChildren");
  unknown.push_back({u"Bogus", u"1"});
  // Builds a complete Search request, so a row varies only the criteria or the sort order.
  auto search = [](const std::u16string& criteria, const std::u16string& sort) {
    return Args{{u"ContainerID", u"0"},   {u"SearchCriteria", criteria}, {u"Filter", u"*"},
                {u"StartingIndex", u"0"}, {u"RequestedCount", u"10"},    {u"SortCriteria", sort}};
  };
  // A missing ObjectID gives 701, the same code as an object that does not exist, while a missing
  // Filter gives 402. A bad search criterion or semantic query gives 708 and an unknown sort
  // property 709. The Search row for 709 uses valid criteria, so that the sort order is what
  // fails.
  const struct {
    const char16_t* action;
    Args args;
    int code;
  } rows[] = {
      {u"Browse", four, 402},
      {u"Browse", noId, 701},
      {u"Browse", noFilter, 402},
      {u"Browse", unknown, 402},
      {u"Browse", Browse(u"0", u"BrowseEverything"), 402},
      {u"Browse", Browse(u"0", u"BrowseDirectChildren", u"-1"), 402},
      {u"Browse", Browse(u"0", u"BrowseDirectChildren", u"0", u"-5"), 402},
      {u"Browse", Browse(u"no-such-object", u"BrowseMetadata"), 701},
      {u"Browse", Browse(u"0", u"BrowseDirectChildren", u"0", u"0", u"+xx:nothing"), 709},
      {u"Search", search(u"dc:title wibble \"x\"", u""), 708},
      {u"Search", search(u"upnp:class derivedfrom \"object.item\"", u"+zz:nope"), 709},
      {u"X_GetSemanticList",
       {{u"SemanticQueryRequest", u"MACRO_NONE"}, {u"StartingIndex", u"0"}, {u"RequestedCount", u"0"}},
       708},
      {u"GetSystemUpdateID", {{u"x", u"1"}}, 402},
      {u"GetTransferProgress", {{u"TransferID", u"1"}}, 602},
      {u"DestroyObject", {{u"ObjectID", u"1"}}, 501},  // restricted
      {u"X_SetXALPreference", {{u"ObjectID", u"x"}, {u"Preference", u"101"}}, 402},
      {u"X_WAKEUP_START", {{u"systemTime", u"1"}}, 501},
      // Each index conversion takes the category and its own second argument, no other.
      {u"X_GetIndexFromRID", {{u"CategoryType", u"1"}}, 402},
      {u"X_GetIndexFromRID", {{u"CategoryType", u"1"}, {u"Index", u"3"}}, 402},
      {u"X_GetObjectIDfromIndex", {{u"CategoryType", u"1"}, {u"RID", u"3"}}, 402},
      // Their own arguments reach the presenter, which finds nothing in an empty view.
      {u"X_GetIndexFromRID", {{u"CategoryType", u"1"}, {u"RID", u"3"}}, 501},
      {u"X_GetObjectIDfromIndex", {{u"CategoryType", u"1"}, {u"Index", u"3"}}, 501},
      {u"CreateObject", {{u"ContainerID", u"0$"}, {u"Elements", u"&lt;DIDL-Lite/&gt;"}}, 402},
  };
  for (const auto& r : rows) {
    std::string reply = Call(r.action, r.args);
    // The action, the code and the whole reply are printed, since the rows share this one check.
    EXPECT_NE(reply.find(Fault(r.code)), std::string::npos) << Narrow(r.action) << " " << r.code << "\n" << reply;
  }
}

TEST_F(CdsActions, SearchTakesEscapedCriteriaAndSemanticListsAnyCase) {
  ASSERT_EQ(v->CreateBasicContainer("sr", "1", "Search folder", "object.container.storageFolder", 0), 0);
  ASSERT_NE(AddItem("sr_1", "sr", "Needle one", 1), 0);
  ASSERT_NE(AddItem("sr_2", "sr", "Haystack", 1), 0);
  // The quotes around the search word arrive as entities and have to be decoded before the
  // criteria are parsed. The lower-case needle must still match the title Needle one, and Haystack
  // must not match, which leaves one object.
  std::string reply = Call(u"Search", {{u"ContainerID", u"sr"},
                                       {u"SearchCriteria", u"dc:title contains &quot;needle&quot;"},
                                       {u"Filter", u"*"},
                                       {u"StartingIndex", u"0"},
                                       {u"RequestedCount", u"0"},
                                       {u"SortCriteria", u""}});
  EXPECT_EQ(vxl::testing::TagText(reply, "NumberReturned"), "1") << reply;
  EXPECT_NE(vxl::testing::XmlUnescape(vxl::testing::TagText(reply, "Result")).find("Needle one"), std::string::npos);
  // The macro name is sent in lower case, while the capabilities list spells it in upper case.
  // Only the absence of a fault and the presence of a total are checked, not which objects come
  // back.
  reply = Call(
      u"X_GetSemanticList",
      {{u"SemanticQueryRequest", u"macro_recentlyadded_all"}, {u"StartingIndex", u"0"}, {u"RequestedCount", u"0"}});
  EXPECT_EQ(reply.find("<errorCode>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<TotalMatches>"), std::string::npos);
}

TEST_F(CdsActions, QueriesAndFeatureLists) {
  int suid = 0;
  // Read from the presenter itself, so the test depends on no fixed number; nothing between this
  // and the request changes the content.
  v->GetSUID(&suid);
  EXPECT_EQ(vxl::testing::TagText(Call(u"GetSystemUpdateID", {}), "Id"), std::to_string(suid));
  uint64_t token = 0;
  v->GetServiceResetToken(&token);
  EXPECT_EQ(vxl::testing::TagText(Call(u"GetServiceResetToken", {}), "ResetToken"), std::to_string(token));
  // The feature list is an XML document carried as escaped text, so it is unescaped before its
  // tags are looked for.
  std::string list = vxl::testing::XmlUnescape(vxl::testing::TagText(Call(u"X_GetFeatureList", {}), "FeatureList"));
  EXPECT_NE(list.find("<Feature name=\"Brelvik_MirstVIEW\" version=\"1\">"), std::string::npos) << list;
  EXPECT_EQ(list.find("FOLDERVIEW"), std::string::npos);
  list = vxl::testing::XmlUnescape(vxl::testing::TagText(Call(u"GetFeatureList", {}), "FeatureList"));
  // The match runs through the closing Features tag, so this container must be the last entry of
  // the list.
  EXPECT_NE(list.find("<container id=\"V_Z\" type=\"object.item.videoItem\"/></Feature></Features>"), std::string::npos)
      << list;
  // Compared whole, so the order of the macros and the commas without spaces are part of what is
  // checked.
  EXPECT_EQ(vxl::testing::TagText(Call(u"X_GetSemanticQueryCapabilities", {}), "SemanticQueryCapabilities"),
            "MACRO_RECENTLYADDED_ALL,MACRO_RECENTLYPLAYED_ALL,MACRO_MOSTPLAYED_ALL,MACRO_MOSTPREFERRED_ALL");
}

TEST_F(CdsActions, UpdateAndDestroyChangeTheNextBrowseAndRaiseTheUpdateId) {
  ASSERT_EQ(v->CreateBasicContainer("up", "1", "Uploads", "object.container.storageFolder", 0), 0);
  ASSERT_NE(AddItem("up_1", "up", "Old title", 0), 0);
  ASSERT_NE(AddItem("up_2", "up", "Stays", 0), 0);
  std::string before = Call(u"Browse", Browse(u"up", u"BrowseDirectChildren"));
  // The UpdateID before any change is the base for the two comparisons below.
  const int id0 = std::stoi(vxl::testing::TagText(before, "UpdateID"));
  // The change is given as a pair of XML fragments, the current title and the new one.
  std::string reply = Call(u"UpdateObject", {{u"ObjectID", u"up_1"},
                                             {u"CurrentTagValue", u"<dc:title>Old title</dc:title>"},
                                             {u"NewTagValue", u"<dc:title>New title</dc:title>"}});
  // A successful update has no output arguments, so the response element is empty apart from the
  // line break.
  EXPECT_EQ(reply,
            "<u:UpdateObjectResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">\r\n"
            "</u:UpdateObjectResponse>");
  std::string after = Call(u"Browse", Browse(u"up", u"BrowseDirectChildren"));
  EXPECT_NE(after.find("New title"), std::string::npos) << after;
  EXPECT_EQ(after.find("Old title"), std::string::npos);
  const int id1 = std::stoi(vxl::testing::TagText(after, "UpdateID"));
  // Only growth is required, not a step of one, so the test holds however many times the presenter
  // raises the id for one change.
  EXPECT_GT(id1, id0);

  reply = Call(u"DestroyObject", {{u"ObjectID", u"up_1"}});
  EXPECT_EQ(reply.find("<errorCode>"), std::string::npos) << reply;
  after = Call(u"Browse", Browse(u"up", u"BrowseDirectChildren"));
  EXPECT_EQ(after.find("New title"), std::string::npos) << after;
  // Two items less the destroyed one leave a total of 1.
  EXPECT_EQ(vxl::testing::TagText(after, "TotalMatches"), "1");
  // Compared with the id after the update, so the destroy must raise it once more by itself.
  EXPECT_GT(std::stoi(vxl::testing::TagText(after, "UpdateID")), id1);
}

TEST_F(CdsActions, SixSlowBrowsesAndASeventhAreAllAnswered) {
  ASSERT_EQ(v->CreateBasicContainer("cc", "1", "Concurrent", "object.container.storageFolder", 0), 0);
  ASSERT_NE(AddItem("cc_1", "cc", "Only", 1), 0);
  SlowWorkers slow;
  // The presenter is given the address of a local object, so it has to be unregistered before the
  // test returns. The checks from here on are EXPECT and not ASSERT, so a failing one does not
  // skip that step.
  v->RegisterUserDefinedObserver(&slow);
  {
    std::lock_guard<std::mutex> lock(g.m);
    // The gate is closed before the first request; otherwise early workers would pass the event
    // without being held.
    g.gated = true;
  }
  for (int id = 1; id <= 6; ++id) {
    Post(id, u"Browse", Browse(u"cc", u"BrowseDirectChildren"));
  }
  {
    std::unique_lock<std::mutex> lock(g.m);
    // Each held worker adds one to waiting, so this returns once all of them are busy.
    EXPECT_TRUE(g.cv.wait_for(lock, vxl::testing::kWaitBound, [] { return g.waiting == OrbeluneAppCDS::kWorkers; }))
        << "fewer than six browses reached a worker";
  }
  Post(7, u"Browse", Browse(u"cc", u"BrowseMetadata"));
  {
    std::lock_guard<std::mutex> lock(g.m);
    EXPECT_EQ(g.waiting, OrbeluneAppCDS::kWorkers);
    // The event comes after the answer, so the held workers have already answered. A gate placed
    // before the answer would leave this map empty.
    EXPECT_EQ(g.byAction.size(), 5u);  // the sixth and seventh wait for a worker
    g.gated = false;
    g.cv.notify_all();
  }
  for (int id = 1; id <= 6; ++id) {
    EXPECT_EQ(vxl::testing::TagText(Await(id), "NumberReturned"), "1") << id;
  }
  // BrowseMetadata describes the container itself, so its own element is expected and not the item
  // inside it.
  EXPECT_NE(vxl::testing::XmlUnescape(Await(7)).find("<container id=\"cc\""), std::string::npos);
  v->UnregisterUserDefinedObserver(&slow);
}

}  // namespace
