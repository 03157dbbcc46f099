// Observers: serialised delivery, calls back into the presenter, unregistering during a
// notification, and unregistering from another thread while a call runs.
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "vxl/testing/wait.h"

namespace {

// Reads the new object back, adds a child object from inside the notification once, and
// unregisters itself on its second notification.
class Reentrant : public QLMCreateObservable {
 public:
  explicit Reentrant(Veltroy* v) : v_(v) {}
  void OnObjectCreated(int code, QLMObject* obj) override {
    ++calls;
    int orid = 0;
    if (v_->GetORIDByOID(obj->getOID(), &orid) == 0 && orid == obj->getORID()) ++lookedUp;
    QLMObject* copy = nullptr;
    if (v_->BrowseMetadata(obj->getOID(), "*", &copy) == 0) {
      if (Property::GetProperty(copy->getProperties(), v_->titlePropertyId)) ++readTitle;
      copy->freeThis();
    }
    if (calls == 1) {
      Property* root = new Property(v_->rootPropertyId, "0", -1, nullptr, 0);
      new Property(v_->titlePropertyId, "nested", -1, root, 0);
      QLMObject parent("1", 0, nullptr, nullptr, nullptr, -1, 1);
      QLMObject* o = new QLMObject("1_nested", 1, root, nullptr, &parent, -1, 1);
      nestedRc = v_->AddObj(o, 1, 0);
      o->freeThis();
    } else if (calls == 2) {
      unregisterRc = v_->UnregisterCreateObserver(this);
    }
  }
  Veltroy* v_;
  int calls = 0, lookedUp = 0, readTitle = 0, nestedRc = -1, unregisterRc = -1;
};

class Counter : public QLMCreateObservable, public QLMDeleteObservable {
 public:
  void OnObjectCreated(int, QLMObject* obj) override {
    if (inside.exchange(true)) overlap = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    ++created;
    inside = false;
  }
  void OnObjectDeleted(int code, QLMObject* obj) override {
    if (code == 2 && obj->getOID()) ++deleted;
  }
  std::atomic<bool> inside{false}, overlap{false};
  std::atomic<int> created{0}, deleted{0};
};

class SlowUser : public QLMUserDefinedObservable {
 public:
  int OnUserDefinedEvent(int code, void* data, void** out) override {
    began = true;  // stays set: a test that looks late still sees that the call began
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++calls;
    finished = true;
    return 0;
  }
  std::atomic<bool> began{false}, finished{false};
  std::atomic<int> calls{0};
};

class Answering : public QLMUserDefinedObservable {
 public:
  explicit Answering(Veltroy* v) : v_(v) {}
  int OnUserDefinedEvent(int code, void* data, void** out) override {
    ++calls;
    if (code == 3000 && out) *out = strdup("<Feature/>");
    if (code == 102) {
      v_->UnregisterUserDefinedObserver(this);
      v_->PublishUserDefinedEvent(4003, nullptr, nullptr);  // publishes from inside
    }
    return code == 100 ? 1 : 0;
  }
  Veltroy* v_;
  int calls = 0;
};

}  // namespace

TEST_F(PresenterTest, ObserverCallsBackAndUnregistersItselfDuringNotification) {
  Reentrant r(v);
  Counter c;
  ASSERT_EQ(v->RegisterCreateObserver(&r), 0);
  ASSERT_EQ(v->RegisterCreateObserver(&c), 0);
  ASSERT_EQ(v->RegisterCreateObserver(&c), QLM_EXISTS);
  ASSERT_GT(AddItem("1_1", "1", "a", "object.item.audioItem", "/1.mp3"), 0);
  ASSERT_GT(AddItem("1_2", "1", "b", "object.item.audioItem", "/2.mp3"), 0);
  EXPECT_EQ(r.nestedRc, 0);
  EXPECT_EQ(r.calls, 2);  // 1_1 and the nested object; then it left
  EXPECT_EQ(r.unregisterRc, 0);
  EXPECT_EQ(r.lookedUp, 2);
  EXPECT_EQ(r.readTitle, 2);
  EXPECT_EQ(c.created, 3);  // 1_1, 1_nested, 1_2
  EXPECT_EQ(v->UnregisterCreateObserver(&r), QLM_NOT_FOUND);
  v->UnregisterCreateObserver(&c);
}

