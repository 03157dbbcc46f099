// Schema ids, object ids across a rescan, persistence across reopening, access list, tags.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Fixture.h"
#include "PropRecords.h"
#include "Store.h"

namespace {
// Widens byte by byte and does not decode UTF-8, so it suits ASCII text only. The cast through
// unsigned char stops a signed char from being sign-extended: byte 0xE9 gives 0x00E9, not 0xFFE9.
// The result is a temporary, so a c_str() taken from it in a call lasts until the end of that full
// expression.
std::u16string U(const char* s) {
  std::u16string r;
  for (; *s; ++s) r.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return r;
}
// Takes ownership of a malloc'd string: copies it, then frees it. A null answer becomes an empty
// string, so a failed getter shows up as a mismatch in the comparison and not as a crash.
std::u16string Take(char16_t* p) {
  std::u16string r = p ? std::u16string(p) : std::u16string();
  free(p);
  return r;
}
}  // namespace

// Registers properties under fixed ids, looks them up by name and parent, and reads the list again
// after Reopen(). The built-in ids checked here (816, 108, 109) are not in the table, so the store
// has to bring them itself.
TEST_F(PresenterTest, SchemaKeepsTheIdsItIsAskedFor) {
  // The two "width" rows differ in id and parent only, so a store that keyed properties by
  // namespace and name alone would answer the second with 801 instead of 234.
  struct Row {
    int id, type, ns, parent;
    const char* name;
  } rows[] = {
      {1001, 1, v->nsVendorId, v->rootPropertyId, "color"},
      {1002, 1, v->nsVendorId, v->rootPropertyId, "composition"},
      {210, 1, v->nsVendorId, v->rootPropertyId, "mood"},
      {200, 1, v->nsVendorId, v->rootPropertyId, "preference"},
      {801, 1, v->nsVendorId, v->resPropertyId, "width"},
      {234, 1, v->nsVendorId, v->rootPropertyId, "width"},  // same name, other parent
      {101, 0, v->nsDCId, v->rootPropertyId, "date"},
  };
  for (auto& r : rows) {
    PropertyInfo info(r.id, r.type, 0, r.ns, 0, 1, 0, 0, 1, 1, 1, r.name, "0", r.parent);
    int out = -1;
    EXPECT_EQ(v->AddPropInfo(&info, &out), 0) << r.name;
    EXPECT_EQ(out, r.id);
    // Starts at -1 so that the check below proves the id is also filled in when the answer is
    // QLM_EXISTS, not just on a first insert.
    int again = -1;
    EXPECT_EQ(v->AddPropInfo(&info, &again), QLM_EXISTS);  // a second start
    EXPECT_EQ(again, r.id);
  }
  // Id 1001 already belongs to "color" from the loop above. Asking for it under another name, type
  // and parent must be refused, and the out parameter must stay at -1 so that no caller mistakes
  // it for a granted id.
  PropertyInfo clash(1001, 0, 0, v->nsVendorId, 0, 1, 0, 0, 1, 1, 1, "other", "", 1);
  int out = -1;
  EXPECT_EQ(v->AddPropInfo(&clash, &out), QLM_BAD_ARGUMENT);
  EXPECT_EQ(out, -1);

  int id = 0;
  EXPECT_EQ(v->GetPropInfoIDByName(v->nsVendorId, v->rootPropertyId, "preference", &id), 0);
  EXPECT_EQ(id, 200);
  EXPECT_EQ(v->GetPropInfoIDByName(v->nsDLNAId, v->resPropertyId, "uploadedSize", &id), 0);
  EXPECT_EQ(id, 816);
  // Cleared because the next lookup expects 816 again; without this the value left by the lookup
  // under resPropertyId would pass the check even if nothing were written. The later lookups
  // expect a new number each time and need no reset.
  id = 0;
  EXPECT_EQ(v->GetPropInfoIDByName(v->nsDLNAId, v->objectPropertyClassId, "uploadedSize", &id), 0);
  EXPECT_EQ(id, 816);
  EXPECT_EQ(v->GetPropInfoIDByName(v->nsUPnPId, v->objectPropertyClassId, "playbackCount", &id), 0);
  EXPECT_EQ(id, 108);
  EXPECT_EQ(v->GetPropInfoIDByName(v->nsUPnPId, v->rootPropertyId, "lastPlaybackTime", &id), 0);
  EXPECT_EQ(id, 109);
  EXPECT_EQ(v->GetPropInfo("xal:color"), 1001);

  Reopen();
  PropertyInfoList* list = v->GetPropInfoList();
  ASSERT_NE(list->findById(801), nullptr);
  EXPECT_STREQ(list->findById(801)->getName(), "width");
  list->freeThis();
  NamespaceList* ns = v->GetNSList();
  // ASSERT and not EXPECT, because index 3 is read next and has to exist.
  ASSERT_EQ(ns->getCount(), 5);
  EXPECT_STREQ(ns->getPrefix(3), "dlna");  // the fourth namespace
  ns->freeThis();
}

