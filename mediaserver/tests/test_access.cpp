// The access check and the access-list commands.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Harness.h"

using namespace bt;

namespace {

uint32_t Ip(int a, int b, int c, int d) { return a | (b << 8) | (c << 16) | (static_cast<uint32_t>(d) << 24); }

std::u16string Mac(int n) {
  char text[32];
  snprintf(text, sizeof text, "00-11-22-33-44-%02X", n);
  return U(text);
}

}  // namespace

class AccessTest : public FacadeTest {
 protected:
  int Access(uint32_t ip, const char16_t* mac, const char16_t* ua, int port) {
    std::unique_ptr<VXLString> m(mac ? new VXLString(mac) : nullptr);
    std::unique_ptr<VXLString> u(ua ? new VXLString(ua) : nullptr);
    return Obs()->OnClientAccess(ip, m.get(), u.get(), port);
  }
};

TEST_F(AccessTest, AccessCheckTable) {
  struct Case {
    const char* what;
    uint32_t ip;
    const char16_t* mac;
    const char16_t* ua;
    int port;
    int allowed;
    int events;  // events of types 3 and 4 after this step, cumulated
    int clients;
  };
  const Case cases[] = {
      {"no MAC", Ip(10, 0, 0, 2), nullptr, u"UA", 80, 0, 0, 0},
      {"short MAC", Ip(10, 0, 0, 2), u"00-11-22", u"UA", 80, 0, 0, 0},
      {"zero MAC", Ip(10, 0, 0, 2), u"00-00-00-00-00-00", u"UA", 80, 0, 0, 0},
      {"new client", Ip(10, 0, 0, 2), u"00-11-22-33-44-55", u"XAL_TV_Den TV/1.0 extra", 80, 0, 1, 1},
      {"same again", Ip(10, 0, 0, 2), u"00-11-22-33-44-55", u"XAL_TV_Den TV/1.0 extra", 80, 0, 1, 1},
      {"new port", Ip(10, 0, 0, 2), u"00-11-22-33-44-55", nullptr, 81, 0, 2, 1},
      {"no port told (an action)", Ip(10, 0, 0, 2), u"00-11-22-33-44-55", nullptr, 0, 0, 2, 1},
      {"new UA", Ip(10, 0, 0, 2), u"00-11-22-33-44-55", u"XAL_TV", 81, 0, 3, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Access(c.ip, c.mac, c.ua, c.port), c.allowed) << c.what;
    Drain();
    EXPECT_EQ(rec.OfType(3).size() + rec.OfType(4).size(), static_cast<size_t>(c.events)) << c.what;
    std::unique_ptr<std::list<ClientInfo*>> list(f->getClientList());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), static_cast<size_t>(c.clients)) << c.what;
    for (ClientInfo* ci : *list) delete ci;
  }
  std::vector<Ev> ev3 = rec.OfType(3), ev4 = rec.OfType(4);
  EXPECT_EQ(ev3[0].text, "00-11-22-33-44-55|Den TV");  // the name between "XAL_<kind>_" and "/1.0"
  EXPECT_EQ(ev3[0].a, ACCESS_DENIED);
  EXPECT_EQ(ev3[0].b, 2);
  EXPECT_EQ(ev4[0].c, 81);
  EXPECT_EQ(ev4[1].text, "00-11-22-33-44-55|XAL_TV");  // without "/1.0" the whole user agent

  // Allowed, then back with a new address: served, address stored, one change event.
  ClientInfo c;
  c.setMacAddress(std::u16string(u"00-11-22-33-44-55").c_str());
  EXPECT_EQ(f->allowClient(&c), DMS_RET_SUCCESS);
  EXPECT_EQ(Access(Ip(10, 0, 0, 9), u"00-11-22-33-44-55", nullptr, 81), 1);
  Drain();
  ASSERT_EQ(rec.OfType(4).size(), 3u);
  EXPECT_EQ(rec.OfType(4)[2].b, 9);
  EXPECT_EQ(rec.OfType(4)[2].a, ACCESS_ALLOWED);
  // An action from a new address tells no port: the address is stored, the port stays.
  EXPECT_EQ(Access(Ip(10, 0, 0, 7), u"00-11-22-33-44-55", nullptr, 0), 1);
  Drain();
  ASSERT_EQ(rec.OfType(4).size(), 4u);
  EXPECT_EQ(rec.OfType(4)[3].b, 7);
  EXPECT_EQ(rec.OfType(4)[3].c, 81);
}