TEST_F(PresenterTest, ContentNotificationsAreSerialisedAcrossThreads) {
  Counter c;
  v->RegisterCreateObserver(&c);
  v->RegisterDeleteObserver(&c);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        std::string id = "1_" + std::to_string(t) + "_" + std::to_string(i);
        std::string path = "/t/" + id + ".mp3";
        AddItem(id.c_str(), "1", "x", "object.item.audioItem", path.c_str());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.created, 100);
  EXPECT_FALSE(c.overlap);
  ASSERT_EQ(v->DelContentsByFolderpath(v->fileProviderId, "/t"), 0);
  EXPECT_EQ(c.deleted, 100);
  v->UnregisterCreateObserver(&c);
  v->UnregisterDeleteObserver(&c);
}

TEST_F(PresenterTest, UnregisterWaitsForACallRunningOnAnotherThread) {
  SlowUser s;
  v->RegisterUserDefinedObserver(&s);
  std::thread pub([&] { v->PublishUserDefinedEvent(2002, nullptr, nullptr); });
  EXPECT_TRUE(vxl::testing::WaitUntil([&] { return s.began.load(); })) << "the observer's call never began";
  EXPECT_EQ(v->UnregisterUserDefinedObserver(&s), 0);
  EXPECT_TRUE(s.finished);  // the running call ended before unregistering returned
  pub.join();
  v->PublishUserDefinedEvent(2002, nullptr, nullptr);
  EXPECT_EQ(s.calls, 1);
}

