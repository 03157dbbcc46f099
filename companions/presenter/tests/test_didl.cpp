// DIDL-Lite output: escaping, resource URLs read back by the streaming server's URL rule, filter.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "Fixture.h"

namespace {

std::string Str(QLMString* s) { return s ? std::string(s->buffer, s->length) : std::string(); }

// The streaming server's rule for a request path (/provider/name, or an absolute http:// URL):
// URL-decode; for "http://" drop the first seven characters, keep the text after the first ':'
// and then from the first '/'; drop the leading '/', the provider name runs to the next '/';
// the name's leading decimal number is the resource number, plus 1 when the name contains
// ".ALBUM"; provider types 0 and 3 give the resource's path, type 1 asks the path observers.
std::string ResolveUrl(Veltroy* v, const std::string& url, int* resIdOut) {
  std::string t;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      t.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      t.push_back(url[i]);
    }
  }
  if (t.find("http://") != std::string::npos) {
    t = t.substr(7);
    t = t.substr(t.find(':') + 1);
    t = t.substr(t.find('/'));
  }
  t = t.substr(1);
  size_t slash = t.find('/');
  if (slash == std::string::npos) return "";
  std::string provName = t.substr(0, slash), name = t.substr(slash + 1);
  int provId = 0;
  QLMProvider* prov = nullptr;
  if (v->GetProvIDByName(provName.c_str(), &provId) != 0 || v->GetProvByID(provId, &prov) != 0) return "";
  int type = prov->getType();
  prov->freeThis();
  int num = atoi(name.c_str());
  int resId = name.find(".ALBUM") != std::string::npos ? num + 1 : num;
  *resIdOut = resId;
  if (type == 0 || type == 3) {
    Res* r = nullptr;
    if (v->GetResByID(resId, &r) != 0) return "";
    std::string p = r->GetPath();
    r->freeThis();
    return p;
  }
  if (type == 1) {
    char *path = nullptr, *mime = nullptr;
    if (v->RequestPathEvent(provName.c_str(), name.c_str(), &path, &mime) != 0) return "";
    std::string p = path;
    free(path);
    free(mime);
    return p;
  }
  return "";
}

// Answers subtitle URLs "<parent res>.<ext>" the way the folder provider does.
class SubtitleResolver : public QLMReadPathObservable {
 public:
  explicit SubtitleResolver(Veltroy* v) : v_(v) {}
  const char* GetProviderName() override { return "SubtitleProvider"; }
  void OnRequestPath(const char* prov, const char* url, char** outPath, char** outMime) override {
    if (strcmp(prov, "SubtitleProvider") != 0) return;
    int parent = atoi(url);
    const char* ext = strrchr(url, '.');
    QLMLinkedList* list = nullptr;
    if (!ext || v_->GetResListByParentResourceAndType(parent, 5, 0, &list) != 0) return;
    for (QLMLinkedList* n = list; n; n = n->next) {
      const char* pe = strrchr(n->getStrValue(), '.');
      if (pe && strcasecmp(pe, ext) == 0) {
        *outPath = strdup(n->getStrValue());
        *outMime = strdup("smi/caption");
      }
    }
    list->freeThis();
  }

 private:
  Veltroy* v_;
};

}  // namespace