// Runs the same scan twice with a delete and a reopen between, and expects equal ids. A scan asks
// GetOldID first and generates a new id only when the path is unknown, so the second run has to
// take the remembered branch for both the folder and the item.
TEST_F(PresenterTest, ObjectIdsSurviveARescan) {
  // An ASSERT that fails in here leaves only the lambda, not the test; the out strings are
  // assigned last and would then stay empty.
  auto scan = [&](std::string& folderId, std::string& itemId) {
    char* old = nullptr;
    std::string id;
    if (v->GetOldID("/media/A", &old) == QLM_EXISTS) {
      id = old;
      free(old);
    } else {
      char* gen = Veltroy::GenerateOID("1", "_", v->GetUID());
      id = gen;
      free(gen);
      // Records the path and id pair that GetOldID answers from later. The item below has no such
      // call, yet its id must come back too, so that pair has to be kept by the store when the
      // item is filed or removed.
      v->AddNewID("/media/A", id.c_str());
    }
    ASSERT_EQ(v->CreateBasicContainer(id.c_str(), "1", "A", "object.container", 1), 0);
    ASSERT_EQ(v->SetObjCategory(id.c_str(), -1, "/media/A"), 0);
    std::string item;
    if (v->GetOldID("/media/A/x.mp3", &old) == QLM_EXISTS) {
      item = old;
      free(old);
    } else {
      char* gen = Veltroy::GenerateOID(id.c_str(), "_", v->GetUID());
      item = gen;
      free(gen);
    }
    ASSERT_GT(AddItem(item.c_str(), id.c_str(), "x", "object.item.audioItem", "/media/A/x.mp3"), 0);
    folderId = id;
    itemId = item;
  };
  std::string f1, i1, f2, i2;
  scan(f1, i1);
  char* found = nullptr;
  int orid = 0;
  ASSERT_EQ(v->GetContainerWithCategory("/media/A", -1, &found, &orid), 0);
  EXPECT_EQ(std::string(found), f1);
  free(found);
  // The folder disappears from the store (a removed share), then comes back.
  ASSERT_EQ(v->DelContentsByFolderpath(v->fileProviderId, "/media"), 0);
  EXPECT_EQ(v->GetContainerWithCategory("/media/A", -1, &found, &orid), QLM_NOT_FOUND);
  int res = 0;
  EXPECT_EQ(v->GetResIDByURL(v->fileProviderId, "/media/A/x.mp3", &res), QLM_NOT_FOUND);
  Reopen();
  scan(f2, i2);
  EXPECT_EQ(f2, f1);
  EXPECT_EQ(i2, i1);
  // Two calls must differ. This is also what gives the id comparisons above their weight: ids
  // generated afresh would contain another number, so equal ids mean remembered ones.
  EXPECT_NE(v->GetUID(), v->GetUID());
}

// Writes every kind of setting, reopens the store and reads them all back. The refusals are
// checked before the reopen, so the later counts also show that a refused call left nothing
// behind.
TEST_F(PresenterTest, AccessListFoldersAndIdentitySurviveReopening) {
  CPInfo c;
  c.setMacAddress(U("AA-BB-CC-DD-EE-01").c_str());
  c.setIpaddrA(192);
  c.setIpaddrD(7);
  c.setPort(5000);
  c.setUserAgent(U("TV").c_str());
  c.setAccessibility(1);
  ASSERT_EQ(v->addClient(&c), ACL_OK);
  EXPECT_EQ(v->addClient(&c), ACL_REFUSED);
  // Only the MAC address changes; the other fields are still those of the first client. That this
  // add succeeds while the repeat above is refused shows that the address alone identifies a
  // client.
  c.setMacAddress(U("AA-BB-CC-DD-EE-02").c_str());
  ASSERT_EQ(v->addClient(&c), ACL_OK);
  // The address is given in lower case while the client was added in upper case, so the lookup has
  // to ignore case.
  ASSERT_EQ(v->changeAccessability(U("aa-bb-cc-dd-ee-01").c_str(), 0), ACL_OK);
  ASSERT_EQ(v->changeIPAddress(U("AA-BB-CC-DD-EE-02").c_str(), 10, 0, 0, 9, 80), ACL_OK);
  EXPECT_EQ(v->changeUserAgent(U("00-00-00-00-00-09").c_str(), U("x").c_str()), ACL_REFUSED);
  ASSERT_EQ(v->setDefaultAllowed(true), ACL_OK);
  ASSERT_EQ(v->AddFolder(U("/home/u/Music").c_str()), 0);
  EXPECT_EQ(v->AddFolder(U("/home/u/Music").c_str()), QLM_EXISTS);
  ASSERT_EQ(v->AddFolder(U("/home/u/Pics").c_str()), 0);
  // The entry is renamed in place: after the reopen the list still has two folders, with Photos
  // second, where Pics was.
  ASSERT_EQ(v->ChangeFolder(U("/home/u/Pics").c_str(), U("/home/u/Photos").c_str()), 0);
  EXPECT_EQ(v->ChangeFolder(U("/nope").c_str(), U("/x").c_str()), QLM_NOT_FOUND);
  ASSERT_EQ(v->setUploadFolder(0, U("/up/img").c_str()), 0);
  // Kinds 0 and 5 are accepted and 3 is refused. Kind 1 is never set here and reads back as
  // nullptr further down, which tells "not set" apart from a stored path.
  ASSERT_EQ(v->setUploadFolder(5, U("/up/any").c_str()), 0);
  EXPECT_EQ(v->setUploadFolder(3, U("/x").c_str()), QLM_BAD_ARGUMENT);
  const char16_t* held = v->getUploadFolder(0);
  ASSERT_EQ(v->setUploadFolder(0, U("/up/img2").c_str()), 0);
  EXPECT_EQ(std::u16string(held), U("/up/img"));  // an earlier answer stays readable
  // Written as a u"" literal since U() would widen each byte separately. The last character needs
  // a surrogate pair, so the name also tests the way to storage and back for text outside the
  // basic plane.
  ASSERT_EQ(v->SetFriendlyName(u"Living room \u00e9\U0001F3B5"), 0);
  ASSERT_EQ(v->SetUDN(U("uuid:1234").c_str()), 0);
  ASSERT_EQ(v->SetXalDeviceID(U("ABCDEFGHIJKLM").c_str()), 0);

  Reopen();
  CPInfo* f = v->findClient(U("AA-BB-CC-DD-EE-01").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->getAccessibility(), 0);
  EXPECT_EQ(f->getIpaddrA(), 192);
  EXPECT_EQ(f->getPort(), 5000);
  EXPECT_EQ(std::u16string(f->getUserAgent()), U("TV"));
  f->freeThis();
  // Accessibility 0 counts as allowed and 1 as denied. The first client was changed to 0 and is
  // the one allowed; the second kept its 1 and is the one in the denied list, recognised by the 10
  // that changeIPAddress gave it.
  EXPECT_EQ(v->getAllowedClientNumber(), 1);
  auto* denied = v->getAllDeniedClient();
  ASSERT_EQ(denied->size(), 1u);
  EXPECT_EQ(denied->front()->getIpaddrA(), 10);
  // The caller owns both levels of the answer: each entry is released with freeThis, then the
  // vector with delete.
  for (auto* d : *denied) d->freeThis();
  delete denied;
  EXPECT_TRUE(v->getDefaultAllowed());
  EXPECT_EQ(v->removeClient(U("AA-BB-CC-DD-EE-02").c_str()), ACL_OK);
  EXPECT_EQ(v->removeClient(U("AA-BB-CC-DD-EE-02").c_str()), ACL_REFUSED);
  auto* folders = v->getFolderList();
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ(std::u16string(folders->front()), U("/home/u/Music"));
  EXPECT_EQ(std::u16string(folders->back()), U("/home/u/Photos"));
  // The same two levels as for the clients, but the entries are malloc'd strings and need free().
  for (auto* p : *folders) free(p);
  delete folders;
  // A file two levels below a shared folder gets that folder's id. "/home/u/Musical" begins with
  // the same characters but is another folder and gets 0, so the match has to end at a path
  // separator and not just compare prefixes.
  EXPECT_EQ(v->GetFolderIDWithFullpath("/home/u/Music/jazz/a.mp3"), 1);
  EXPECT_EQ(v->GetFolderIDWithFullpath("/home/u/Musical/a.mp3"), 0);
  EXPECT_EQ(std::u16string(v->getUploadFolder(0)), U("/up/img2"));
  EXPECT_EQ(std::u16string(v->getUploadFolder(5)), U("/up/any"));
  EXPECT_EQ(v->getUploadFolder(1), nullptr);
  EXPECT_EQ(Take(v->GetFriendlyName()), std::u16string(u"Living room \u00e9\U0001F3B5"));
  EXPECT_EQ(Take(v->GetUDN()), U("uuid:1234"));
  EXPECT_EQ(Take(v->GetXALDeviceID()), U("ABCDEFGHIJKLM"));
}