TEST_F(PresenterTest, UserDefinedEventsAnswerSynchronously) {
  Answering a(v);
  v->RegisterUserDefinedObserver(&a);
  void* reply = nullptr;
  EXPECT_EQ(v->PublishUserDefinedEvent(3000, nullptr, &reply), 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(static_cast<char*>(reply), "<Feature/>");
  free(reply);
  EXPECT_EQ(v->PublishUserDefinedEvent(100, nullptr, nullptr), 1);
  EXPECT_EQ(v->PublishUserDefinedEvent(102, nullptr, nullptr), 0);  // leaves during the call
  int before = a.calls;
  v->PublishUserDefinedEvent(101, nullptr, nullptr);
  EXPECT_EQ(a.calls, before);
}

namespace {

// What a delete observer can read about the object during its notice, the way the media server's
// facade reads it: the file path by object id, the class by row id, and a property.
class DeleteReader : public QLMDeleteObservable {
 public:
  explicit DeleteReader(Veltroy* v) : v_(v) {}
  struct Seen {
    std::string oid, path, cls, title;
    int pathRc, classRc, titleRc;
  };
  void OnObjectDeleted(int, QLMObject* obj) override {
    Seen s;
    s.oid = obj->getOID();
    char* text = nullptr;
    s.pathRc = v_->GetOldFilepath(obj->getOID(), &text);
    s.path = text ? text : "";
    free(text);
    text = nullptr;
    s.classRc = v_->GetClass(obj->getORID(), &text);
    s.cls = text ? text : "";
    free(text);
    text = nullptr;
    int entry = 0;
    s.titleRc = v_->GetPropValue(obj->getORID(), v_->titlePropertyId, &text, &entry);
    s.title = text ? text : "";
    free(text);
    seen.push_back(s);
  }
  Veltroy* v_;
  std::vector<Seen> seen;
};

}  // namespace

TEST_F(PresenterTest, DeletedObjectStaysReadableDuringItsNotice) {
  struct Case {
    const char* name;
    std::function<int(PresenterTest&, Veltroy*)> del;
    std::vector<std::array<const char*, 3>> expected;  // oid, path, class; children first
  };
  DeleteReader reader(v);
  ASSERT_EQ(v->RegisterDeleteObserver(&reader), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_d", "1", "Music", "object.container.storageFolder", 0), 0);
  ASSERT_EQ(v->SetObjCategory("1_d", -1, "/m"), 0);
  int single = AddItem("1_s", "1", "Single", "object.item.imageItem.photo", "/p/s.jpg");
  ASSERT_GT(AddItem("1_d_a", "1_d", "A", "object.item.audioItem.musicTrack", "/m/a.mp3"), 0);
  ASSERT_GT(AddItem("1_d_b", "1_d", "B", "object.item.audioItem.musicTrack", "/m/b.mp3"), 0);
  ASSERT_GT(AddItem("1_u", "1", "ByPath", "object.item.videoItem", "/v/u.mkv"), 0);
  int folder = 0;
  ASSERT_EQ(v->GetORIDByOID("1_d", &folder), 0);
  const Case cases[] = {
      {"single item",
       [&](PresenterTest&, Veltroy* p) { return p->DelObjByORID(single); },
       {{"1_s", "/p/s.jpg", "object.item.imageItem.photo"}}},
      {"container with children",
       [&](PresenterTest&, Veltroy* p) { return p->DelObjByORID(folder); },
       {{"1_d_a", "/m/a.mp3", "object.item.audioItem.musicTrack"},
        {"1_d_b", "/m/b.mp3", "object.item.audioItem.musicTrack"},
        {"1_d", "/m", "object.container.storageFolder"}}},
      {"by file path",
       [&](PresenterTest&, Veltroy* p) { return p->DelContentsByURL(p->fileProviderId, "/v/u.mkv"); },
       {{"1_u", "/v/u.mkv", "object.item.videoItem"}}},
  };
  // The folder was made without a property tree: it had no title entry before the delete either.
  const std::map<std::string, std::string> titles = {
      {"1_s", "Single"}, {"1_d", ""}, {"1_d_a", "A"}, {"1_d_b", "B"}, {"1_u", "ByPath"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reader.seen.clear();
    ASSERT_EQ(c.del(*this, v), 0);
    ASSERT_EQ(reader.seen.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const auto& s = reader.seen[i];
      EXPECT_EQ(s.oid, c.expected[i][0]);
      EXPECT_EQ(s.pathRc, 0);
      EXPECT_EQ(s.path, c.expected[i][1]);
      EXPECT_EQ(s.classRc, 0);
      EXPECT_EQ(s.cls, c.expected[i][2]);
      EXPECT_EQ(s.titleRc, titles.at(s.oid).empty() ? QLM_NOT_FOUND : QLM_OK);
      EXPECT_EQ(s.title, titles.at(s.oid));
      // After the notice the object is gone for every caller.
      char* text = nullptr;
      EXPECT_EQ(v->GetOldFilepath(s.oid.c_str(), &text), QLM_NOT_FOUND);
      free(text);
    }
  }
  v->UnregisterDeleteObserver(&reader);
}

TEST_F(PresenterTest, ParentResourceTellsNoParentFromNoResource) {
  int item = 0;
  ASSERT_GT(AddItem("1_i", "1", "i", "object.item.videoItem", "/v/i.mkv", &item), 0);
  Res sub(v->fileProviderId, "/v/i.srt", 0, item);
  int subId = 0;
  ASSERT_EQ(v->AddRes(&sub, &subId), 0);
  int parent = -1;
  EXPECT_EQ(v->GetParentResID(subId, &parent), 0);
  EXPECT_EQ(parent, item);
  EXPECT_EQ(v->GetParentResID(item, &parent), QLM_NOT_FOUND);       // no parent: use itself
  EXPECT_EQ(v->GetParentResID(999999, &parent), QLM_BAD_ARGUMENT);  // no such resource
}

// Readers on their own connections: another thread sees what is committed, not the rows of a
// write transaction still open, and many readers run beside a writer without a wrong answer.
TEST_F(PresenterTest, ReadersSeeRowsOfTheOpenTransactionFromAnyThread) {
  ASSERT_EQ(v->CreateBasicContainer("1_r", "1", "R", "object.container", 0), 0);
  ASSERT_GT(AddItem("1_r_0", "1_r", "zero", "object.item.audioItem", "/r/0.mp3"), 0);
  auto browseTotal = [this] {
    BrowseDirectChildrenArgIN in("1_r", "*", 0, 0, "");
    BrowseArgOUT* out = nullptr;
    int total = v->BrowseDirectChildrenXML("http://h:1", &in, &out) == 0 ? out->GetTotalMatches() : -1;
    int returned = out ? out->GetNumberReturned() : -2;
    if (out) out->freeThis();
    return total == returned ? total : -3;  // TotalMatches must agree with the page
  };
  ASSERT_EQ(v->BeginWrite(), 0);
  ASSERT_GT(AddItem("1_r_1", "1_r", "one", "object.item.audioItem", "/r/1.mp3"), 0);
  EXPECT_EQ(browseTotal(), 2);  // the writing thread sees its own rows
  int seen = -1;
  std::thread other([&] { seen = browseTotal(); });
  other.join();
  EXPECT_EQ(seen, 2);  // another thread too: the open transaction is committed before it reads
  ASSERT_EQ(v->EndWrite(), 0);
  std::thread after([&] { seen = browseTotal(); });
  after.join();
  EXPECT_EQ(seen, 2);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, calls{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        int n = browseTotal();
        if (n < 2) ++bad;
        SearchArgIN in("1_r", "dc:title contains \"item\" or upnp:class derivedfrom \"object.item\"", "*", 0, 50, "");
        BrowseArgOUT* out = nullptr;
        if (v->SearchXML("http://h:1", &in, &out) != 0 || out->GetTotalMatches() < 2) ++bad;
        if (out) out->freeThis();
        ++calls;
      }
    });
  for (int batch = 0; batch < 5; ++batch) {
    ASSERT_EQ(v->BeginWrite(), 0);
    for (int i = 0; i < 40; ++i) {
      std::string id = "1_r_b" + std::to_string(batch * 40 + i), path = "/r/b" + id + ".mp3";
      ASSERT_GT(AddItem(id.c_str(), "1_r", "item", "object.item.audioItem", path.c_str()), 0);
    }
    ASSERT_EQ(v->EndWrite(), 0);
  }
  // Every reader has run beside the writer.
  EXPECT_TRUE(vxl::testing::WaitUntil([&] { return calls >= 64; })) << "the readers stalled at " << calls << " calls";
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(browseTotal(), 202);
}

// While one thread inserts into an open write transaction, every read on another thread sees at
// least the items whose AddObj returned before the read began, whether the inserter makes them
// visible at the end of one of its calls or, while it is idle, the reader itself.
TEST_F(PresenterTest, ReadersSeeEveryItemAddedBeforeTheyBeganBesideAnInserter) {
  ASSERT_EQ(v->CreateBasicContainer("1_w", "1", "W", "object.container", 0), 0);
  std::atomic<int> done{0}, reads{0}, bad{0};
  std::atomic<bool> stop{false};
  auto check = [&](bool search) {
    int before = done;
    BrowseArgOUT* out = nullptr;
    int rc;
    if (search) {
      SearchArgIN in("1_w", "dc:title contains \"song\"", "*", 0, 0, "");
      rc = v->SearchXML("http://h:1", &in, &out);
    } else {
      BrowseDirectChildrenArgIN in("1_w", "*", 0, 0, "");
      rc = v->BrowseDirectChildrenXML("http://h:1", &in, &out);
    }
    if (rc != 0 || out->GetTotalMatches() < before || out->GetTotalMatches() != out->GetNumberReturned()) ++bad;
    if (out) out->freeThis();
    ++reads;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      while (!stop) check(t % 2 == 1);
    });
  ASSERT_EQ(v->BeginWrite(), 0);
  for (int i = 0; i < 300; ++i) {
    std::string id = "1_w_" + std::to_string(i), path = "/w/" + std::to_string(i) + ".mp3";
    ASSERT_GT(AddItem(id.c_str(), "1_w", ("song " + std::to_string(i)).c_str(), "object.item.audioItem", path.c_str()),
              0);
    ++done;
    if (i % 50 == 49) {  // idle now and then: the readers commit for themselves
      int target = reads + 8;
      EXPECT_TRUE(vxl::testing::WaitUntil([&] { return reads >= target; })) << "the readers stalled at " << reads;
    }
  }
  int target = reads + 8;
  EXPECT_TRUE(vxl::testing::WaitUntil([&] { return reads >= target; })) << "the readers stalled at " << reads;
  ASSERT_EQ(v->EndWrite(), 0);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  check(false);
  check(true);
  EXPECT_EQ(bad, 0);
}

