// An object's DIDL-Lite body is rendered from its property rows at each answer: whatever changed,
// the answers show the change at once and are what a store opened afresh renders, a store of an
// older layout opens with the same answers, and a page of a folder costs the same few statements
// however many objects and resources it shows.
#include <functional>
#include <string>

#include "Fixture.h"
#include "Store.h"

namespace {

class BodiesTest : public PresenterTest {
 protected:
  // Every answer that shows the objects: the children of each container (every element, and a
  // Filter), and each object's metadata.
  std::string Answers() {
    std::string all;
    for (const char* c : {"1_s", "A_A_0000", "A_Z"})
      for (const char* filter : {"*", "dc:title,res@size,upnp:artist"}) {
        BrowseDirectChildrenArgIN in(c, filter, 0, 0, "");
        BrowseArgOUT* out = nullptr;
        int rc = v->BrowseDirectChildrenXML("http://h:1/a&b", &in, &out);
        all += std::string(c) + " " + filter + " " + std::to_string(rc) + "\n";
        if (out) {
          all.append(out->GetRetXML()->buffer, out->GetRetXML()->length);
          out->freeThis();
        }
      }
    for (const char* id : {"1_s", "1_s_0", "1_s_1", "A_A_0000", "A_Z_1_s_0"}) {
      QLMString* xml = nullptr;
      int rc = v->BrowseMetadataXML("http://h:1", id, "*", &xml);
      all += std::string("\n") + id + " " + std::to_string(rc) + "\n";
      if (xml) {
        all.append(xml->buffer, xml->length);
        QLMStringFree(xml);
      }
    }
    return all;
  }
};

TEST_F(BodiesTest, AnswersShowEveryChangeAsAStoreOpenedAfreshRendersThem) {
  const int artist = AddArtistProperty();
  ASSERT_GT(artist, 0);
  ASSERT_EQ(v->CreateBasicContainer("1_s", "1", "S", "object.container", 0), 0);
  int mainRes = -1;
  const int item = AddItem("1_s_0", "1_s", "a & <b> \xC3\xA9", "object.item.audioItem", "/s/0.mp3", &mainRes);
  ASSERT_GT(item, 0);
  ASSERT_GT(AddItem("1_s_1", "1_s", "two", "object.item.audioItem", "/s/1.mp3"), 0);
  // A caption attached to the item's file, published by a res element of the item.
  Res caption(v->fileProviderId, "/s/0.srt", 0, mainRes);
  caption.SetResourceURL("57.SRT");
  int captionRes = -1;
  ASSERT_EQ(v->AddRes(&caption, &captionRes), 0);
  int set = 0;
  ASSERT_EQ(v->GetObjectPropID("1_s_0", &set), 0);
  {
    Property res(v->resPropertyId, nullptr, captionRes, nullptr, 0);
    new Property(v->protocolInfoPropertyId, "http-get:*:text/srt:*", -1, &res, 1);
    ASSERT_EQ(v->AddNewProperty(&res, set), 0);
  }
  // Shown in a view group and in the flat view.
  ASSERT_EQ(v->Mirst_Container_Create("D", "0", "Shared Contents", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("D_A", "D", "Audio", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A", "D_A", "Artist", nullptr), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_A_0000", "A_A", "Ella", "Ella"), 0);
  ASSERT_EQ(v->Mirst_Container_Create("A_Z", "D_A", "All", nullptr), 0);
  QLMObject* obj = nullptr;
  ASSERT_EQ(v->BrowseMetadata(item, "*", &obj), 0);
  ASSERT_EQ(v->Mirst_Item_CreateSkeleton(obj), 0);
  ASSERT_EQ(v->Mirst_Item_UpdateCategory(("A_A_0000_" + std::to_string(item)).c_str(), obj, "A_A_0000", "Ella"), 0);
  obj->freeThis();
  const int size = EntryOf("1_s_0", v->sizePropertyId);
  ASSERT_GT(size, 0);
  const int later = 424242;  // a definition that comes after rows of it
  struct Step {
    const char* what;
    std::function<bool()> change;
    const char* shown;  // in the answers after it ("" for no check)
  } steps[] = {
      {"as added", [] { return true; }, "a &amp;amp; &amp;lt;b&amp;gt; \xC3\xA9"},
      {"an attribute changed", [&] { return v->ModProp(size, "4 & 5") == 0; }, "size=&quot;4 &amp;amp; 5"},
      {"a tag added", [&] { return v->UpdateObject("1_s_0", nullptr, "<xal:tag>kept</xal:tag>") > 0; },
       "&lt;xal:tag&gt;kept&lt;/xal:tag&gt;"},
      {"a property added",
       [&] {
         Property p(artist, "Ella", -1, nullptr, 0);
         return v->AddNewProperty(&p, set) == 0;
       },
       "&lt;upnp:artist&gt;Ella&lt;/upnp:artist&gt;"},
      {"a play count", [&] { return v->SetPlayCount(item, 3) == 0; }, "playbackCount&gt;3&lt;"},
      {"a row of an unknown definition",
       [&] {
         Property p(later, "later value", -1, nullptr, 0);
         return v->AddNewProperty(&p, set) == 0;
       },
       ""},
      {"its definition",
       [&] {
         PropertyInfo info(later, 0, 0, v->nsVendorId, 0, 1, 0, 0, 1, 1, 1, "later", "", v->rootPropertyId);
         int id = 0;
         return v->AddPropInfo(&info, &id) == 0 && id == later;
       },
       "&lt;xal:later&gt;later value&lt;/xal:later&gt;"},
      {"the body rebuilt", [&] { return v->ResetObjectXMLAll(item) == 0; }, ""},
      {"the caption's resource deleted", [&] { return v->DelResByID(captionRes) == 0; }, "text/srt"},
      {"a definition's rows dropped", [&] { return v->DelPropertyByPropertyInfoID(v->sizePropertyId) == 0; }, ""},
      {"the title changed", [&] { return v->ModProp(EntryOf("1_s_0", v->titlePropertyId), "new title") == 0; },
       "&gt;new title&lt;"},
      {"the class changed",
       [&] { return v->ModProp(EntryOf("1_s_1", v->classPropertyId), "object.item.audioItem.musicTrack") == 0; },
       "&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;"},
  };
  bool captionGone = false;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(s.change());
    const std::string shown = Answers();
    EXPECT_NE(shown.find(s.shown), std::string::npos) << shown;
    captionGone = captionGone || std::string(s.what) == "the caption's resource deleted";
    EXPECT_EQ(shown.find("57.SRT") == std::string::npos, captionGone);
    // Nothing rendered is kept in the store: the answers are what its rows render.
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%bod%' OR name LIKE '%xmlcache%'"), 0);
    // The same answers from a store opened afresh, nothing kept in memory; and from one whose
    // layout is older than any (no layout noted, stale XML copies of the objects).
    ASSERT_TRUE(WhileClosed(""));
    EXPECT_EQ(Answers(), shown);
    ASSERT_TRUE(
        WhileClosed("DELETE FROM meta WHERE k = 'layout'; CREATE TABLE xmlcache(orid INTEGER PRIMARY KEY, xml TEXT); "
                    "INSERT INTO xmlcache SELECT orid, '<stale/>' FROM objects"));
    EXPECT_EQ(StoreNumber("SELECT v FROM meta WHERE k = 'layout'"), veltroy::VeltroyStore::kLayout);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name = 'xmlcache'"), 0);
    EXPECT_EQ(Answers(), shown);
  }
}

// A cold page of a folder (nothing rendered kept) reads its objects' rows and the URLs of all
// their resources in a fixed number of statements, whatever the number of objects and resources
// shown: a statement per resource cost a first Browse of a hundred songs a millisecond.
TEST_F(BodiesTest, AColdPageRunsAFixedNumberOfStatements) {
  ASSERT_EQ(v->CreateBasicContainer("1_f", "1", "F", "object.container", 0), 0);
  for (int i = 0; i < 40; ++i) {
    const std::string oid = "1_f_" + std::to_string(i), path = "/f/" + std::to_string(i) + ".mp3";
    int mainRes = -1;
    ASSERT_GT(AddItem(oid.c_str(), "1_f", ("song " + std::to_string(100 + i)).c_str(), "object.item.audioItem",
                      path.c_str(), &mainRes),
              0);
    // A second resource published by the item: its cover, with a URL of its own.
    Res cover(v->fileProviderId, ("/f/" + std::to_string(i) + ".jpg").c_str(), 0, mainRes);
    int coverRes = -1;
    ASSERT_EQ(v->AddRes(&cover, &coverRes), 0);
    int set = 0;
    ASSERT_EQ(v->GetObjectPropID(oid.c_str(), &set), 0);
    Property res(v->resPropertyId, nullptr, coverRes, nullptr, 0);
    new Property(v->protocolInfoPropertyId, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN", -1, &res, 1);
    ASSERT_EQ(v->AddNewProperty(&res, set), 0);
  }
  // Statements of the first page of `count` children, and its text.
  auto page = [&](int count, std::string* text) {
    Reopen();  // nothing rendered kept
    BrowseDirectChildrenArgIN in("1_f", "*", 0, count, "");
    BrowseArgOUT* out = nullptr;
    const int64_t before = veltroy::statementsRunByThisThread();
    EXPECT_EQ(v->BrowseDirectChildrenXML("http://h:1", &in, &out), 0);
    const int64_t run = veltroy::statementsRunByThisThread() - before;
    if (out) {
      text->assign(out->GetRetXML()->buffer, out->GetRetXML()->length);
      out->freeThis();
    }
    return run;
  };
  std::string few, many;
  const int64_t forFew = page(2, &few), forMany = page(40, &many);
  RecordProperty("statements_per_cold_page", static_cast<int>(forMany));
  EXPECT_EQ(forMany, forFew);
  // The container, the page's ids, their objects, their rows, the texts kept once (read once
  // after an open), the resources, and the calls' own.
  EXPECT_LE(forMany, 9);
  // Both resources of every item shown, with their URLs.
  size_t covers = 0, songs = 0;
  for (size_t at = 0; (at = many.find(".jpg&lt;/res&gt;", at)) != std::string::npos; ++at) ++covers;
  for (size_t at = 0; (at = many.find(".mp3&lt;/res&gt;", at)) != std::string::npos; ++at) ++songs;
  EXPECT_EQ(covers, 40u) << many;
  EXPECT_EQ(songs, 40u);
  EXPECT_NE(few.find("http://h:1/"), std::string::npos) << few;
}

}  // namespace