// UpdateObject takes the current value and the new one: a null current value adds, a null new
// value removes, and two values replace. It answers the object's row on success and 0 when it
// refuses, so 0 is never a valid row here.
TEST_F(PresenterTest, UpdateObjectAddsAndRemovesTags) {
  int row = AddItem("1_3", "1", "Song", "object.item.audioItem", "/t.mp3");
  ASSERT_GT(row, 0);
  EXPECT_EQ(v->UpdateObject("1_3", nullptr, "holiday"), row);
  // The same tag property in its element form. The entity is decoded on the way in, so the stored
  // value is "beach & sun", while the plain form above is taken as it stands.
  EXPECT_EQ(v->UpdateObject("1_3", nullptr, "<xal:tag>beach &amp; sun</xal:tag>"), row);
  QLMLinkedList* list = nullptr;
  ASSERT_EQ(v->GetPropList(row, v->tagPropertyId, &list), 0);
  // Makes sure there is a second entry before it is dereferenced; it is the tag added last, so the
  // list follows the order of adding.
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->getStrValue(), "beach & sun");
  list->freeThis();
  EXPECT_EQ(v->UpdateObject("1_3", "holiday", nullptr), row);
  EXPECT_EQ(v->UpdateObject("1_3", "holiday", nullptr), 0);  // gone already
  EXPECT_EQ(v->UpdateObject("1_3", "<dc:title>Song</dc:title>", "<dc:title>New</dc:title>"), row);
  EXPECT_EQ(v->UpdateObject("1_3", "<dc:title>New</dc:title>", ""), 0);  // required
  EXPECT_EQ(v->UpdateObject("1_3", "a,b", "c"), 0);                      // counts differ
  EXPECT_EQ(v->UpdateObject("nosuch", nullptr, "x"), 0);
  // The class is read last to show that none of the accepted or refused updates touched it.
  char* cls = nullptr;
  ASSERT_EQ(v->GetClass(row, &cls), 0);
  EXPECT_STREQ(cls, "object.item.audioItem");
  free(cls);
}