// Eight threads keep reading a value while the writer changes it `changes` times: none may read a
// value older than the one set before its read began (`read` answers -1 when the read fails).
static void ExpectNoThreadReadsAnOlderValue(const std::function<int()>& read, const std::function<bool(int)>& change,
                                            int first, int changes) {
  std::atomic<int> version{first}, bad{0}, reads{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        int before = version;
        if (read() < before) ++bad;
        ++reads;
      }
    });
  for (int i = first + 1; i <= first + changes; ++i) {
    ASSERT_TRUE(change(i));
    version = i;
    int target = reads + 4;
    EXPECT_TRUE(vxl::testing::WaitUntil([&] { return reads >= target; })) << "the readers stalled at " << reads;
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(read(), first + changes);
}

// The first item of a container as a Browse shows it.
static pugi::xml_node FirstItem(Veltroy* v, const char* container, pugi::xml_document& doc) {
  BrowseDirectChildrenArgIN in(container, "*", 0, 10, "");
  BrowseArgOUT* out = nullptr;
  pugi::xml_node item;
  if (v->BrowseDirectChildrenXML("http://h:1", &in, &out) == 0 &&
      PresenterTest::ParseDidl(std::string(out->GetRetXML()->buffer, out->GetRetXML()->length), doc))
    item = doc.child("DIDL-Lite").child("item");
  if (out) out->freeThis();
  return item;
}