TEST_F(PresenterTest, TitlesWithMarkupControlsAndAstralTextStayWellFormed) {
  // &, <, >, quotes, a tab, control characters, an invalid UTF-8 byte and U+1F3B5.
  const char* title = "Rock & <Roll> \"1\" 'a'\tb\x01\x1f\x7f\xff end \xF0\x9F\x8E\xB5";
  ASSERT_GT(AddItem("1_100", "1", title, "object.item.audioItem.musicTrack", "/m/a&b <c>.mp3"), 0);
  QLMString* xml = nullptr;
  ASSERT_EQ(v->BrowseMetadataXML("http://10.0.0.1:9000", "1_100", "*", &xml), 0);
  std::string answer = Str(xml);
  QLMStringFree(xml);
  EXPECT_EQ(answer.find('<'), std::string::npos);  // the answer is entity-escaped as a whole
  pugi::xml_document doc;
  ASSERT_TRUE(ParseDidl(answer, doc)) << answer;
  pugi::xml_node item = doc.child("DIDL-Lite").child("item");
  EXPECT_STREQ(item.attribute("id").value(), "1_100");
  EXPECT_STREQ(item.attribute("parentID").value(), "1");
  EXPECT_STREQ(item.child_value("dc:title"), "Rock & <Roll> \"1\" 'a'\tb end \xF0\x9F\x8E\xB5");
  EXPECT_STREQ(item.child("res").attribute("protocolInfo").value(), "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
}

TEST_F(PresenterTest, ResourceUrlsRoundTripThroughTheStreamingRule) {
  SubtitleResolver resolver(v);
  ASSERT_EQ(v->RegisterPathRequestObserver(&resolver), 0);
  QLMProvider sub("SubtitleProvider", 1), imp("importProvider", 3);
  int subId = v->AddProv(&sub), impId = v->AddProv(&imp);
  ASSERT_GT(subId, 0);
  ASSERT_GT(impId, 0);

  int mainRes = 0;
  ASSERT_GT(AddItem("1_1", "1", "Song", "object.item.audioItem", "/music/My Song #1.mp3", &mainRes), 0);
  // Another file's resource lands between the song and its album art.
  Res other(v->fileProviderId, "/music/other.mp3", 1, -1);
  int otherId = 0;
  ASSERT_EQ(v->AddRes(&other, &otherId), 0);
  Res art(v->fileProviderId, "/music/cover.jpg", 0, mainRes);
  art.SetResourceURL((std::to_string(mainRes) + ".ALBUM").c_str());
  int artId = 0;
  ASSERT_EQ(v->AddRes(&art, &artId), 0);
  Res cap(subId, "/music/My Song #1.srt", 0, mainRes);
  cap.SetType(5);
  cap.SetResourceURL((std::to_string(mainRes) + ".SRT").c_str());
  int capId = 0;
  ASSERT_EQ(v->AddRes(&cap, &capId), 0);
  Res up(impId, "/upload/clip.mp4", 0, mainRes);
  int upId = 0;
  ASSERT_EQ(v->AddRes(&up, &upId), 0);

  int set = 0;
  ASSERT_EQ(v->GetObjectPropID("1_1", &set), 0);
  Property head(0, "0", -1, nullptr, 0);
  head.setId(set);
  Property* aa = new Property(v->albumArtPropertyId, nullptr, artId, &head, 0);
  new Property(v->albumArtProfilePropertyId, "JPEG_TN", -1, aa, 1);
  ASSERT_EQ(v->AddNewProperty(aa, set), 0);
  Property* res2 = new Property(v->resPropertyId, nullptr, capId, &head, 0);
  new Property(v->uploadResIdPropertyId, nullptr, upId, res2, 1);
  ASSERT_EQ(v->AddNewProperty(res2, set), 0);

  QLMString* xml = nullptr;
  ASSERT_EQ(v->BrowseMetadataXML("http://192.168.0.10:9000", "1_1", "*", &xml), 0);
  pugi::xml_document doc;
  ASSERT_TRUE(ParseDidl(Str(xml), doc));
  QLMStringFree(xml);
  pugi::xml_node item = doc.child("DIDL-Lite").child("item");

  struct Case {
    std::string url;
    int resId;
    const char* path;
  } cases[] = {
      {item.child("res").child_value(), mainRes, "/music/My Song #1.mp3"},
      {item.child("upnp:albumArtURI").child_value(), artId, "/music/cover.jpg"},
      // A resolving provider's URL names the parent resource; the observer finds the file.
      {item.child("res").next_sibling("res").child_value(), mainRes, "/music/My Song #1.srt"},
      {item.child("res").next_sibling("res").attribute("importUri").value(), upId, "/upload/clip.mp4"},
  };
  EXPECT_NE(cases[1].url.find(".ALBUM"), std::string::npos);
  EXPECT_STREQ(item.child("upnp:albumArtURI").attribute("dlna:profileID").value(), "JPEG_TN");
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.url.compare(0, 25, "http://192.168.0.10:9000/"), 0);
    int resolved = -1;
    EXPECT_EQ(ResolveUrl(v, c.url, &resolved), c.path);
    EXPECT_EQ(resolved, c.resId);
    // The relative form the server receives resolves the same way.
    std::string rel = c.url.substr(24);
    EXPECT_EQ(ResolveUrl(v, rel, &resolved), c.path);
  }
  // The streaming server reads a resource's protocolInfo and duration through its res element.
  char* pi = nullptr;
  ASSERT_EQ(v->GetResPropertyWithResID(mainRes, v->protocolInfoPropertyId, &pi), 0);
  EXPECT_STREQ(pi, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
  free(pi);
  EXPECT_EQ(v->GetResPropertyWithResID(artId, v->protocolInfoPropertyId, &pi), QLM_NOT_FOUND);
  v->UnregisterPathRequestObserver(&resolver);
}

TEST_F(PresenterTest, FilterKeepsRequiredPropertiesAndNamedOnes) {
  ASSERT_GT(AddItem("1_7", "1", "T", "object.item.audioItem", "/a.mp3"), 0);
  struct Case {
    const char* filter;
    bool res, size;
  } cases[] = {{"*", true, true}, {"", false, false}, {"res", true, false}, {"dc:creator,res@size", true, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.filter);
    QLMString* xml = nullptr;
    ASSERT_EQ(v->BrowseMetadataXML("http://h:1", "1_7", c.filter, &xml), 0);
    pugi::xml_document doc;
    ASSERT_TRUE(ParseDidl(Str(xml), doc));
    QLMStringFree(xml);
    pugi::xml_node item = doc.child("DIDL-Lite").child("item");
    EXPECT_STREQ(item.child_value("dc:title"), "T");
    EXPECT_STREQ(item.child_value("upnp:class"), "object.item.audioItem");
    EXPECT_EQ(!item.child("res").empty(), c.res);
    EXPECT_EQ(!item.child("res").attribute("size").empty(), c.size);
    if (c.res) {
      EXPECT_FALSE(item.child("res").attribute("protocolInfo").empty());
    }
  }
}