// Static helpers, checked one after the other. The strings they return are malloc'd and freed
// here; a null return is how several of them report input they cannot use.
TEST_F(PresenterTest, UtilitiesConvertAndParse) {
  char* u8 = Veltroy::ConvertUnicodeToUtf8(u"a\u00e9\U0001F3B5");
  // U+00E9 takes two bytes. U+1F3B5 arrives as the surrogate pair D83C DFB5 and must be joined
  // into one four-byte sequence; encoding each half separately would give six bytes that are not
  // valid UTF-8.
  EXPECT_STREQ(u8, "a\xc3\xa9\xF0\x9F\x8E\xB5");
  char16_t* u16 = Veltroy::ConvertUtf8ToUnicode(u8);
  EXPECT_EQ(std::u16string(u16), std::u16string(u"a\u00e9\U0001F3B5"));
  free(u8);
  free(u16);
  u16 = Veltroy::ConvertUtf8ToUnicode("x\xff");
  EXPECT_EQ(std::u16string(u16), std::u16string(u"x\uFFFD"));
  free(u16);
  // One whole day after the epoch: 24 * 60 * 60 = 86400 seconds, with no local time offset added.
  EXPECT_EQ(Veltroy::ConvertGMTToTime("1970-01-02T00:00:00"), 86400);
  int64_t t = 0;
  EXPECT_EQ(Veltroy::CheckDateType("2013:07:18 09:30:00", &t), 0);
  EXPECT_EQ(Veltroy::CheckDateType("yesterday", &t), QLM_NOT_FOUND);
  char* mime = GetMimeTypeFromProtocolInfo("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
  EXPECT_STREQ(mime, "audio/mpeg");
  free(mime);
  // Only three of the four colon-separated fields are there, and the answer is null even though
  // the type itself could be read.
  EXPECT_EQ(GetMimeTypeFromProtocolInfo("http-get:*:audio/mpeg"), nullptr);
  // The dot in the folder name "a.b" must not count, which the null answer for "/a.b/c" below
  // confirms. The case of the extension is kept.
  char* ext = QLMFileUtil::getExtension("/a.b/c.Mp3");
  EXPECT_STREQ(ext, "Mp3");
  free(ext);
  EXPECT_EQ(QLMFileUtil::getExtension("/a.b/c"), nullptr);
  // The format has to be checked before it is used, because printf would take the integer 3 as the
  // address of a string.
  EXPECT_EQ(Veltroy::QLMIntSprintf("%s", 3), nullptr);  // only integer conversions
  char* n = Veltroy::QLMIntSprintf("%d.ALBUM", 57);
  EXPECT_STREQ(n, "57.ALBUM");
  free(n);
  // The 4 is smaller than the seven characters given, yet the text comes out whole and the 10
  // characters appended next fit as well, so it does not limit the length.
  QLMString* s = QLMStringCreate("WIDTH=0", 4);
  QLMStringConcat(s, ",COLORID=7");
  EXPECT_STREQ(s->buffer, "WIDTH=0,COLORID=7");
  QLMStringFree(s);
}

// Each case gives the bytes and the exact UTF-16 expected. In the second, 0xE2 announces three
// bytes but only two follow to the end of the text, so both are replaced singly; a decoder that
// skipped the whole faulty sequence would give one mark. The last row is well formed and guards
// against replacing too much.
TEST(PresenterText, MalformedInputBecomesOneReplacementPerByte) {
  struct Case {
    const char* in;
    std::u16string out;
  } cases[] = {
      {"x\xff", u"x\uFFFD"},
      {"\xe2\x82", u"\uFFFD\uFFFD"},            // a sequence cut short: each byte
      {"\xc0\xaf!", u"\uFFFD\uFFFD!"},          // overlong
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xf0\x9f\x8e\xb5", u"\U0001F3B5"},
  };
  for (const Case& c : cases) {
    char16_t* u16 = Veltroy::ConvertUtf8ToUnicode(c.in);
    EXPECT_EQ(std::u16string(u16), c.out) << c.in;
    free(u16);
  }
  // 0xD800 is a high surrogate and has to be followed by a low one. The 'b' after it is not, so
  // the surrogate alone becomes U+FFFD (EF BF BD) and the 'b' must not be swallowed with it.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  char* u8 = Veltroy::ConvertUnicodeToUtf8(lone);
  // The literal is split because a hex escape takes every hex digit that follows: "\xbdb" would be
  // read as a single, too large character.
  EXPECT_STREQ(u8,
               "a\xef\xbf\xbd"
               "b");
  free(u8);
}

// Without a path of its own the store lives in the system's data folder, found as every other part
// finds it, unless the presenter's own variable names a folder for it.
TEST_F(PresenterTest, StoreLivesInTheSystemDataFolder) {
  // The flags say which of the three variables is set. The rows give the order of precedence: own
  // wins over common, common over xdg, and only the xdg folder gets a further "vesk" level.
  struct Case {
    bool common, own, xdg;
    const char* want;  // folder below the test folder
  } cases[] = {
      {true, false, false, "/common"},
      {true, false, true, "/common"},
      {true, true, true, "/own"},
      {false, false, true, "/xdg/vesk"},
  };
  const char* names[] = {"VXL_DATA_DIR", "VESK_DATA_DIR", "XDG_DATA_HOME"};
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* e = getenv(names[i]);
    // Kept apart from the text, since a variable that is set but empty must be restored as set,
    // not removed. The text is copied into a std::string because the pointer from getenv may not
    // survive the setenv calls below.
    had[i] = e != nullptr;
    saved[i] = e ? e : "";
  }
  for (const Case& c : cases) {
    // The order matters: the old instance goes first, then the variables and the path change, and
    // only then does GetInstance build a store that sees this case's settings.
    Veltroy::DestroyInstance();
    std::string common = dir_ + "/common", own = dir_ + "/own", xdg = dir_ + "/xdg";
    c.common ? setenv("VXL_DATA_DIR", common.c_str(), 1) : unsetenv("VXL_DATA_DIR");
    c.own ? setenv("VESK_DATA_DIR", own.c_str(), 1) : unsetenv("VESK_DATA_DIR");
    c.xdg ? setenv("XDG_DATA_HOME", xdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
    Veltroy::SetDatabasePath("");
    v = Veltroy::GetInstance();
    EXPECT_EQ(v->GetServerStatus(), QLM_SERVER_STATUS_OK) << c.want;
    EXPECT_EQ(access((dir_ + c.want + "/presenter.db").c_str(), F_OK), 0) << c.want;
  }
  // The loop uses EXPECT only, so a failing case still gets here and the environment, which the
  // whole process shares, is put back. The fixture's own path is set again before v is renewed, so
  // v does not stay a dangling pointer.
  Veltroy::DestroyInstance();
  for (int i = 0; i < 3; ++i) had[i] ? setenv(names[i], saved[i].c_str(), 1) : unsetenv(names[i]);
  Veltroy::SetDatabasePath(DbPath().c_str());
  v = Veltroy::GetInstance();
}

namespace veltroy {
// Declared by hand, so the parameter types must match the definitions or the test will not link.
// The length is passed separately, which lets a text contain NUL bytes.
void appendXmlEscaped(std::string& out, const char* text, size_t n);
void appendEntityEscaped(std::string& out, const char* text, size_t n);
}  // namespace veltroy

// The escapers copy runs of plain text whole; random texts of pieces whose escaped form is known
// (every ASCII character, kept and dropped UTF-8) come out as the pieces' forms joined, appended
// after text already in the answer.
TEST(PresenterText, EscapersWriteEachPieceAsItsOwnForm) {
  // An input fragment and the form it must take in XML; an empty form means that the fragment is
  // dropped.
  struct Piece {
    std::string in, xml;
  };
  std::vector<Piece> pieces;
  for (int c = 0; c < 128; ++c) {
    // Built with a count of one so that character 0 also becomes a one-byte string; from a C
    // string it would be empty.
    std::string in(1, static_cast<char>(c)), xml;
    switch (c) {
      case '&':
        xml = "&amp;";
        break;
      case '<':
        xml = "&lt;";
        break;
      case '>':
        xml = "&gt;";
        break;
      case '"':
        xml = "&quot;";
        break;
      case '\'':
        xml = "&apos;";
        break;
      case '\t':
        xml = "&#9;";
        break;
      case '\n':
        xml = "&#10;";
        break;
      case '\r':
        xml = "&#13;";
        break;
      default:
        xml = c >= 0x20 && c != 0x7F ? in : "";
        break;  // other controls cannot be carried
    }
    pieces.push_back({in, xml});
  }
  pieces.push_back({"\xc3\xa9", "\xc3\xa9"});  // kept
  pieces.push_back({"\xff", ""});              // malformed
  pieces.push_back({"\xc2\x85", ""});          // a C1 control
  pieces.push_back({"\xef\xbf\xbe", ""});      // U+FFFE
  pieces.push_back({"Track 0001234 ", "Track 0001234 "});
  // A fixed seed, and plain remainders instead of a library distribution, make the same texts on
  // every run and platform, so a reported round number can be reproduced.
  std::mt19937 rng(12);
  for (int round = 0; round < 3000; ++round) {
    std::string in, want = "head", entityIn, entityWant = "head";
    size_t n = rng() % 24;
    for (size_t k = 0; k < n; ++k) {
      // Joining forms is valid only because every piece stands alone: none ends in an unfinished
      // UTF-8 sequence and none starts with a continuation byte, so neighbours cannot combine into
      // another character. A new piece must keep to this.
      const Piece& p = pieces[rng() % pieces.size()];
      in += p.in;
      want += p.xml;
      // The second escaper gets raw bytes, including NUL, controls and broken UTF-8. It must
      // replace the five markup characters and pass everything else through unchanged, where the
      // first one drops such bytes.
      char b = static_cast<char>(rng() % 256);
      entityIn += b;
      entityWant += b == '&'    ? "&amp;"
                    : b == '<'  ? "&lt;"
                    : b == '>'  ? "&gt;"
                    : b == '"'  ? "&quot;"
                    : b == '\'' ? "&apos;"
                                : std::string(1, b);
    }
    std::string out = "head";
    veltroy::appendXmlEscaped(out, in.data(), in.size());
    ASSERT_EQ(out, want) << round;
    out = "head";
    veltroy::appendEntityEscaped(out, entityIn.data(), entityIn.size());
    ASSERT_EQ(out, entityWant) << round;
  }
}

// An object id that is taken refuses the second AddObj, inside and outside a write transaction,
// and leaves the container and its search index as they were.
TEST_F(PresenterTest, AddObjOfATakenIdIsRefused) {
  ASSERT_EQ(v->CreateBasicContainer("1_dup", "1", "D", "object.container", 0), 0);
  ASSERT_GT(AddItem("1_dup_0", "1_dup", "twin", "object.item.audioItem", "/dup/0.mp3"), 0);
  // The second pass runs the same refusal inside a transaction and then needs EndWrite to succeed,
  // so a refused object must not spoil the surrounding write.
  for (bool inTxn : {false, true}) {
    if (inTxn) {
      ASSERT_EQ(v->BeginWrite(), 0);
    }
    Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
    // The pointer is not kept because passing root as the parent links the property into the tree.
    // The title equals that of the filed item, so an index row left behind by a refused add would
    // raise the search for "twin" below from 1 to 2.
    new Property(v->titlePropertyId, "twin", -1, root, 0);
    QLMObject parent("1_dup", 0, nullptr, nullptr, nullptr, -1, 1);
    QLMObject* o = new QLMObject("1_dup_0", 1, root, nullptr, &parent, -1, 2);
    EXPECT_EQ(v->AddObj(o, 1, 1), QLM_EXISTS) << inTxn;
    o->freeThis();
    if (inTxn) {
      ASSERT_EQ(v->EndWrite(), 0);
    }
  }
  // The total and the number returned are compared separately, since a child count raised by a
  // refused add could be wrong while the listing is still right.
  BrowseDirectChildrenArgIN in("1_dup", "*", 0, 0, "");
  BrowseArgOUT* out = nullptr;
  ASSERT_EQ(v->BrowseDirectChildrenXML("http://h:1", &in, &out), 0);
  EXPECT_EQ(out->GetTotalMatches(), 1);
  EXPECT_EQ(out->GetNumberReturned(), 1);
  out->freeThis();
  SearchArgIN s("0", "dc:title contains \"twin\"", "*", 0, 0, "");
  ASSERT_EQ(v->SearchXML("http://h:1", &s, &out), 0);
  EXPECT_EQ(out->GetTotalMatches(), 1);
  out->freeThis();
}

// protocolInfo and class texts are kept once for the store: every value reads back as written,
// whatever it looks like (empty, shorter than what is shared, very long, bytes equal to a stored
// key, digits, one text of several objects), as filed, after a change and after a reopen.
TEST_F(PresenterTest, ValuesKeptOnceReadBackAsWritten) {
  const std::string mp3 = "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3";
  // The lengths surround the limit of 8 bytes: index 4 has seven characters and stays in its row,
  // index 5 has eight and is shared. Indexes 5 and 9 hold the same text on purpose, so one shared
  // text has two users.
  const std::vector<std::string> values = {"",
                                           "x",
                                           "\x01",
                                           "\x01\x02",
                                           "abcdefg",
                                           "abcdefgh",
                                           "12345678901234567890",
                                           "http-get:*:video/mp4:" + std::string(100000, 'p'),
                                           mp3,
                                           "abcdefgh"};
  // Files one object with a resource and answers its row, or 0 on failure. An already known
  // resource is accepted too. The row number is read from the object before freeThis releases it.
  auto add = [&](size_t i, const std::string& info) {
    const std::string oid = "1_odd" + std::to_string(i), path = "/odd/" + std::to_string(i) + ".mp3";
    Res r(v->fileProviderId, path.c_str(), 1, -1);
    int resId = -1;
    if (v->AddRes(&r, &resId) > QLM_EXISTS || resId < 0) return 0;
    Property* root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
    new Property(v->titlePropertyId, "odd", -1, root, 0);
    // Odd indexes get the plain class and even ones the musicTrack class, five of each. The class
    // search in check expects just five, so "=" must not match the longer class name as well.
    new Property(v->classPropertyId, i % 2 ? "object.item.audioItem" : "object.item.audioItem.musicTrack", -1, root, 0);
    Property* res = new Property(v->resPropertyId, nullptr, resId, root, 0);
    new Property(v->protocolInfoPropertyId, info.c_str(), -1, res, 1);
    QLMObject parent("1", 0, nullptr, nullptr, nullptr, -1, 1);
    QLMObject* o = new QLMObject(oid.c_str(), 1, root, nullptr, &parent, resId, 2);
    int orid = v->AddObj(o, 1, 1) == QLM_OK ? o->orid : 0;
    o->freeThis();
    return orid;
  };
  std::vector<int> sets;
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_GT(add(i, values[i]), 0) << i;
    int set = 0;
    ASSERT_EQ(v->GetObjectPropID(("1_odd" + std::to_string(i)).c_str(), &set), 0);
    sets.push_back(set);
  }
  auto check = [&](const std::vector<std::string>& want, const char* when) {
    SCOPED_TRACE(when);
    for (size_t i = 0; i < want.size(); ++i) {
      char* got = nullptr;
      ASSERT_EQ(v->GetPropValue(sets[i], v->protocolInfoPropertyId, &got, nullptr), 0) << i;
      // The placeholder keeps a null answer apart from the empty value at index 0; both would look
      // alike if null were turned into "".
      EXPECT_EQ(std::string(got ? got : "(null)"), want[i]) << i;
      free(got);
      ASSERT_EQ(v->GetPropValue(sets[i], v->classPropertyId, &got, nullptr), 0) << i;
      EXPECT_STREQ(got, i % 2 ? "object.item.audioItem" : "object.item.audioItem.musicTrack") << i;
      free(got);
    }
    // The expected counts come from the wanted list, so the same check fits every stage. For
    // "abcdefgh" it is 2 at first (5 and 9) and still 2 after the change (2 and 9); for the MP3
    // text it falls from 1 to 0.
    EXPECT_EQ(SearchMatches("res@protocolInfo = \"abcdefgh\""),
              static_cast<int>(std::count(want.begin(), want.end(), "abcdefgh")));
    EXPECT_EQ(SearchMatches("res@protocolInfo contains \"DLNA.ORG_PN=MP3\""),
              static_cast<int>(std::count(want.begin(), want.end(), mp3)));
    EXPECT_EQ(SearchMatches("upnp:class = \"object.item.audioItem\""), static_cast<int>(want.size() / 2));
  };
  check(values, "filed");
  // Texts of 8 bytes and more are kept once (four protocolInfo texts, two classes), shorter ones in
  // their rows.
  EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM prop_texts"), 6);
  // Five rows for four texts: indexes 5 to 9 are long enough to be shared, and 5 and 9 point to
  // the same one.
  EXPECT_EQ(CountKept(DbPath(), {804}, true), 5);
  Reopen();
  check(values, "reopened");
  // Changed both ways: a shared text to a short one and back, a short one to a new shared one.
  std::vector<std::string> changed = values;
  changed[5] = "\x01";
  changed[2] = "abcdefgh";
  changed[8] = "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM";
  // Index 5 gives up "abcdefgh" while index 9 still uses it, so the shared text must survive until
  // index 2 takes it up. Index 8 leaves a text that no other value here uses.
  for (size_t i : {5, 2, 8}) {
    int entry = 0;
    // Passing null for the value asks for the entry number only, which is what ModProp needs.
    ASSERT_EQ(v->GetPropValue(sets[i], v->protocolInfoPropertyId, nullptr, &entry), 0);
    ASSERT_EQ(v->ModProp(entry, changed[i].c_str()), 0);
  }
  check(changed, "changed");
  Reopen();
  check(changed, "changed and reopened");
}