// Reads on the writer's connection (taken while it is free) and on reader connections agree: after
// each change of a title, every thread reads the new one; and a writer gets the lock among eight
// readers that keep reading.
TEST_F(PresenterTest, EveryThreadReadsATitleRightAfterItChanged) {
  ASSERT_EQ(v->CreateBasicContainer("1_t", "1", "T", "object.container", 0), 0);
  ASSERT_GT(AddItem("1_t_0", "1_t", "first", "object.item.audioItem", "/t/0.mp3"), 0);
  int entry = EntryOf("1_t_0", v->titlePropertyId);
  ASSERT_GT(entry, 0);
  auto titleOf = [this] {
    pugi::xml_document doc;
    std::string got = FirstItem(v, "1_t", doc).child_value("dc:title");
    // "first" is version 0, "title N" version N.
    return got.rfind("title ", 0) == 0 ? std::atoi(got.c_str() + 6) : (got == "first" ? 0 : -1);
  };
  ExpectNoThreadReadsAnOlderValue(
      titleOf, [&](int i) { return v->ModProp(entry, ("title " + std::to_string(i)).c_str()) == 0; }, 0, 40);
}

// The same for a value of the item's body, which readers keep between calls.
TEST_F(PresenterTest, EveryThreadReadsABodyValueRightAfterItChanged) {
  ASSERT_EQ(v->CreateBasicContainer("1_b", "1", "B", "object.container", 0), 0);
  ASSERT_GT(AddItem("1_b_0", "1_b", "kept", "object.item.audioItem", "/b/0.mp3"), 0);
  int entry = EntryOf("1_b_0", v->sizePropertyId);
  ASSERT_GT(entry, 0);
  auto sizeOf = [this] {
    pugi::xml_document doc;
    return FirstItem(v, "1_b", doc).child("res").attribute("size").as_int(-1);
  };
  ASSERT_EQ(sizeOf(), 1234);
  ExpectNoThreadReadsAnOlderValue(
      sizeOf, [&](int i) { return v->ModProp(entry, std::to_string(i).c_str()) == 0; }, 1234, 40);
}