TEST_F(AccessTest, TenAllowedClientsAtMost) {
  for (int i = 0; i < 11; ++i) Access(Ip(10, 0, 0, i + 1), Mac(i).c_str(), nullptr, 80);
  for (int i = 0; i < 10; ++i) {
    ClientInfo c;
    c.setMacAddress(std::u16string(Mac(i)).c_str());
    ASSERT_EQ(f->allowClient(&c), DMS_RET_SUCCESS) << i;
  }
  EXPECT_EQ(f->getAllowedClientCount(), 10);
  Drain();
  rec.Clear();
  ClientInfo eleventh;
  eleventh.setMacAddress(std::u16string(Mac(10)).c_str());
  EXPECT_EQ(f->allowClient(&eleventh), DMS_RET_CLIENT_LIMIT);
  ClientInfo already;
  already.setMacAddress(std::u16string(Mac(3)).c_str());
  EXPECT_EQ(f->allowClient(&already), DMS_RET_CLIENT_LIMIT);  // checked before the lookup
  Drain();
  EXPECT_TRUE(rec.OfType(5).empty());
  EXPECT_EQ(f->getAllowedClientCount(), 10);
  // allowAllClient has no limit; its events show each client as it was (denied).
  EXPECT_EQ(f->allowAllClient(), DMS_RET_SUCCESS);
  EXPECT_EQ(f->getAllowedClientCount(), 11);
  Drain();
  ASSERT_EQ(rec.OfType(5).size(), 1u);
  EXPECT_EQ(rec.OfType(5)[0].a, ACCESS_DENIED);
}