// A resource is found by its path whatever the path looks like (no folder, a folder of its own, a
// doubled slash, a long folder, names differing in case), and a folder lists its own files only, in
// name order, before and after a reopen.
TEST_F(PresenterTest, ResourcePathsOfAnyShapeAreFoundAsWritten) {
  const std::vector<std::string> paths = {"/a/b/song.mp3", "/a/b/",         "noslash.mp3",
                                          "/top.mp3",      "/a/b//x.mp3",   "/a/bc.mp3",
                                          "/a/b/c/d.mp3",  "/a/b/SONG.mp3", "/" + std::string(3000, 'l') + "/f.mp3",
                                          "/a/b0/z.mp3"};
  std::vector<int> ids;
  for (const std::string& p : paths) {
    Res r(v->fileProviderId, p.c_str(), 1, -1);
    int id = -1;
    ASSERT_EQ(v->AddRes(&r, &id), QLM_OK) << p;
    ids.push_back(id);
    // The length of the path serves as the file size, so check can verify a stamp from the path
    // alone.
    ASSERT_EQ(v->SetResStamp(id, static_cast<int64_t>(p.size()), 7), QLM_OK);
  }
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (size_t i = 0; i < paths.size(); ++i) {
      const char* p = paths[i].c_str();
      int id = -1;
      EXPECT_EQ(v->GetResIDByURL(v->fileProviderId, p, &id), QLM_OK) << p;
      EXPECT_EQ(id, ids[i]) << p;
      // Adding a known path again must answer QLM_EXISTS with the first id. It therefore creates
      // nothing, and check can run a second time after the reopen with the same expectations.
      Res again(v->fileProviderId, p, 1, -1);
      EXPECT_EQ(v->AddRes(&again, &id), QLM_EXISTS) << p;
      EXPECT_EQ(id, ids[i]) << p;
      Res* got = nullptr;
      ASSERT_EQ(v->GetResByID(ids[i], &got), QLM_OK);
      EXPECT_EQ(std::string(got->GetPath()), paths[i]);
      got->freeThis();
      EXPECT_EQ(v->CheckResExistance(p), QLM_OK) << p;
      int64_t size = 0, mtime = 0;
      EXPECT_EQ(v->GetResStampByURL(v->fileProviderId, p, &id, &size, &mtime), QLM_OK) << p;
      EXPECT_EQ(size, static_cast<int64_t>(paths[i].size())) << p;
    }
    // Near misses: one character short, a folder without its slash, a missing leading slash, a
    // folder known only through a file in it, and a slash too many. Each would be found if paths
    // were normalised or matched by prefix.
    for (const char* p : {"/a/b/song.mp", "/a/b", "a/b/song.mp3", "/a/b/c/", "/noslash.mp3"}) {
      int id = -1;
      EXPECT_EQ(v->GetResIDByURL(v->fileProviderId, p, &id), QLM_NOT_FOUND) << p;
      EXPECT_EQ(v->CheckResExistance(p), QLM_NOT_FOUND) << p;
    }
    std::vector<Veltroy::ResStamp> stamps;
    ASSERT_EQ(v->GetResStampsInFolder(v->fileProviderId, "/a/b", &stamps), QLM_OK);
    std::string listed;
    for (const auto& st : stamps) listed += st.path + "|";
    // The entry with an empty name comes first, and capitals sort before small letters, so the
    // order is by byte. Left out are the doubled slash, whose folder is "/a/b/", the subfolder c,
    // "/a/bc.mp3" and "/a/b0"; '0' is the character right after '/', so a range with a loose upper
    // end would let it in.
    EXPECT_EQ(listed, "/a/b/|/a/b/SONG.mp3|/a/b/song.mp3|");
    // The vector still holds the three entries from before. A size of 1 shows that the call
    // replaces the contents and that "noslash.mp3" does not count as lying in the root.
    ASSERT_EQ(v->GetResStampsInFolder(v->fileProviderId, "/", &stamps), QLM_OK);
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].path, "/top.mp3");
  };
  check("added");
  Reopen();
  check("reopened");
}