// The search indexes are written in batches apart from the inserts (in the background, or by the
// Search that needs them): a Search on any thread finds every text written before it began,
// committed or in an open transaction, and a changed text by its new value only.
TEST_F(PresenterTest, SearchFindsEveryTextWrittenBeforeIt) {
  const int artistId = AddArtistProperty();
  ASSERT_GT(artistId, 0);
  ASSERT_EQ(v->CreateBasicContainer("1_s", "1", "S", "object.container", 0), 0);
  auto total = [this](const char* crit) {
    int n = -1;
    std::thread t([&] { n = SearchMatches(crit); });
    t.join();
    return n;
  };
  int items = 0;
  auto add = [&](const char* title) {
    std::string id = "1_s_" + std::to_string(items), path = "/s/" + std::to_string(items++) + ".mp3";
    return AddItem(id.c_str(), "1_s", title, "object.item.audioItem", path.c_str()) > 0;
  };
  auto rename = [&](const char* id, int info, const char* text) {
    int entry = EntryOf(id, info);
    return entry > 0 && v->ModProp(entry, text) == 0;
  };
  struct Step {
    const char* what;
    std::function<bool()> write;
    const char* found;  // criteria that match `matches` items afterwards
    const char* gone;   // criteria that match none
    int matches = 1;
  };
  const Step steps[] = {
      {"an item alone", [&] { return add("apple tune"); }, "dc:title contains \"apple\"", nullptr},
      {"an item in a transaction", [&] { return v->BeginWrite() == 0 && add("banana tune") && v->EndWrite() == 0; },
       "dc:title contains \"banana\"", nullptr},
      {"an item in an open transaction", [&] { return v->BeginWrite() == 0 && add("cherry tune"); },
       "dc:title contains \"cherry\"", nullptr},
      {"a value added and changed before any search",
       [&] {
         return v->UpdateObject("1_s_0", nullptr, "<upnp:artist>Dora Singer</upnp:artist>") > 0 &&
                rename("1_s_0", artistId, "Fred Player");
       },
       "upnp:artist contains \"fred\"", "upnp:artist contains \"dora\""},
      {"a committed value found from a new transaction", [&] { return v->EndWrite() == 0 && v->BeginWrite() == 0; },
       "upnp:artist contains \"fred\"", nullptr},
      {"an indexed value changed", [&] { return rename("1_s_0", artistId, "Gina Voice"); },
       "upnp:artist contains \"gina\"", "upnp:artist contains \"fred\""},
      {"an indexed title changed", [&] { return rename("1_s_1", v->titlePropertyId, "damson tune"); },
       "dc:title contains \"damson\"", "dc:title contains \"banana\""},
      {"an item deleted before it was indexed",
       [&] {
         int orid = 0;
         return add("elder tune") && v->GetORIDByOID("1_s_3", &orid) == 0 && v->DelObjByORID(orid) == 0 &&
                v->EndWrite() == 0;
       },
       "dc:title contains \"tune\"", "dc:title contains \"elder\"", 3},  // apple, cherry, damson
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(s.write());
    EXPECT_EQ(total(s.found), s.matches);
    if (s.gone) {
      EXPECT_EQ(total(s.gone), 0);
    }
  }
  // The batches left the store as a reopened one finds it.
  Reopen();
  EXPECT_EQ(total("dc:title contains \"tune\""), 3);
  EXPECT_EQ(total("upnp:artist contains \"gina\""), 1);
  EXPECT_EQ(total("upnp:artist contains \"fred\""), 0);
}