TEST_F(AccessTest, SingleClientCommands) {
  Access(Ip(10, 0, 0, 2), u"00-11-22-33-44-55", nullptr, 80);
  ClientInfo c;
  c.setMacAddress(std::u16string(u"00-11-22-33-44-55").c_str());
  ClientInfo unknown;
  unknown.setMacAddress(std::u16string(u"AA-BB-CC-DD-EE-FF").c_str());
  ClientInfo noMac;
  EXPECT_EQ(f->allowClient(nullptr), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(f->removeClient(&noMac), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(f->denyClient(&noMac), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(f->removeClient(&unknown), DMS_RET_NOT_FOUND);
  EXPECT_EQ(f->allowClient(&c), DMS_RET_SUCCESS);
  EXPECT_EQ(f->denyClient(&c), DMS_RET_SUCCESS);
  Drain();
  ASSERT_EQ(rec.OfType(5).size(), 1u);
  ASSERT_EQ(rec.OfType(6).size(), 1u);
  EXPECT_EQ(rec.OfType(5)[0].a, ACCESS_DENIED);   // as it was before allowing
  EXPECT_EQ(rec.OfType(6)[0].a, ACCESS_ALLOWED);  // as it was before denying
  EXPECT_EQ(f->getAllowedClientCount(), 0);
  EXPECT_EQ(f->removeClient(&c), DMS_RET_SUCCESS);
  std::unique_ptr<std::list<ClientInfo*>> list(f->getClientList());
  ASSERT_TRUE(list);  // empty, not null
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(f->removeAllClient(), DMS_RET_SUCCESS);
}

// A known client's requests are answered without reading the access list each time; every
// change of the list, through any command or the presenter itself, still decides the next one.
TEST_F(AccessTest, EveryChangeDecidesTheNextRequest) {
  const char16_t* mac = u"00-11-22-33-44-55";
  ClientInfo client;
  client.setMacAddress(std::u16string(mac).c_str());
  Veltroy* presenter = Veltroy::GetInstance();
  struct Case {
    const char* what;
    bool allowedBefore;
    std::function<void()> change;
    int served;
  };
  const Case cases[] = {
      {"denyAllClient", true, [&] { EXPECT_EQ(f->denyAllClient(), DMS_RET_SUCCESS); }, 0},
      {"allowAllClient", false, [&] { EXPECT_EQ(f->allowAllClient(), DMS_RET_SUCCESS); }, 1},
      {"denyClient", true, [&] { EXPECT_EQ(f->denyClient(&client), DMS_RET_SUCCESS); }, 0},
      {"allowClient", false, [&] { EXPECT_EQ(f->allowClient(&client), DMS_RET_SUCCESS); }, 1},
      // Removed: a new device again, which the policy (new devices denied) refuses.
      {"removeClient", true, [&] { EXPECT_EQ(f->removeClient(&client), DMS_RET_SUCCESS); }, 0},
      {"removeAllClient", true, [&] { EXPECT_EQ(f->removeAllClient(), DMS_RET_SUCCESS); }, 0},
      {"the presenter's changeAccessability", true, [&] { presenter->changeAccessability(mac, 1); }, 0},
      {"the presenter's removeClient", true, [&] { presenter->removeClient(mac); }, 0},
      {"the presenter's addClient after a removal", true,
       [&] {
         presenter->removeClient(mac);
         CPInfo record;
         record.setMacAddress(mac);
         record.setAccessibility(1);
         presenter->addClient(&record);
       },
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f->removeAllClient(), DMS_RET_SUCCESS) << c.what;
    EXPECT_EQ(c.allowedBefore ? f->allowClient(&client) : f->denyClient(&client), DMS_RET_SUCCESS) << c.what;
    // Twice: the second request is answered from what the first one read.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Access(Ip(10, 0, 0, 2), mac, u"UA", 80), c.allowedBefore ? 1 : 0) << c.what;
    c.change();
    EXPECT_EQ(Access(Ip(10, 0, 0, 2), mac, u"UA", 80), c.served) << c.what;
  }
  // Back with a new address or user agent: stored, and reported, as before.
  EXPECT_EQ(f->removeAllClient(), DMS_RET_SUCCESS);
  EXPECT_EQ(f->allowClient(&client), DMS_RET_SUCCESS);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Access(Ip(10, 0, 0, 2), mac, u"UA", 80), 1);
  Drain();
  const size_t changes = rec.OfType(4).size();
  EXPECT_EQ(Access(Ip(10, 0, 0, 3), mac, u"UA", 80), 1);
  EXPECT_EQ(Access(Ip(10, 0, 0, 3), mac, u"TV", 80), 1);
  EXPECT_EQ(Access(Ip(10, 0, 0, 3), mac, u"TV", 80), 1);
  Drain();
  ASSERT_EQ(rec.OfType(4).size(), changes + 2);
  EXPECT_EQ(rec.OfType(4)[changes].b, 3);
  std::unique_ptr<CPInfo, void (*)(CPInfo*)> stored(presenter->findClient(mac), [](CPInfo* p) {
    if (p) p->freeThis();
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(A(stored->getUserAgent()), "TV");
  EXPECT_EQ(stored->getIpaddrD(), 3);
}

// Every access-list change is committed: it survives closing and reopening the store.
TEST_F(AccessTest, AllClientCommandsSurviveARestart) {
  for (int i = 0; i < 3; ++i) Access(Ip(10, 0, 0, i + 1), Mac(i).c_str(), nullptr, 80);
  EXPECT_EQ(f->allowAllClient(), DMS_RET_SUCCESS);
  Drain();
  EXPECT_EQ(rec.OfType(5).size(), 3u);
  f->destroyInstance();
  f = nullptr;
  Veltroy::DestroyInstance();
  f = Brannock::getInstance();
  Listen();
  EXPECT_EQ(f->getAllowedClientCount(), 3);
  EXPECT_EQ(f->denyAllClient(), DMS_RET_SUCCESS);
  Drain();
  EXPECT_EQ(rec.OfType(6).size(), 3u);
  EXPECT_EQ(f->getAllowedClientCount(), 0);
}

// A presenter whose store is held by another owner refuses every change.
class RefusingPresenterTest : public AccessTest {
 protected:
  int lockFd = -1;
  void BeforeCreate() override {
    lockFd = open((dir / "presenter.db.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(flock(lockFd, LOCK_EX | LOCK_NB), 0);
  }
  void TearDown() override {
    AccessTest::TearDown();
    close(lockFd);
  }
};

TEST_F(RefusingPresenterTest, RefusalsAreReported) {
  ClientInfo c;
  c.setMacAddress(std::u16string(u"00-11-22-33-44-55").c_str());
  EXPECT_EQ(f->allowAllClient(), DMS_RET_REFUSED);
  EXPECT_EQ(f->denyAllClient(), DMS_RET_REFUSED);
  EXPECT_EQ(f->allowClient(&c), DMS_RET_REFUSED);  // not seen yet, and the store takes nothing
  EXPECT_EQ(Access(Ip(10, 0, 0, 2), u"00-11-22-33-44-55", nullptr, 80), 0);
}

// MACs as users type them: colons or dashes, either case; a device not seen yet is entered with
// the access asked for and is served (or refused) when it appears.
TEST_F(AccessTest, MacsAsTypedAndDevicesNotSeenYet) {
  struct Case {
    const char16_t* typed;
    bool allow;
    DMSRet result;
    const char16_t* device;  // then requests with this MAC, null for none
    int served;
  } cases[] = {
      {u"d6:dc:30:f3:f6:dc", true, DMS_RET_SUCCESS, u"D6-DC-30-F3-F6-DC", 1},
      {u"D6:DC:30:F3:F6:DC", false, DMS_RET_SUCCESS, u"D6-DC-30-F3-F6-DC", 0},
      {u"d6-dc-30-f3-f6-dc", true, DMS_RET_SUCCESS, u"D6-DC-30-F3-F6-DC", 1},
      {u"aa-bb-cc-dd-ee-01", false, DMS_RET_SUCCESS, u"AA-BB-CC-DD-EE-01", 0},
      {u"00:11:22:33:44:5", true, DMS_RET_BAD_ARGUMENT, nullptr, 0},
      {u"00:11-22:33:44:55", true, DMS_RET_BAD_ARGUMENT, nullptr, 0},
      {u"00:11:22:33:44:5g", false, DMS_RET_BAD_ARGUMENT, nullptr, 0},
      {u"tv", true, DMS_RET_BAD_ARGUMENT, nullptr, 0},
  };
  for (const Case& c : cases) {
    ClientInfo info;
    info.setMacAddress(std::u16string(c.typed).c_str());
    EXPECT_EQ(c.allow ? f->allowClient(&info) : f->denyClient(&info), c.result) << A(c.typed);
    if (c.device) {
      EXPECT_EQ(Access(Ip(10, 0, 0, 7), c.device, nullptr, 80), c.served) << A(c.typed);
    }
  }
  std::unique_ptr<std::list<ClientInfo*>> list(f->getClientList());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);  // one record per device, whatever form its MAC was typed in
  for (ClientInfo* ci : *list) delete ci;
  ClientInfo typed;
  typed.setMacAddress(std::u16string(u"aa:bb:cc:dd:ee:01").c_str());
  EXPECT_EQ(f->removeClient(&typed), DMS_RET_SUCCESS);
}

// With new devices allowed (the console's --allow-all), a device's first request is served.
TEST_F(AccessTest, NewDevicesAllowedByPolicyAreServedAtOnce) {
  EXPECT_EQ(Access(Ip(10, 0, 0, 2), u"00-11-22-33-44-01", nullptr, 80), 0);
  EXPECT_EQ(f->setDefaultAllowed(), DMS_RET_SUCCESS);
  EXPECT_EQ(Access(Ip(10, 0, 0, 3), u"00-11-22-33-44-02", nullptr, 80), 1);
  EXPECT_EQ(Access(Ip(10, 0, 0, 2), u"00-11-22-33-44-01", nullptr, 80), 0);  // denied before: stays so
  Drain();
  ASSERT_EQ(rec.OfType(3).size(), 2u);
  EXPECT_EQ(rec.OfType(3)[1].a, ACCESS_ALLOWED);
  EXPECT_EQ(f->setDefaultDenied(), DMS_RET_SUCCESS);
  EXPECT_EQ(Access(Ip(10, 0, 0, 4), u"00-11-22-33-44-03", nullptr, 80), 0);
}