// Older code knows no mark for the search indexes: it indexes every new value itself. What it added
// to the store is found once, and the store's next open does not stumble over it.
TEST_F(PresenterTest, ValuesIndexedByOlderCodeAreKeptOnce) {
  ASSERT_GT(AddArtistProperty(), 0);
  int orid = AddItem("1_o", "1", "old tune", "object.item.audioItem", "/o/0.mp3");
  ASSERT_GT(orid, 0);
  // The instance is closed before the file is edited directly, so that it cannot hold outdated
  // counters or write over the rows added below.
  Veltroy::DestroyInstance();
  // What older code wrote for one more value: the row, its entry run, the counter, the index row.
  sqlite3* db = nullptr;
  ASSERT_EQ(OpenStoreFile(DbPath(), &db), SQLITE_OK);
  std::string o = std::to_string(orid);
  // Read before the transaction starts and used for the property row; the statements below read
  // the same counter again, so both have to see the same number.
  const int64_t entry = StoreNumber("SELECT v FROM meta WHERE k = 'next_entry'");
  ASSERT_GT(entry, 0);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(AppendPropRow(
      db, orid, veltroy::PropRow{entry, 105, 0, 0, -1, veltroy::PropRecordWriter::kValueText, "Olga Older"}));
  // The counter is raised last. The two inserts take their id from it, and raising it sooner would
  // put them one above the entry already written to the property row. The COMMIT at the end closes
  // the BEGIN above, so all four changes appear together.
  const std::string sql = "INSERT INTO entry_sets(base, set_id) SELECT v, " + o +
                          " FROM meta WHERE k = 'next_entry';"
                          "INSERT INTO prop_fts(rowid, value, set_id, info) SELECT v, 'Olga Older', " +
                          o +
                          ", 105 FROM meta WHERE k = 'next_entry';"
                          "UPDATE meta SET v = v + 1 WHERE k = 'next_entry';"
                          "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  v = Veltroy::GetInstance();
  ASSERT_EQ(v->GetServerStatus(), QLM_SERVER_STATUS_OK);
  // And a value of this code's, so that a batch runs over the older one again.
  ASSERT_GT(v->UpdateObject("1_o", nullptr, "<upnp:artist>Nina Newer</upnp:artist>"), 0);
  for (const char* crit : {"upnp:artist contains \"olga\"", "upnp:artist contains \"nina\""}) {
    SCOPED_TRACE(crit);
    EXPECT_EQ(SearchMatches(crit), 1);
  }
  Veltroy::DestroyInstance();
  ASSERT_EQ(OpenStoreFile(DbPath(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Counts rows in the index itself, so a value indexed a second time under another row id would
  // show as 2.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM prop_fts WHERE prop_fts MATCH '\"older\"'", -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  // This insert adds no row: it is the full-text module's command to check its own index, and it
  // returns an error if the index is inconsistent.
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO prop_fts(prop_fts) VALUES('integrity-check')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  v = Veltroy::GetInstance();
}

// Older code queues every new title (a trigger) and indexes the queue itself; it knows no title
// mark, in a store of its own or in one this code left. Each of its titles is found once.
TEST_F(PresenterTest, TitlesOfOlderCodeAreIndexedOnce) {
  for (bool storeHasMark : {false, true}) {
    SCOPED_TRACE(storeHasMark ? "a store this code left" : "a store of older code");
    // Both rounds use the same store, so the tag keeps their titles apart and each search counts
    // only its own round.
    std::string tag = storeHasMark ? "b" : "a";
    ASSERT_GT(
        AddItem(("1_n" + tag).c_str(), "1", ("newer " + tag).c_str(), "object.item.audioItem", ("/n/" + tag).c_str()),
        0);
    Veltroy::DestroyInstance();
    // One object older code indexed already and one it left queued, with their class counts.
    sqlite3* db = nullptr;
    ASSERT_EQ(OpenStoreFile(DbPath(), &db), SQLITE_OK);
    // Only the first round removes the mark, which makes the store look as if this code had never
    // indexed titles in it. The second round leaves the mark as this code set it.
    std::string sql = std::string("BEGIN;") + (storeHasMark ? "" : "DELETE FROM meta WHERE k = 'title_mark';");
    for (const char* which : {"indexed", "queued"}) {
      std::string oid = "1_o" + tag + which;
      // The "indexed" object gets its title_fts row straight away, the "queued" one only an entry
      // in fts_pending. The next open has to pick up the second without indexing the first again.
      sql +=
          "INSERT INTO objects(oid, parent, kind, class, title, restricted, res, category, media, path) "
          "VALUES('" +
          oid + "', 2, 1, 'object.item', 'older " + tag + " " + which + "', 1, -1, 0, 4, '/1/');" +
          (which == std::string("indexed")
               ? "INSERT INTO title_fts(rowid, title) SELECT orid, title FROM objects WHERE oid = '" + oid + "';"
               : "INSERT INTO fts_pending SELECT orid FROM objects WHERE oid = '" + oid + "';") +
          "INSERT INTO class_counts VALUES('object.item', 0, 1) ON CONFLICT DO UPDATE SET n = n + 1;";
    }
    // These inserts go around the store's own bookkeeping, so the parent's child count is raised
    // by hand for the two objects, just as class_counts is above.
    sql += "UPDATE objects SET child_count = child_count + 2 WHERE orid = 2; COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    v = Veltroy::GetInstance();
    ASSERT_EQ(v->GetServerStatus(), QLM_SERVER_STATUS_OK);
    EXPECT_EQ(SearchMatches(("dc:title contains \"older " + tag + "\"").c_str()), 2);
    EXPECT_EQ(SearchMatches(("dc:title contains \"newer " + tag + "\"").c_str()), 1);
    Veltroy::DestroyInstance();
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM title_fts WHERE title_fts MATCH '\"older " + tag + "\"'"), 2);
    // Looks for index rows whose object does not exist; together with the empty queue below, it
    // shows that the catch-up left neither strays nor unfinished work.
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM (SELECT rowid FROM title_fts EXCEPT SELECT orid FROM objects)"), 0);
    EXPECT_EQ(StoreNumber("SELECT COUNT(*) FROM fts_pending"), 0);
    v = Veltroy::GetInstance();
  }
}

// SQLite hands out the highest row id plus one: once the highest objects are deleted, their ids
// come again, and the new objects' titles are found (not the deleted ones').
TEST_F(PresenterTest, TitlesOfObjectsThatReuseARowIdAreFound) {
  ASSERT_EQ(v->CreateBasicContainer("1_r", "1", "R", "object.container", 0), 0);
  int first = AddItem("1_r_0", "1_r", "gone zero", "object.item.audioItem", "/r/0");
  ASSERT_GT(AddItem("1_r_1", "1_r", "gone one", "object.item.audioItem", "/r/1"), first);
  EXPECT_EQ(SearchMatches("dc:title contains \"gone\""), 2);  // indexed: the mark is above both
  int folder = 0;
  ASSERT_EQ(v->GetORIDByOID("1_r", &folder), 0);
  ASSERT_EQ(v->DelObjByORID(folder), 0);
  // Both objects are filed in one transaction, so the container and the item with their reused ids
  // reach the title index together.
  ASSERT_EQ(v->BeginWrite(), 0);
  ASSERT_EQ(v->CreateBasicContainer("1_s", "1", "Sandpiper", "object.container", 0), 0);
  // The new container takes the row id that "1_r" had, so the item lands on the id of the first
  // deleted item. Both ids lie below the mark, and a pass that looked only above it would miss
  // both titles.
  EXPECT_EQ(AddItem("1_s_0", "1_s", "back again", "object.item.audioItem", "/s/0"), first);
  ASSERT_EQ(v->EndWrite(), 0);
  EXPECT_EQ(SearchMatches("dc:title contains \"gone\""), 0);
  EXPECT_EQ(SearchMatches("dc:title contains \"back again\""), 1);
  EXPECT_EQ(SearchMatches("dc:title contains \"sandpiper\""), 1);
}

// The background pass copies the log back into the store's file on a connection of its own,
// opened for the purpose: a connection that has read nothing yet must still checkpoint.
TEST(StoreCheckpoint, AFreshConnectionCopiesTheLogBack) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/veltroy-ckpt-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/store.db";
  auto fileSize = [&] {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  };
  sqlite3* writer = nullptr;  // kept open: its close would checkpoint by itself
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  // The page size has to come before WAL mode, since it cannot be changed afterwards. Automatic
  // checkpoints are off so that only the call under test moves pages. 2000 rows of 500 random
  // bytes make 1,000,000 bytes of data, which explains the size expected below.
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                         "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 2000) INSERT INTO t SELECT randomblob(500) FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_LE(fileSize(), 8192);  // everything is in the log
  // Starts as null: the first call opens the connection and leaves it here, the second uses it
  // again, and the test has to close it.
  sqlite3* ckpt = nullptr;
  EXPECT_TRUE(veltroy::checkpointPassive(path, ckpt));
  EXPECT_GT(fileSize(), 1000000);
  // The kept connection copies what comes later.
  ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO t SELECT randomblob(500) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto before = fileSize();
  EXPECT_TRUE(veltroy::checkpointPassive(path, ckpt));
  EXPECT_GT(fileSize(), before + 500000);
  sqlite3_close(ckpt);
  sqlite3_close(writer);
  // The log and its index file may already be gone after the last close, and a failed unlink does
  // no harm. The folder has to be empty before rmdir can remove it.
  for (const char* f : {"/store.db", "/store.db-wal", "/store.db-shm"}) unlink((std::string(dir) + f).c_str());
  rmdir(dir);
}