// An inserter's open transaction is committed for a Browse on another thread only when the Browse
// shows what the inserts changed (the new item, its folder, the folder's parent with its child
// count) or what another call changed; a Browse of another folder reads without that commit.
TEST_F(PresenterTest, ABrowseCommitsTheInsertersRowsOnlyWhenItShowsThem) {
  ASSERT_EQ(v->CreateBasicContainer("1_a", "1", "A", "object.container", 0), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_b", "1", "B", "object.container", 0), 0);
  ASSERT_GT(AddItem("1_b_0", "1_b", "bee", "object.item.audioItem", "/b/0.mp3"), 0);
  // Whether a row is committed: what another connection to the file sees.
  auto committed = [this](const std::string& oid) {
    return StoreNumber("SELECT COUNT(*) FROM objects WHERE oid = ?", oid.c_str()) == 1;
  };
  // The attribute `attr` of the object `id` in a Browse of `container`'s children (on another thread).
  auto shown = [this](const char* container, const char* id, const char* attr) {
    std::string value = "(not shown)";
    std::thread t([&] {
      BrowseDirectChildrenArgIN in(container, "*", 0, 0, "");
      BrowseArgOUT* out = nullptr;
      pugi::xml_document doc;
      if (v->BrowseDirectChildrenXML("http://h:1", &in, &out) == 0 &&
          ParseDidl(std::string(out->GetRetXML()->buffer, out->GetRetXML()->length), doc))
        for (pugi::xml_node n : doc.child("DIDL-Lite").children())
          if (std::string(n.attribute("id").value()) == id)
            value = attr ? n.attribute(attr).value() : n.child_value("dc:title");
      if (out) out->freeThis();
    });
    t.join();
    return value;
  };
  auto metadataTitle = [this](const char* id) {
    std::string title = "(not found)";
    std::thread t([&] {
      QLMString* xml = nullptr;
      pugi::xml_document doc;
      if (v->BrowseMetadataXML("http://h:1", id, "*", &xml) == 0 &&
          ParseDidl(std::string(xml->buffer, xml->length), doc))
        title = doc.child("DIDL-Lite").first_child().child_value("dc:title");
      if (xml) QLMStringFree(xml);
    });
    t.join();
    return title;
  };
  ASSERT_EQ(v->BeginWrite(), 0);
  int items = 0;
  auto add = [&] {
    std::string id = "1_a_" + std::to_string(items), path = "/a/" + std::to_string(items) + ".mp3";
    ++items;
    return AddItem(id.c_str(), "1_a", ("ant " + id).c_str(), "object.item.audioItem", path.c_str()) > 0 ? id : "";
  };
  std::string first = add();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(shown("1_b", "1_b_0", nullptr), "bee");
  EXPECT_EQ(metadataTitle("1_b_0"), "bee");
  EXPECT_FALSE(committed(first));
  struct Read {
    const char* what;
    std::function<std::string(const std::string& id)> read;
    std::function<std::string(const std::string& id)> expect;
  };
  const Read reads[] = {
      {"the new item", [&](const std::string& id) { return metadataTitle(id.c_str()); },
       [](const std::string& id) { return "ant " + id; }},
      {"its folder", [&](const std::string& id) { return shown("1_a", id.c_str(), nullptr); },
       [](const std::string& id) { return "ant " + id; }},
      {"the folder's parent", [&](const std::string&) { return shown("1", "1_a", "childCount"); },
       [&](const std::string&) { return std::to_string(items); }},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    std::string id = add();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(r.read(id), r.expect(id));
    EXPECT_TRUE(committed(id));
  }
  // After those commits, a Browse of the other folder again reads without one.
  std::string id = add();
  EXPECT_EQ(shown("1_b", "1_b_0", nullptr), "bee");
  EXPECT_FALSE(committed(id));
  // A call that does not say what it changed: every Browse waits for it.
  ASSERT_EQ(v->ModProp(EntryOf("1_b_0", v->titlePropertyId), "bumble"), 0);
  EXPECT_EQ(shown("1_b", "1_b_0", nullptr), "bumble");
  EXPECT_TRUE(committed(id));
  ASSERT_EQ(v->EndWrite(), 0);
}
