// The request-handler registry: ids, generated prefixes, dispatch by prefix and by tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vxl/http/CnC.h>
#include <vxl/http/HTTPServer.h>

#include "test_text.h"

using httptest::Narrow;

namespace {

// A handler that records what it received (name and header of every message).
struct Recorder {
  // Entries read "name:header" and stand in delivery order, so a test gets the handler's name by
  // cutting at the first ':' and can compare who was called first.
  std::vector<std::string> seen;
  // The callback keeps a pointer to this recorder. A test's recorder is gone before TearDown
  // destroys the registry, so nothing may be dispatched once the test body has ended. A null match
  // hands the handler a null text instead of an empty one.
  HTTPServerPacketHandler* Make(const std::string& name, const char16_t* match) {
    auto* callback = new ProfileServerCallback();
    callback->Init(this, [this, name](HTTPInfo* info) { seen.push_back(name + ":" + Narrow(info->GetHeader())); });
    VXLString text(match);
    return new HTTPServerPacketHandler(match ? &text : nullptr, callback, nullptr);
  }
};

// VXLUnregisterPacketHandler takes an id as two 32-bit words, low word first. 16777217 splits into
// 16777217 and 0.
std::uint32_t Low(std::uint64_t id) { return static_cast<std::uint32_t>(id); }
std::uint32_t High(std::uint64_t id) { return static_cast<std::uint32_t>(id >> 32); }

class HttpRegistry : public ::testing::Test {
 protected:
  // The tests expect fixed ids such as 2 and 16777217 and exact delivery counts, so no handler may
  // stay registered from one test to the next.
  void TearDown() override {
    HTTPServerPacketHandlerManager::DestroyInstance();
    HTTPInfoManager::DestroyInstance();
  }
  // TCP matching goes by the path argument; the header is just what the recorder gets to see. The
  // result is 1 when a handler took the message and 0 when none did.
  int DispatchPath(const char16_t* path, const char16_t* header = u"GET x HTTP/1.1\r\n\r\n") {
    HTTPInfo info;
    VXLString h(header);
    info.SetHeader(&h);
    VXLString p(path);
    return HTTPServerPacketHandlerManager::GetInstance()->Dispatch(&p, VXL_TRANSPORT_TCP, &info);
  }
  // For UDP the whole header is the text that tokens are matched against, so it is passed both as
  // the match text and inside the info. Unlike the TCP case, the result says nothing about whether
  // a handler matched.
  int DispatchUdp(const char16_t* header, int transport) {
    HTTPInfo info;
    VXLString h(header);
    info.SetHeader(&h);
    info.SetTransportKind(transport);
    return HTTPServerPacketHandlerManager::GetInstance()->Dispatch(&h, transport, &info);
  }
};

}  // namespace

// Twenty handlers are needed to get ids 2, 20 and 21 side by side. The closing underscore of the
// prefix keeps them apart: "/vxl_20_x" does not start with "/vxl_2_", so it goes to h20 and not to
// h2.
TEST_F(HttpRegistry, TcpIdsPrefixesAndDispatchByPrefixAndCase) {
  Recorder r;
  std::vector<std::uint64_t> ids;
  // Ids start at 2, so naming by i + 2 makes name and id agree: i = 18 registers "h20" under id
  // 20.
  for (int i = 0; i < 20; ++i) {
    // Any match text given is replaced by the generated prefix.
    ids.push_back(CnC::VXLRegisterTcpPacketHandler(r.Make("h" + std::to_string(i + 2), u"/ignored")));
  }
  EXPECT_EQ(ids.front(), 2u);
  EXPECT_EQ(ids.back(), 21u);
  HTTPServerPacketHandler* first = HTTPServerPacketHandlerManager::GetInstance()->FindHandler(2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Narrow(first->GetURL()), "/vxl_2_");
  EXPECT_EQ(first->GetServerType(), VXL_TRANSPORT_TCP);

  struct Case {
    const char16_t* path;
    int delivered;
    // Compared only when delivered is not 0.
    const char* to;
  } cases[] = {
      {u"/vxl_2_description.xml", 1, "h2"},
      {u"/VXL_2_description.xml", 1, "h2"},
      {u"/vxl_2_", 1, "h2"},
      {u"/vxl_2", 0, ""},
      {u"/vxl_20_x", 1, "h20"},
      {u"/vxl_21_", 1, "h21"},
      {u"/vxl_22_x", 0, ""},
      {u"/other", 0, ""},
  };
  for (const auto& c : cases) {
    r.seen.clear();
    EXPECT_EQ(DispatchPath(c.path), c.delivered);
    if (c.delivered) {
      // A fatal check, since the next line indexes seen[0] and must not run on an empty list.
      ASSERT_EQ(r.seen.size(), 1u);
      EXPECT_EQ(r.seen[0].substr(0, r.seen[0].find(':')), c.to);
    } else {
      EXPECT_TRUE(r.seen.empty());
    }
  }

  // Unregistering by id: 5 is looked for among TCP handlers; 0 and unknown ids do nothing.
  CnC::VXLUnregisterPacketHandler(5, 0);
  EXPECT_EQ(HTTPServerPacketHandlerManager::GetInstance()->FindHandler(5), nullptr);
  CnC::VXLUnregisterPacketHandler(0, 0);
  CnC::VXLUnregisterPacketHandler(999, 0);
  // The prefix goes with the handler: a path that id 5 would have taken now finds nobody.
  EXPECT_EQ(DispatchPath(u"/vxl_5_x"), 0);
  // 0 reports the refused registration and is no valid id, which is why unregistering 0 above does
  // nothing.
  EXPECT_EQ(CnC::VXLRegisterTcpPacketHandler(nullptr), 0u);
}

