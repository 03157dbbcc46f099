// Every object keeps its DIDL-Lite body in the store, written with its property rows: whatever
// changed, the bodies read must be the text the rows render, each body must be filed with its
// object's place and head, and a store of an older layout (bodies only for some objects, as XML;
// bodies without heads) gets them all when it is opened.
#include <functional>
#include <string>

#include "Fixture.h"
#include "Store.h"

namespace {

class StoredBodiesTest : public PresenterTest {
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
  int64_t WithoutBody() const {
    return StoreNumber(
        "SELECT COUNT(*) FROM objects o WHERE ref IS NULL AND NOT EXISTS (SELECT 1 FROM bodies b WHERE b.orid = "
        "o.orid)");
  }
};

TEST_F(StoredBodiesTest, BodiesAreWhatTheRowsRenderAfterEveryChangeAndOldStoresGetThem) {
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
    const std::string stored = Answers();
    EXPECT_NE(stored.find(s.shown), std::string::npos) << stored;
    captionGone = captionGone || std::string(s.what) == "the caption's resource deleted";
    EXPECT_EQ(stored.find("57.SRT") == std::string::npos, captionGone);
    // Only an object that shows a row of an unknown definition is left without a body.
    EXPECT_EQ(WithoutBody(), std::string(s.what) == "a row of an unknown definition" ? 1 : 0);
    // Each body is filed at its object's place in its parent's browse order.
    const char* misfiled =
        "SELECT COUNT(*) FROM bodies b LEFT JOIN objects o ON o.orid = b.orid WHERE o.orid IS NULL "
        "OR b.parent != o.parent OR b.kind != o.kind OR b.title != o.title OR b.oid IS NOT o.oid "
        "OR b.class IS NOT o.class OR b.restricted IS NOT o.restricted";
    EXPECT_EQ(StoreNumber(misfiled), 0);
    // The same answers rendered from the rows.
    ASSERT_TRUE(WhileClosed("DELETE FROM bodies"));
    EXPECT_EQ(Answers(), stored);
    // A store of the layout before: no bodies, some stale XML copies; opened, it has them all.
    ASSERT_TRUE(
        WhileClosed("DELETE FROM meta WHERE k = 'layout'; CREATE TABLE xmlcache(orid INTEGER PRIMARY KEY, xml TEXT); "
                    "INSERT INTO xmlcache SELECT orid, '<stale/>' FROM objects"));
    EXPECT_EQ(StoreNumber("SELECT v FROM meta WHERE k = 'layout'"), veltroy::VeltroyStore::kLayout);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM sqlite_master WHERE name = 'xmlcache'"), 0);
    EXPECT_EQ(WithoutBody(), std::string(s.what) == "a row of an unknown definition" ? 1 : 0);
    EXPECT_EQ(Answers(), stored);
    // A store of layout 2: bodies without the heads of their objects.
    ASSERT_TRUE(WhileClosed(
        "DROP TRIGGER obj_body_move; ALTER TABLE bodies DROP COLUMN oid; ALTER TABLE bodies DROP COLUMN class; "
        "ALTER TABLE bodies DROP COLUMN restricted; UPDATE meta SET v = 2 WHERE k = 'layout'"));
    EXPECT_EQ(StoreNumber("SELECT v FROM meta WHERE k = 'layout'"), veltroy::VeltroyStore::kLayout);
    EXPECT_EQ(StoreNumber(misfiled), 0);
    EXPECT_EQ(Answers(), stored);
  }
}

}  // namespace
