// The item builders: one content-directory item per media file with its resources and
// property tree.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Internal.h"

using namespace dunmere;

namespace {

// Adjacent string literals join at compile time, so this text becomes part of the printf formats
// it follows. It must hold no percent sign.
#define PICTURE_FLAGS "DLNA.ORG_FLAGS=00D00000000000000000000000000000"

// A builder's working state: the presenter, the tree under construction and the texts to free.
struct Build {
  // Both pointers are borrowed: the destructor releases the tree and leaves these two alone.
  Dunmere* d;
  Veltroy* v;
  // Null until StartTree. Node hangs a property without a parent on root, so StartTree has to run
  // before the first Node or ResElement. Build owns the tree until Store passes it to the item.
  Property* root = nullptr;
  // Stamped on the resources, on the root of the tree and on the item, so that all three name the
  // same folder.
  int folderId;
  int64_t mtime = 0;  // of the item's file, once AddFile has read it
  uint64_t size = 0;
  Build(Dunmere* dm, Veltroy* vt, int f) : d(dm), v(vt), folderId(f) {}

  // The new property is reached through its parent from here on; callers keep the pointer just to
  // hang attributes on it. resId -1 means the property stands for no resource, and attr 1 marks an
  // attribute rather than an element.
  Property* Node(int propInfo, const char* value, Property* parent = nullptr, int resId = -1, int attr = 0) {
    return new Property(propInfo, value, resId, parent ? parent : root, attr);
  }
  // The parent must not be null: Node would then put the attribute on the root.
  Property* Attr(Property* parent, int propInfo, const char* value) { return Node(propInfo, value, parent, -1, 1); }
  // Stores a resource; its id, or -1 when the presenter refused it.
  int AddRes(int provider, const char* path, int primary, int parent, int type, const char* url = nullptr) {
    // primary is 1 with parent -1 for the item's own file, and 0 with the main resource's id for
    // what belongs to it: thumbnails, album art and captions.
    Res* r = new Res(provider, path, primary, parent);
    r->SetType(type);
    r->SetFolderID(folderId);
    if (url) r->SetResourceURL(url);
    int id = -1;
    // A resource the presenter already holds counts as success, so building an item again for a
    // known file goes on with the id reported for it. With any other code the id is dropped and
    // the caller sees -1.
    int rc = v->AddRes(r, &id);
    r->freeThis();
    return (rc == QLM_OK || rc == QLM_EXISTS) ? id : -1;
  }
  // Reads the item's file time and size, then stores the file as the item's main resource; its
  // id, or -1 when the presenter refused it.
  int AddFile(const char* path, int type) {
    // The builders derive their dates and the size text from these two fields, so AddFile comes
    // before FileDates and before b.size is used.
    QLMFileUtil::getFileStat(path, &mtime, &size);
    return AddRes(v->fileProviderId, path, 1, -1, type);
  }
  // A <res> element of resource `resId` with its protocolInfo and size.
  Property* ResElement(int resId, const char* protocolInfo, const char* sizeText) {
    // The element itself has no value. What it says is in its attributes, and resId ties it to the
    // stored resource. It lands on the root, so the order of the calls is the order of the <res>
    // elements.
    Property* res = Node(v->resPropertyId, nullptr, nullptr, resId);
    Attr(res, v->protocolInfoPropertyId, protocolInfo);
    Attr(res, v->sizePropertyId, sizeText);
    return res;
  }
  void StartTree() {
    root = new Property(v->rootPropertyId, "0", -1, nullptr, 0);
    root->setFolderId(folderId);
  }
  // Stores the item; the tree goes with it.
  void Store(const char* id, QLMObject* parent, int mainRes) {
    // The item takes over root here. Clearing the pointer on the next line keeps the destructor
    // from freeing the tree a second time.
    QLMObject* o = new QLMObject(id, 1, root, nullptr, parent, mainRes, 2);
    root = nullptr;
    // The parent points at the new item just while AddObj runs. The link is cleared again before
    // freeThis, so the parent is not left pointing at an object this builder has let go.
    if (parent) parent->child = o;
    o->folderId = folderId;
    o->flag = 1;
    v->AddObj(o, 1, 1);
    if (parent) parent->child = nullptr;
    o->freeThis();
  }
  // Does work when a builder leaves after StartTree without reaching Store. After Store, or after
  // an early return for a refused main resource, root is null.
  ~Build() {
    if (root) root->freeThis();
  }
};

// The texts an item's date properties are made of: fileTime goes to 212, date to 101, creation
// (seconds, in decimal) to 211. year feeds property 209 and the info text of songs.
struct Dates {
  std::string fileTime, date, creation, year;
};

// The dates of text, audio and video items: the local text of the file time read back as UTC.
Dates FileDates(int64_t mtime) {
  Dates out;
  char buf[32];
  LocalDateText(mtime, buf, sizeof buf);
  out.fileTime = buf;
  // From here on everything comes from the value read back from the text, not from mtime. fileTime
  // is the one field made from mtime directly.
  int64_t created = Veltroy::ConvertGMTToTime(buf);
  // The cast keeps the low 32 bits as an unsigned number, so the text has no minus sign: a time of
  // -1 would be written as 4294967295.
  out.creation = std::to_string(static_cast<unsigned long>(static_cast<uint32_t>(created)));
  LocalDateText(created, buf, sizeof buf);
  out.date = buf;
  char year[10];
  YearText(created, year, sizeof year);
  out.year = year;
  return out;
}

// The dates of a song from its tag's date ("2001", "2001-05", "2001-05-03", "2001-05-03T20:00:00Z"):
// the start of that day, a year alone being its first day. False when the text reads as no date;
// the file time is kept either way.
bool TagDates(const char* tag, Dates* out) {
  // Month and day start at 1, which is what turns "2001" into 2001-01-01.
  int year = 0, month = 1, day = 1;
  if (!tag || std::strlen(tag) < 4) return false;
  for (int i = 0; i < 4; ++i)
    if (!std::isdigit(static_cast<unsigned char>(tag[i]))) return false;
  year = std::atoi(std::string(tag, 4).c_str());
  const char* rest = tag + 4;
  // Writes *v just when both characters are digits. At the end of the text p[0] is the terminator,
  // which is no digit, so p[1] is not read beyond it.
  auto two = [](const char* p, int* v) {
    if (!std::isdigit(static_cast<unsigned char>(p[0])) || !std::isdigit(static_cast<unsigned char>(p[1])))
      return false;
    *v = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
  };
  // What follows the year counts as a month when it is a dash and two digits; otherwise it is
  // ignored and month stays 1. "2001-5" therefore gives 2001-01-01.
  if (*rest == '-' && two(rest + 1, &month)) {
    rest += 3;
    // After a month, a dash must bring a two-digit day: "2001-05-x" is refused, "2001-05" keeps
    // day 1. Text after the day is not looked at, so "2001-05-03T20:00:00Z" becomes
    // 2001-05-03T00:00:00.
    if (*rest == '-' && !two(rest + 1, &day)) return false;
  }
  // "0000" and "2001-13" stop here. *out is first written below this check, so a refused tag
  // leaves the file's dates whole, and AddAudioItem relies on that when it ignores the result.
  if (year < 1000 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT00:00:00", year, month, day);
  out->date = buf;
  out->creation = std::to_string(static_cast<unsigned long>(static_cast<uint32_t>(Veltroy::ConvertGMTToTime(buf))));
  out->year = std::string(tag, 4);
  return true;
}

// Takes over a malloc'ed text, copies it and frees it, so a QLMStringSprintf result can be used
// within an expression. Null becomes an empty string.
std::string Fmt(char* s) {
  std::string out = s ? s : "";
  free(s);
  return out;
}

// A path without an extension gives "", which matches none of the extensions the builders compare
// with. The text is copied into out before e is freed.
std::string UpperExtension(const char* path) {
  char* e = QLMFileUtil::getExtension(path);
  std::string out = e ? ToUpperAscii(e) : "";
  free(e);
  return out;
}

// Adds one resource and one <res> element per thumbnail record. It writes into the tree, so it
// belongs between StartTree and Store, and the main resource must exist because it becomes the
// parent.
void AddThumbnails(Build& b, int kind, const char* path, int mainRes) {
  char** t = nullptr;
  int rows = 0;
  b.d->ReadThumbnailRecords(kind, path, &t, &rows);
  if (!t) return;
  // Row 0 of an sqlite3_get_table result holds the column names and rows does not count it, so the
  // records are rows 1 to rows inclusive.
  for (int r = 1; r <= rows; ++r) {
    const char* file = Cell(t, 7, r, 6);
    int64_t mtime = 0;
    uint64_t size = 0;
    // A record whose thumbnail file cannot be read is passed over. The time and size found here
    // are not used further: the size attribute below comes from the record.
    if (!file || QLMFileUtil::getFileStat(file, &mtime, &size) != 0) continue;
    int res = b.AddRes(b.v->fileProviderId, file, 0, mainRes, RES_TYPE_IMAGE);
    if (res < 0) continue;
    const char* w = Or(Cell(t, 7, r, 2), "0");
    const char* h = Or(Cell(t, 7, r, 3), "0");
    // DLNA.ORG_CI=1 marks converted content, where the picture's own element says 0. The format
    // puts no separator between the profile field and DLNA.ORG_CI, so that field has to bring its
    // own when it is not empty.
    std::string pi = Fmt(Veltroy::QLMStringSprintf("http-get:*:image/jpeg:%sDLNA.ORG_CI=%s;" PICTURE_FLAGS,
                                                   ImageProfileField("image/jpeg", atoi(w), atoi(h)), "1"));
    Property* e = b.ResElement(res, pi.c_str(), Or(Cell(t, 7, r, 5), "0"));
    b.Attr(e, b.d->Prop(803), Or(Cell(t, 7, r, 4), "0"));
    b.Attr(e, b.d->Prop(801), w);
    b.Attr(e, b.d->Prop(802), h);
  }
  // w, h and the other cells point into the table, so it is freed after the last attribute has
  // been made.
  sqlite3_free_table(t);
}

}  // namespace

// The four builders share one course: store the file as main resource, work out the texts, start
// the tree, add the nodes, store the item. The result is 1, or 0 when the main resource was
// refused, in which case no item is stored.
int Dunmere::AddTextItem(const char* id, QLMObject* parent, const char* title, const char* path, char** basic,
                         int folderId) {
  Build b(this, v_, folderId);
  int mainRes = b.AddFile(path, RES_TYPE_TEXT);
  if (mainRes < 0) return 0;
  Dates dt = FileDates(b.mtime);
  std::string sizeText = std::to_string(b.size);
  // The fourth field is a plain "*": text files get no DLNA profile or flags.
  std::string pi = Fmt(Veltroy::QLMStringSprintf("http-get:*:%s:%s", Or(Cell(basic, 6, 1, 4), "application/txt"), "*"));
  b.StartTree();
  b.Node(v_->titlePropertyId, Or(Cell(basic, 6, 1, 1), title));
  b.Node(v_->classPropertyId, "object.item.textItem");
  b.Node(Prop(101), dt.date.c_str());
  b.Node(Prop(200), "0");
  b.Node(Prop(211), dt.creation.c_str());
  b.Node(Prop(212), dt.fileTime.c_str());
  b.Node(v_->itemZeroPropertyId, "0");
  b.ResElement(mainRes, pi.c_str(), sizeText.c_str());
  b.Store(id, parent, mainRes);
  return 1;
}

int Dunmere::AddImageItem(const char* id, QLMObject* parent, const char* title, const char* path, char** basic,
                          char** extra, int folderId) {
  Build b(this, v_, folderId);
  int mainRes = b.AddFile(path, RES_TYPE_IMAGE);
  if (mainRes < 0) return 0;
  // Columns per row of the basic table. sqlite3_get_table returns one flat array, so this must
  // equal the column count of the query that filled it, or the cells shift from row 1 on.
  const int C = 25;
  const char* w = Or(Cell(basic, C, 1, 2), "0");
  const char* h = Or(Cell(basic, C, 1, 3), "0");
  const char* orientation = Or(Cell(basic, C, 1, 12), "1");
  const char* colour = Or(Cell(basic, C, 1, 19), "7");
  const char* comp = Or(Cell(basic, C, 1, 20), "8192");
  const char* pref = Or(Cell(basic, C, 1, 21), "0");
  const char* mime = Or(Cell(extra, 12, 1, 5), "image/jpeg");
  // Dates: the camera's date when it reads as one, else the picture's other date, else the file's.
  char buf[32];
  LocalDateText(b.mtime, buf, sizeof buf);
  std::string fileTime = buf, date = fileTime;
  // t carries the date that was recognised, in seconds; 0 stands for none yet. date starts as the
  // file's time and is replaced when a better one is read.
  int64_t t = 0;
  const char* taken = Cell(basic, C, 1, 4);
  const char* other = Cell(extra, 12, 1, 11);
  if (taken && Veltroy::CheckDateType(taken, &t) == 0) {
    LocalDateText(t, buf, sizeof buf);
    date = buf;
  } else if (other) {
    // Reset because the check of the camera's date may have run and failed, and what it left in t
    // must not pass for a date.
    t = 0;
    if (Veltroy::CheckDateType(other, &t) == 0) {
      LocalDateText(t, buf, sizeof buf);
      date = buf;
    }
  } else {
    t = 0;
  }
  // With no usable picture date, date is still the file's text and the seconds are taken from it,
  // so 101 and 211 tell the same time.
  if (t == 0) t = Veltroy::ConvertGMTToTime(date.c_str());
  std::string creation = std::to_string(static_cast<unsigned long>(static_cast<uint32_t>(t)));
  char* month = MonthOfDate(date.c_str());
  char* folder = ParentFolderName(path);
  // Colour, composition and creation date go out twice, here and as properties 1001, 1002 and 211
  // below. A change to one of them has to reach both places.
  std::string info = Fmt(Veltroy::QLMStringSprintf(
      "WIDTH=%s,HEIGHT=%s,COMPOSCORE=0,COMPOID=%s,COLORSCORE=0,COLORID=%s,MONTHLY=%s,ORT=%s,CREATIONDATE=%s,FOLDER=%s",
      w, h, comp, colour, Or(month, ""), orientation, creation.c_str(), Or(folder, "")));
  free(month);
  free(folder);
  std::string ext = UpperExtension(path);
  std::string pi;
  // Both sides must be known. Without them the picture gets neither a profile name chosen by size
  // nor the resolution, width and height attributes.
  bool sized = atoi(w) != 0 && atoi(h) != 0;
  if (ext == "JPG" || ext == "JPEG")
    pi = sized ? Fmt(Veltroy::QLMStringSprintf("http-get:*:%s:%sDLNA.ORG_CI=%s;" PICTURE_FLAGS, mime,
                                               ImageProfileField(mime, atoi(w), atoi(h)), "0"))
               : Fmt(Veltroy::QLMStringSprintf("http-get:*:%s:DLNA.ORG_CI=0;" PICTURE_FLAGS, mime));
  else if (ext == "MPO")
    pi = Fmt(Veltroy::QLMStringSprintf("http-get:*:%s:DLNA.ORG_PN=JPEG_MED;DLNA.ORG_CI=%s", "image/jpeg", "0"));
  else
    pi = Fmt(Veltroy::QLMStringSprintf("http-get:*:%s:DLNA.ORG_CI=%s", mime, "0"));
  // Taken from the file's stat, not from the metadata record.
  std::string sizeText = std::to_string(b.size);
  // For a width of 4000 and a height of 3000 this is "4000x3000".
  std::string resolution = std::string(w) + "x" + h;

  b.StartTree();
  b.Node(v_->titlePropertyId, title);
  b.Node(v_->classPropertyId, "object.item.imageItem");
  b.Node(Prop(1001), colour);
  b.Node(Prop(211), creation.c_str());
  b.Node(Prop(212), fileTime.c_str());
  b.Node(Prop(1002), comp);
  b.Node(Prop(101), date.c_str());
  b.Node(Prop(208), info.c_str());
  b.Node(Prop(200), pref);
  b.Node(v_->itemZeroPropertyId, "0");
  static const struct {
    int schemaId, column;
  } kOptional[] = {{203, 13}, {202, 14}, {221, 7}, {218, 22}, {219, 23}, {220, 24}, {235, 6}};
  for (const auto& o : kOptional)
    if (const char* value = Cell(basic, C, 1, o.column)) b.Node(Prop(o.schemaId), value);
  Property* res = b.ResElement(mainRes, pi.c_str(), sizeText.c_str());
  if (sized) {
    b.Attr(res, Prop(803), resolution.c_str());
    b.Attr(res, Prop(801), w);
    b.Attr(res, Prop(802), h);
  }
  // After the picture's own resource: a client that shows the first <res> must get the picture,
  // not its 160x90 thumbnail.
  AddThumbnails(b, MEDIA_IMAGE, path, mainRes);
  char** faces = nullptr;
  int rows = 0;
  ReadFaceRecords(MEDIA_IMAGE, path, &faces, &rows);
  // A null table ends the loop before it starts.
  for (int r = 1; faces && r <= rows; ++r) {
    Property* f = b.Node(Prop(225), "Unknown");
    // Indexed by the column of the face record, so the order is that of the query: column 0 goes
    // to 229 (id), column 1 to 231 (left), column 2 to 233 (top). Reordering the list would swap
    // values without any error.
    static const int kFace[9] = {229, 231, 233, 234, 228, 226, 232, 227, 230};
    for (int c = 0; c < 9; ++c) b.Attr(f, Prop(kFace[c]), Or(Cell(faces, 10, r, c), "0"));
  }
  // sqlite3_free_table accepts null, so this needs no test when there was no face record.
  sqlite3_free_table(faces);
  b.Store(id, parent, mainRes);
  v_->SetMediaUpdateID(QLM_MEDIA_IMAGE);
  return 1;
}

int Dunmere::AddAudioItem(const char* id, QLMObject* parent, const char* title, const char* path, char** basic,
                          char** extra, int folderId) {
  Build b(this, v_, folderId);
  int mainRes = b.AddFile(path, RES_TYPE_AUDIO);
  if (mainRes < 0) return 0;
  const int C = 19;
  // The record's title comes first; the one passed in is used when the record has none. Images and
  // videos use the title passed in.
  const char* name = Or(Cell(basic, C, 1, 1), title);
  const char* duration = Or(Cell(basic, C, 1, 5), "00:00");
  const char* artist = Or(Cell(basic, C, 1, 6), "Unknown");
  // Composer and bitrate are left without a default: when the record has none, the property or
  // attribute is not written at all.
  const char* composer = Cell(basic, C, 1, 7);
  const char* mood = Or(Cell(basic, C, 1, 13), "5");
  const char* pref = Or(Cell(basic, C, 1, 14), "0");
  const char* bitrate = Cell(basic, C, 1, 18);
  // The key for the genre and album reads. Without it neither is asked for: the item then has no
  // genre, while its album reads "Unknown".
  const char* audioKey = Cell(extra, 11, 1, 3);
  const char* mime = Or(Cell(extra, 11, 1, 5), "audio/mpeg");
  // A song is dated by its tag where it has one, as players list it; else by its file.
  Dates dt = FileDates(b.mtime);
  TagDates(Cell(basic, C, 1, 15), &dt);
  std::string info = Fmt(Veltroy::QLMStringSprintf("MOODSCORE=0,MOODID=%s,CREATIONDATE=%s,YEAR=%s", mood,
                                                   dt.creation.c_str(), dt.year.c_str()));
  std::string ext = UpperExtension(path);
  std::string pi = Fmt(Veltroy::QLMStringSprintf("http-get:*:%s:%s", mime, FourthFieldOf(MEDIA_AUDIO, ext.c_str())));
  std::string sizeText = std::to_string(b.size);

  b.StartTree();
  b.Node(v_->titlePropertyId, name);
  b.Node(v_->classPropertyId, "object.item.audioItem");
  b.Node(Prop(101), dt.date.c_str());
  if (composer) b.Node(Prop(222), composer);
  b.Node(Prop(200), pref);
  b.Node(Prop(211), dt.creation.c_str());
  b.Node(Prop(212), dt.fileTime.c_str());
  b.Node(Prop(208), info.c_str());
  // The same name fills both creator (102) and artist (105).
  b.Node(Prop(102), artist);
  b.Node(Prop(105), artist);
  b.Node(Prop(210), mood);
  b.Node(Prop(209), dt.year.c_str());
  b.Node(v_->itemZeroPropertyId, "0");
  char** genre = nullptr;
  if (audioKey) ReadGenreRecord(MEDIA_AUDIO, audioKey, &genre);
  if (genre) b.Node(Prop(103), Cell(genre, 4, 1, 2));
  sqlite3_free_table(genre);
  char** album = nullptr;
  // -1 means no track number was found. 0 passes the test below and is written.
  int track = -1;
  if (audioKey) ReadAlbumRecord(MEDIA_AUDIO, audioKey, &album, &track);
  b.Node(Prop(104), album ? Or(Cell(album, 9, 1, 1), "Unknown") : "Unknown");
  if (album && Cell(album, 9, 1, 6)) b.Node(Prop(224), Cell(album, 9, 1, 6));
  sqlite3_free_table(album);
  if (track >= 0) b.Node(Prop(223), std::to_string(track).c_str());
  // For audio these records have another shape than AddThumbnails expects: 9 columns with the file
  // in column 2, against 7 with the file in column 6. Just the first record is used.
  char** art = nullptr;
  int rows = 0;
  ReadThumbnailRecords(MEDIA_AUDIO, path, &art, &rows);
  int64_t at = 0;
  uint64_t asize = 0;
  const char* artPath = Cell(art, 9, 1, 2);
  if (art && artPath && QLMFileUtil::getFileStat(artPath, &at, &asize) == 0) {
    // Main resource 42 gives "42.ALBUM".
    std::string url = Fmt(Veltroy::QLMStringSprintf("%d.ALBUM", mainRes));
    int artRes = b.AddRes(v_->fileProviderId, artPath, 0, mainRes, RES_TYPE_IMAGE, url.c_str());
    // A cover that cannot be stored costs the song its album art and nothing else.
    if (artRes >= 0) {
      Property* e = b.Node(v_->albumArtPropertyId, nullptr, nullptr, artRes);
      b.Attr(e, v_->albumArtProfilePropertyId, "JPEG_TN");
    }
  }
  sqlite3_free_table(art);
  Property* res = b.ResElement(mainRes, pi.c_str(), sizeText.c_str());
  b.Attr(res, v_->durationPropertyId, duration);
  if (bitrate) b.Attr(res, Prop(817), bitrate);
  b.Store(id, parent, mainRes);
  // Follows Store, so the item has been handed to the presenter before the audio update id is set.
  v_->SetMediaUpdateID(QLM_MEDIA_AUDIO);
  return 1;
}

namespace {

// A "num/den" or decimal rate as frames per second; 0 when unreadable.
double RateOf(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  // strtod stops at the first character that is not part of the number: "30000/1001" gives 30000
  // and leaves end at the slash, and the division yields about 29.97. "25" is returned as it is,
  // and "0/0" gives 0 by the test on den.
  const double num = strtod(text, &end);
  if (end != nullptr && *end == '/') {
    const double den = strtod(end + 1, nullptr);
    return den > 0 ? num / den : 0;
  }
  return num;
}

// The fourth protocolInfo field of a video: its DLNA profile when one fits exactly, the
// transfer flags always.
std::string VideoFourthField(const char* path, const std::string& ext, char** basic) {
  const int C = 16;
  // Its text fields point into ext and the basic table, so it may not outlive this call. Missing
  // numbers are read as "0", which VideoFacts uses for unknown.
  VideoFacts f;
  f.upperExtension = ext.c_str();
  f.container = Cell(basic, C, 1, 3);
  f.bitrate = atoll(Or(Cell(basic, C, 1, 5), "0"));
  f.width = atoi(Or(Cell(basic, C, 1, 6), "0"));
  f.height = atoi(Or(Cell(basic, C, 1, 7), "0"));
  f.vcodec = Cell(basic, C, 1, 8);
  f.acodec = Cell(basic, C, 1, 9);
  f.fps = RateOf(Cell(basic, C, 1, 10));
  f.channels = atoi(Or(Cell(basic, C, 1, 12), "0"));
  // The decoder configuration is looked up for H.264 alone; for other codecs the avc fields keep
  // their unknown values.
  if (f.vcodec != nullptr && strcmp(f.vcodec, "h264") == 0) {
    // The analysis read it with the file open; only an older record sends us to the file.
    if (!RecordedAvcConfig(path, &f.avcProfile, &f.avcConstraints, &f.avcLevel))
      ReadAvcConfig(path, &f.avcProfile, &f.avcConstraints, &f.avcLevel);
  }
  const char* tail = FourthFieldOf(MEDIA_VIDEO, "");
  const char* name = VideoProfileName(&f);
  return name != nullptr ? std::string("DLNA.ORG_PN=") + name + ";" + tail : std::string(tail);
}

}  // namespace

int Dunmere::AddVideoItem(const char* id, QLMObject* parent, const char* title, const char* path, char** basic,
                          char** extra, FS_PathList companions, int folderId) {
  Build b(this, v_, folderId);
  int mainRes = b.AddFile(path, RES_TYPE_VIDEO);
  if (mainRes < 0) return 0;
  const int C = 16;
  const char* duration = Or(Cell(basic, C, 1, 4), "00:00");
  const char* w = Or(Cell(basic, C, 1, 6), "0");
  const char* h = Or(Cell(basic, C, 1, 7), "0");
  const char* vcodec = Cell(basic, C, 1, 8);
  const char* acodec = Cell(basic, C, 1, 9);
  const char* pref = Or(Cell(basic, C, 1, 11), "0");
  const char* creator = Cell(basic, C, 1, 15);
  const char* mime = Cell(extra, 17, 1, 7);
  // An audio codec without a video codec. A file with neither stays a video. The flag decides the
  // class, the protocolInfo and which update id is set.
  bool audioOnly = acodec && !vcodec;
  Dates dt = FileDates(b.mtime);
  char* folder = ParentFolderName(path);
  std::string info =
      Fmt(Veltroy::QLMStringSprintf("CREATIONDATE=%s,FOLDER=%s,BM=0", dt.creation.c_str(), Or(folder, "")));
  free(folder);
  std::string ext = UpperExtension(path);
  // fourth points into this string, which therefore has to live as long as the formats below use
  // it.
  const std::string fourthText = VideoFourthField(path, ext, basic);
  const char* fourth = fourthText.c_str();
  // The AVI types that are announced as "video/avi" whichever of them was recorded.
  static const char* kAvi[] = {"video/vnd.avi", "video/x-divx", "video/x-xvid", "video/avi", "video/x-msvideo"};
  bool avi = false;
  for (const char* a : kAvi) avi = avi || (mime && strcmp(mime, a) == 0);
  std::string pi;
  if (audioOnly)
    pi = "http-get:*:audio/"
         "mp4:DLNA.ORG_PN=HEAAC_MULT5_ISO;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01500000000000000000000000000000";
  else if (avi)
    pi = Fmt(Veltroy::QLMStringSprintf("http-get:*:%s:%s", "video/avi", fourth));
  else
    pi = Fmt(Veltroy::QLMStringSprintf("http-get:*:%s:%s", mime ? mime : "video/unknown", fourth));
  std::string sizeText = std::to_string(b.size);
  std::string resolution = std::string(w) + "x" + h;

  b.StartTree();
  b.Node(v_->titlePropertyId, title);
  b.Node(v_->classPropertyId, audioOnly ? "object.item.audioItem" : "object.item.videoItem");
  b.Node(Prop(211), dt.creation.c_str());
  b.Node(Prop(101), dt.date.c_str());
  b.Node(Prop(102), creator);
  b.Node(Prop(200), pref);
  b.Node(Prop(212), dt.fileTime.c_str());
  b.Node(Prop(208), info.c_str());
  b.Node(v_->itemZeroPropertyId, "0");
  // Each companion becomes a caption resource below the video. A path that does not convert to
  // UTF-8 is skipped.
  for (const char16_t* c : companions) {
    char* u = Utf8Of(c);
    if (!u) continue;
    std::string full = Absolute(u);
    free(u);
    // The last three characters serve as the extension: "/media/film.srt" gives "srt", then "SRT".
    // Shorter text is taken whole.
    std::string capExt = full.size() >= 3 ? full.substr(full.size() - 3) : full;
    ToUpperAscii(&capExt[0]);
    // An SMI file is announced twice: here as 215 with a URL such as "42.smi", then below as 216
    // like the other captions, with "42.SMI".
    if (capExt == "SMI") {
      std::string url = Fmt(Veltroy::QLMStringSprintf("%d.smi", mainRes));
      int r = b.AddRes(subtitleProviderId, full.c_str(), 0, mainRes, RES_TYPE_CAPTION, url.c_str());
      b.Node(Prop(215), nullptr, nullptr, r);
    }
    // OnRequestPath takes this URL apart again: the number leads to the captions of the main
    // resource, the extension picks one of them. Both sides must keep to this form.
    std::string url = Fmt(Veltroy::QLMStringSprintf("%d.%s", mainRes, capExt.c_str()));
    int r = b.AddRes(subtitleProviderId, full.c_str(), 0, mainRes, RES_TYPE_CAPTION, url.c_str());
    Property* ex = b.Node(Prop(216), nullptr, nullptr, r);
    std::string lower = capExt;
    ToLowerAscii(&lower[0]);
    b.Attr(ex, Prop(217), lower.c_str());
  }
  // Writes one <res> element for the video file. It is a lambda because an AVI file needs two that
  // differ in protocolInfo alone.
  auto mainElement = [&](const std::string& protocolInfo) {
    Property* res = b.ResElement(mainRes, protocolInfo.c_str(), sizeText.c_str());
    b.Attr(res, Prop(803), resolution.c_str());
    b.Attr(res, Prop(801), w);
    b.Attr(res, Prop(802), h);
    b.Attr(res, v_->durationPropertyId, duration);
    if (vcodec) b.Attr(res, Prop(819), vcodec);
    if (acodec) b.Attr(res, Prop(818), acodec);
  };
  // An AVI file appears first as "video/x-msvideo" and then as "video/avi", both elements naming
  // the same resource.
  if (avi && !audioOnly) mainElement(Fmt(Veltroy::QLMStringSprintf("http-get:*:%s:%s", "video/x-msvideo", fourth)));
  mainElement(pi);
  // After the video's own resources: a renderer that plays the first <res> must not get a picture.
  AddThumbnails(b, MEDIA_VIDEO, path, mainRes);
  b.Store(id, parent, mainRes);
  // Comes after Store because it works from the item's id: the tree has passed to the item and can
  // no longer be extended through b.
  AddMetaFileInfo(id, path, mainRes);
  v_->SetMediaUpdateID(audioOnly ? QLM_MEDIA_AUDIO : QLM_MEDIA_VIDEO);
  return 1;
}