TEST_F(HttpRegistry, UdpIdsShareOneCounterAndTokensMatchAnywhereIgnoringCase) {
  Recorder r;
  const std::uint64_t a = CnC::VXLRegisterMulticastPacketHandler(r.Make("search", u"M-SEARCH,HTTP/1.1,HOST,MX,ST"));
  const std::uint64_t b = CnC::VXLRegisterUdpPacketHandler(r.Make("unicast", u"M-SEARCH,HOST"));
  // A trailing comma is harmless, so this handler still matches on "m-search" and "st". An empty
  // token between two commas, as in the next registration, stops the handler from matching.
  const std::uint64_t c = CnC::VXLRegisterMulticastPacketHandler(r.Make("second", u"m-search,st,"));
  const std::uint64_t d = CnC::VXLRegisterMulticastPacketHandler(r.Make("empty", u"M-SEARCH,,ST"));
  const std::uint64_t e =
      CnC::VXLRegisterMulticastPacketHandler(r.Make("event", u"NOTIFY,HOST,NTS,NT,USN,239.255.255.246:7900"));
  EXPECT_EQ(a, 16777217u);
  // The unicast handler takes the number right after the first multicast one, and the next
  // multicast handler goes on from there.
  EXPECT_EQ(b, 16777218u);
  EXPECT_EQ(c, 16777219u);
  EXPECT_EQ(d, 16777220u);
  EXPECT_EQ(e, 16777221u);

  // All in lower case, while the handler "search" was registered with upper-case tokens. "event"
  // stays out because its NOTIFY token is not in the text.
  EXPECT_EQ(DispatchUdp(u"m-search * http/1.1\r\nhost: 239.255.255.250:1900\r\nmx: 2\r\nst: ssdp:all\r\n\r\n",
                        VXL_TRANSPORT_HTTPMU),
            1);
  // Both matching multicast handlers, each with its own copy; the unicast one and the one
  // with an empty token never.
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].substr(0, 7), "search:");
  EXPECT_EQ(r.seen[1].substr(0, 7), "second:");

  r.seen.clear();
  // The letters of both tokens of "second" are in this header too, "st" being part of "HOST". It
  // is the transport that keeps the multicast handlers from getting a unicast message.
  EXPECT_EQ(DispatchUdp(u"M-SEARCH * HTTP/1.1\r\nHOST: 10.0.0.1:1900\r\n\r\n", VXL_TRANSPORT_HTTPU), 1);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].substr(0, 8), "unicast:");

  // No handler matches: still 1.
  r.seen.clear();
  // NOTIFY and HOST are present, but "event" also asks for NTS, USN and the address ending in
  // 246:7900, and one absent token is enough to rule a handler out.
  EXPECT_EQ(DispatchUdp(u"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", VXL_TRANSPORT_HTTPMU), 1);
  EXPECT_TRUE(r.seen.empty());

  // Unregistering 16777217 searches the UDP list.
  CnC::VXLUnregisterPacketHandler(Low(a), High(a));
  EXPECT_EQ(HTTPServerPacketHandlerManager::GetInstance()->FindHandler(a), nullptr);
  // Removal goes by the exact id; the neighbour from the same counter stays registered.
  EXPECT_NE(HTTPServerPacketHandlerManager::GetInstance()->FindHandler(b), nullptr);
}

// The first handler unregisters the second while Dispatch is still delivering the same message.
// Dispatch must therefore notice that a handler has gone before calling it, or the second callback
// would run after its removal.
TEST_F(HttpRegistry, HandlerRemovedDuringUdpDispatchIsSkipped) {
  std::vector<std::string> seen;
  std::uint64_t second = 0;
  auto* first = new ProfileServerCallback();
  // Captures by reference because the id in second is known only after the other handler is
  // registered, which happens later than this Init. The first handler has to be registered first
  // so that it is also called first.
  first->Init(nullptr, [&](HTTPInfo*) {
    seen.push_back("first");
    CnC::VXLUnregisterPacketHandler(Low(second), High(second));
  });
  auto* other = new ProfileServerCallback();
  other->Init(nullptr, [&](HTTPInfo*) { seen.push_back("second"); });
  VXLString tokens(u"NOTIFY");
  CnC::VXLRegisterMulticastPacketHandler(new HTTPServerPacketHandler(&tokens, first, nullptr));
  second = CnC::VXLRegisterMulticastPacketHandler(new HTTPServerPacketHandler(&tokens, other, nullptr));
  EXPECT_EQ(DispatchUdp(u"NOTIFY * HTTP/1.1\r\n\r\n", VXL_TRANSPORT_HTTPMU), 1);
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
}

// The count begins at 2, goes up to 3000 and then continues at 1, so 3001 registrations are needed
// to see the second 2: index 2998 gives 3000, 2999 gives 1 and 3000 gives 2.
TEST_F(HttpRegistry, NetworkHandlerIdsWrapFrom3000To1) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3001; ++i) {
    auto* callback = new ProfileNetworkNotificationCallback();
    ids.push_back(CnC::VXLAddTcpNetworkHandler(new HTTPServerNetworkHandler(0, callback)));
  }
  EXPECT_EQ(ids[0], 2u);
  EXPECT_EQ(ids[2998], 3000u);
  EXPECT_EQ(ids[2999], 1u);
  EXPECT_EQ(ids[3000], 2u);
  EXPECT_EQ(CnC::VXLAddTcpNetworkHandler(nullptr), 0u);
  // TearDown does not destroy this singleton, so the test does it itself.
  HTTPTServer::DestroyInstance();
}

TEST(HttpCnCFacade, RunningProfilesAndCommands) {
  // Counts its own deletions through the pointer, which shows when the facade deletes a profile.
  // The counter must outlive the profiles.
  struct Profile : VXLUncopyable {
    explicit Profile(int* deleted) : deleted(deleted) {}
    ~Profile() override { ++*deleted; }
    int* deleted;
  };
  int deleted = 0;
  // 20 is the answer for an id that is not running, both before it was added and after it was
  // removed.
  EXPECT_EQ(CnC::VXLRemoveRunningProfile(20000), 20);
  EXPECT_EQ(CnC::VXLAddRunningProfile(new Profile(&deleted), 20000), 0);
  EXPECT_EQ(CnC::VXLAddRunningProfile(new Profile(&deleted), 20001), 0);
  EXPECT_EQ(CnC::VXLRemoveRunningProfile(20000), 0);
  // Removing a profile deletes it, so the facade owns what it was given and the test never deletes
  // one itself. The failed removal further down leaves the count at 2.
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(CnC::VXLRemoveRunningProfile(20001), 0);
  EXPECT_EQ(CnC::VXLGetRunningProfileCount(), 0);
  EXPECT_EQ(CnC::VXLRemoveRunningProfile(20001), 20);
  EXPECT_EQ(deleted, 2);

  // Static so that the hooks, lambdas without captures, can reach it.
  static std::vector<Command*> live;
  VXLStackHooks hooks{};
  hooks.addCommand = [](Command* c) { live.push_back(c); };
  // Needs the command to be in the list, so every removal must follow its add.
  hooks.removeCommand = [](Command* c) { live.erase(std::find(live.begin(), live.end(), c)); };
  VXLSetStackHooks(&hooks);
  {
    // The inner scope makes the destructor run before the check for an empty list: construction
    // calls addCommand, destruction calls removeCommand.
    Command command(300, 101);
    EXPECT_EQ(live.size(), 1u);
    int value = 5;
    EXPECT_EQ(command.SetData(&value), 0);
    // Null data is refused with 2 and the earlier pointer stays in place.
    EXPECT_EQ(command.SetData(nullptr), 2);
    EXPECT_EQ(command.GetData(), &value);
    EXPECT_EQ(command.GetCommandId(), 101);
  }
  EXPECT_TRUE(live.empty());
  VXLSetStackHooks(nullptr);

  EXPECT_EQ(VXLInitializeVXL(nullptr), 2);
  EXPECT_EQ(VXLGetConfigurationMA(nullptr), nullptr);
  EXPECT_EQ(CnC::VXLStartServerForBind(nullptr, 0, u"httptcpserverport"), -1);
  EXPECT_EQ(CnC::VXLSendHttpResponsePacket(5, 10, nullptr, nullptr), -1);
}

// The second call must see through isStarted that the stack is running and return 0 without
// starting it again, which leaves starts at 1.
TEST(HttpCnCFacade, InitializeTwiceStartsOnce) {
  static int starts = 0;
  static int started = 0;
  VXLStackHooks hooks{};
  hooks.initializeStack = [](const VXLChar*) {
    ++starts;
    // Makes isStarted answer 1 from here on; the second initialization depends on it.
    started = 1;
    return 0;
  };
  hooks.isStarted = [] { return started; };
  hooks.getConfigValue = [](const VXLChar* key) -> VXLString* {
    return std::u16string(key) == u"HTTPStreamingPort" ? new VXLString(u"9000") : nullptr;
  };
  VXLSetStackHooks(&hooks);
  EXPECT_EQ(VXLInitializeVXL(u"/tmp/UPnPConfig.xml"), 0);
  EXPECT_EQ(VXLInitializeVXL(u"/tmp/UPnPConfig.xml"), 0);
  EXPECT_EQ(starts, 1);
  VXLChar* value = VXLGetConfigurationMA(u"HTTPStreamingPort");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::u16string(value), u"9000");
  // The returned text belongs to the caller and is released with free.
  free(value);
  EXPECT_EQ(VXLGetConfigurationMA(u"Missing"), nullptr);
  VXLSetStackHooks(nullptr);
}
