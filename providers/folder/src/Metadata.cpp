// Metadata reads, the analysis callback and the text routines.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Internal.h"

using namespace dunmere;

namespace {

// The common read: a table only with the expected column count and at least one row.
int ReadTable(int readKind, const char* key, int columns, char*** table, int* rows) {
  char** t = nullptr;
  int r = 0, c = 0;
  int rc = ArlenthRead(readKind, key, &t, &r, &c);
  // No table at all gives 902, whatever the library returned. 901 further down means a table of
  // the right shape without a data row.
  if (!t) return 902;
  // A wrong width hands back the library's own code, which can be 0, so a result of 0 does not
  // prove that *table was set. MetadataEventCallback and BuildNewFile therefore test the pointer
  // as well.
  if (c != columns) {
    sqlite3_free_table(t);
    return rc;
  }
  if (r == 0) {
    sqlite3_free_table(t);
    return 901;
  }
  *table = t;
  // From here the caller owns the table and releases it with sqlite3_free_table, even when the
  // code returned is not 0.
  if (rows) *rows = r;
  return rc;
}

}  // namespace

namespace dunmere {

bool RecordedAvcConfig(const char* path, int* profile, int* constraints, int* level) {
  char** t = nullptr;
  int rows = 0, cols = 0;
  if (ArlenthRead(ARLENTH_READ_VIDEO_AVC, path, &t, &rows, &cols) != 0 || !t) return false;
  const char* avc = rows >= 1 && cols == 2 ? Cell(t, 2, 1, 1) : nullptr;
  bool known = avc != nullptr;
  unsigned p = 0, c = 0, l = 0;
  // Catches text left over after the three hex pairs. "avc1.64001F" converts three values (100, 0
  // and 31) and is accepted; "avc1.64001G" has the same length, but the last pair stops at 1, G
  // lands here, the count becomes 4 and the text is refused.
  char tail = 0;
  // "avc1.PPCCLL" (RFC 6381 3.3); "" when the header names no configuration.
  if (known && *avc && (strlen(avc) != 11 || sscanf(avc, "avc1.%2x%2x%2x%c", &p, &c, &l, &tail) != 3))
    known = false;  // not a form this library writes: read the header instead
  else if (known && *avc) {
    *profile = static_cast<int>(p);
    *constraints = static_cast<int>(c);
    *level = static_cast<int>(l);
  }
  // avc points into the table, so the table has to outlive the parsing above.
  sqlite3_free_table(t);
  return known;
}

}  // namespace dunmere

// The kind is the index into the column counts, so the range check must come before the look-up.
// Code that picks cells has to pass the same width to Cell: MetadataEventCallback uses 19 for
// audio and 25 for images.
int Dunmere::ReadBasicMetadata(int kind, const char* path, char*** table) {
  static const int kColumns[4] = {25, 19, 16, 6};
  if (kind < MEDIA_IMAGE || kind > MEDIA_TEXT) return 901;
  return ReadTable(ARLENTH_READ_BASIC, path, kColumns[kind], table, nullptr);
}

// Text files have no extra table and get 901; BuildNewFile asks for one only for the other three
// kinds.
int Dunmere::ReadExtraMetadata(int kind, const char* path, char*** table) {
  static const int kColumns[3] = {12, 11, 17};
  if (kind < MEDIA_IMAGE || kind > MEDIA_VIDEO) return 901;
  return ReadTable(ARLENTH_READ_EXTRA, path, kColumns[kind], table, nullptr);
}

// Images and videos have thumbnail tables of 7 columns and possibly several rows. Audio has none
// of its own: its album record stands in, with 9 columns and a row count of 1, so cells must be
// addressed by kind.
int Dunmere::ReadThumbnailRecords(int kind, const char* path, char*** table, int* rows) {
  if (kind == MEDIA_IMAGE) return ReadTable(ARLENTH_READ_IMAGE_THUMBS, path, 7, table, rows);
  if (kind == MEDIA_VIDEO) return ReadTable(ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK, path, 7, table, rows);
  if (kind != MEDIA_AUDIO) return -1;
  char** album = nullptr;
  int track = -1;
  int rc = ReadAlbumRecord(MEDIA_AUDIO, path, &album, &track);
  if (!album) return 902;
  // An album with nothing in column 2 counts as having no thumbnail and is freed here instead of
  // being handed out.
  if (!Cell(album, 9, 1, 2)) {
    sqlite3_free_table(album);
    return 901;
  }
  *table = album;
  if (rows) *rows = 1;
  return rc;
}

// Audio and video answer 0 and leave *table and *rows untouched, so the caller has to initialise
// both.
int Dunmere::ReadFaceRecords(int kind, const char* path, char*** table, int* rows) {
  if (kind == MEDIA_IMAGE) return ReadTable(ARLENTH_READ_FACE_GENRE, path, 10, table, rows);
  if (kind == MEDIA_AUDIO || kind == MEDIA_VIDEO) return 0;
  return -1;
}

// Uses the same read kind as ReadFaceRecords. The expected width, 4 here against 10 there, keeps
// one sort of row from being taken for the other.
int Dunmere::ReadGenreRecord(int kind, const char* audioKey, char*** table) {
  if (kind == MEDIA_AUDIO) return ReadTable(ARLENTH_READ_FACE_GENRE, audioKey, 4, table, nullptr);
  if (kind == MEDIA_IMAGE || kind == MEDIA_VIDEO) return 0;
  return 901;
}

// Two reads: the file's key leads to a link row holding the album key (column 0) and the track
// number (column 2), and the album key leads to the album row. On success the caller owns the
// album table; the link table stays internal.
int Dunmere::ReadAlbumRecord(int kind, const char* key, char*** table, int* trackNumber) {
  if (kind == MEDIA_IMAGE || kind == MEDIA_VIDEO) return -1;
  if (kind != MEDIA_AUDIO) return 0;
  char** link = nullptr;
  int r = 0, c = 0;
  int rc = ArlenthRead(ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK, key, &link, &r, &c);
  if (c != 3 || r < 1 || !link) {
    // The link may be null here, which sqlite3_free_table accepts.
    sqlite3_free_table(link);
    return rc;
  }
  const char* track = Cell(link, 3, 1, 2);
  // Set before the album is read, so the caller gets the track number even if the album turns out
  // to be missing; -1 means the link names no track.
  if (trackNumber) *trackNumber = track ? atoi(track) : -1;
  char** album = nullptr;
  // This key points into the link table, which is why that table is freed only after the second
  // read.
  const char* albumKey = Cell(link, 3, 1, 0);
  rc = ArlenthRead(ARLENTH_READ_ALBUM, albumKey ? albumKey : "", &album, &r, &c);
  if (c != 9 || r < 1 || !album) {
    sqlite3_free_table(album);
    sqlite3_free_table(link);
    return rc;
  }
  sqlite3_free_table(link);
  *table = album;
  return rc;
}

int MediaKindOfExtension(const char* ext) {
  if (!ext) return MEDIA_UNKNOWN;
  char probe[12];
  // The lists hold entries as a space, the extension and a comma, so searching for " MP3," cannot
  // stop at a longer or shorter name. The comparison is case-sensitive, and ScanFile upper-cases
  // the extension first. Nine characters fit whole in the 12 bytes beside the space, comma and
  // terminator.
  snprintf(probe, sizeof probe, " %s,", ext);
  SupportedMediaTypes* types = GetSupportedMediaTypes();
  if (!types) return MEDIA_UNKNOWN;
  static const int kKinds[4] = {MEDIA_AUDIO, MEDIA_VIDEO, MEDIA_IMAGE, MEDIA_TEXT};
  int kind = MEDIA_UNKNOWN;
  // The lists are matched to kKinds by position, and the first list that contains the extension
  // decides.
  for (int i = 0; i < 4 && i < types->count; ++i)
    if (types->lists[i] && strstr(types->lists[i], probe)) {
      kind = kKinds[i];
      break;
    }
  free(types);
  return kind;
}

// Follows the path to its resource and then to the first object showing it, and applies the event
// to that object. A path that is not indexed is ignored, as is everything while scanning is off.
void MetadataEventCallback(int event, const char* path) {
  Dunmere* d = g_instance;
  if (!d || !d->scanEnabled || !path) return;
  Veltroy* v = Veltroy::GetInstance();
  int resId = -1;
  if (v->GetResIDByURL(v->fileProviderId, path, &resId) != QLM_OK) return;
  QLMLinkedList* objs = nullptr;
  if (v->GetObjListByRes(resId, &objs) != QLM_OK || !objs) return;
  // Copied because the list that holds the text is freed on the next line.
  char* oid = objs->getStrValue() ? strdup(objs->getStrValue()) : nullptr;
  objs->freeThis();
  if (!oid) return;
  char** t = nullptr;
  if (event == ARLENTH_EVENT_MOOD) {
    if (d->ReadBasicMetadata(MEDIA_AUDIO, path, &t) == 0 && t) d->UpdateMood(oid, Or(Cell(t, 19, 1, 13), "4"));
  } else if (event == ARLENTH_EVENT_META_FILE) {
    QLMObject* o = nullptr;
    if (v->BrowseMetadata(oid, "*", &o) == QLM_OK && o) {
      int meta = d->Prop(213);
      // An object that already has the property is left alone, so a repeated event adds no second
      // entry and publishes nothing.
      bool has = o->getProperties() && o->getProperties()->GetProperty(meta);
      if (!has && d->AddMetaFileInfo(oid, path, resId) == 1) v->PublishUpdateEvent(1, oid, meta, "", "MTA");
      o->freeThis();
    }
  } else if (event == ARLENTH_EVENT_COLOR) {
    if (d->ReadBasicMetadata(MEDIA_IMAGE, path, &t) == 0 && t)
      d->UpdateColorComposition(oid, Or(Cell(t, 25, 1, 19), "7"), Or(Cell(t, 25, 1, 20), "8192"));
  }
  sqlite3_free_table(t);
  free(oid);
}

// Returns 1 only when a different mood was stored and announced; an equal mood costs no write and
// no event.
int Dunmere::UpdateMood(const char* oid, const char* mood) {
  int propSet = 0, orid = 0;
  if (v_->GetObjectPropID(oid, &propSet) != QLM_OK || v_->GetORIDByOID(oid, &orid) != QLM_OK) return 0;
  char* old = nullptr;
  int entry = 0;
  bool changed = false;
  if (v_->GetPropValue(propSet, Prop(210), &old, &entry) == QLM_OK && strcmp(old ? old : "", mood) != 0) {
    v_->ModProp(entry, mood);
    changed = true;
  }
  if (!old) return 0;
  if (!changed) {
    free(old);
    return 0;
  }
  char* info = nullptr;
  int infoEntry = 0;
  // The mood is also kept inside the combined info text, so both properties have to change
  // together. When that text has no replaceable MOODID, it stays as it is.
  if (v_->GetPropValue(propSet, Prop(208), &info, &infoEntry) == QLM_OK) {
    QLMString* s = ReplaceInfoValue(info, "MOODID", mood);
    if (s) {
      v_->ModProp(infoEntry, s->buffer);
      QLMStringFree(s);
    }
  }
  v_->ResetObjectXMLAll(orid);
  // Published last, after the writes and the XML reset, so that a listener reading the object
  // finds the new mood. The old value is part of the event and is freed only afterwards.
  v_->PublishUpdateEvent(1, oid, Prop(210), old, mood);
  free(old);
  free(info);
  return 1;
}

// Works like UpdateMood for two values at once, but returns 1 even when neither differs; 0 means
// the object could not be looked up.
int Dunmere::UpdateColorComposition(const char* oid, const char* colour, const char* composition) {
  int propSet = 0, orid = 0;
  if (v_->GetObjectPropID(oid, &propSet) != QLM_OK || v_->GetORIDByOID(oid, &orid) != QLM_OK) return 0;
  char *oldColour = nullptr, *oldComp = nullptr;
  int entry = 0;
  bool colourChanged = false, compChanged = false;
  if (v_->GetPropValue(propSet, Prop(1001), &oldColour, &entry) == QLM_OK &&
      strcmp(oldColour ? oldColour : "", colour) != 0) {
    // Must happen before the next GetPropValue, which reuses entry for the composition.
    v_->ModProp(entry, colour);
    colourChanged = true;
  }
  if (v_->GetPropValue(propSet, Prop(1002), &oldComp, &entry) == QLM_OK &&
      strcmp(oldComp ? oldComp : "", composition) != 0) {
    v_->ModProp(entry, composition);
    compChanged = true;
  }
  if (!colourChanged && !compChanged) {
    free(oldColour);
    free(oldComp);
    return 1;
  }
  char* info = nullptr;
  int infoEntry = 0;
  if (v_->GetPropValue(propSet, Prop(208), &info, &infoEntry) == QLM_OK) {
    QLMString* first = ReplaceInfoValue(info, "COLORID", colour);
    // The second replacement starts from the result of the first, so both new values end up in one
    // text. If COLORID could not be replaced, it starts from the stored text and COMPOID is still
    // updated.
    QLMString* result = ReplaceInfoValue(first ? first->buffer : info, "COMPOID", composition);
    if (first) QLMStringFree(first);
    if (result) {
      v_->ModProp(infoEntry, result->buffer);
      QLMStringFree(result);
    }
  }
  v_->ResetObjectXMLAll(orid);
  if (colourChanged) v_->PublishUpdateEvent(1, oid, Prop(1001), Or(oldColour, ""), colour);
  if (compChanged) v_->PublishUpdateEvent(1, oid, Prop(1002), Or(oldComp, ""), composition);
  free(oldColour);
  free(oldComp);
  free(info);
  return 1;
}

int Dunmere::AddMetaFileInfo(const char* oid, const char* path, int parentResId) {
  char* meta = MetaFilePathOf(path);
  if (!meta) return 0;
  int orid = 0, folderId = 0, propSet = 0;
  if (v_->GetORIDByOID(oid, &orid) != QLM_OK) {
    free(meta);
    return 0;
  }
  v_->GetObjectFolderID(oid, &folderId);
  int64_t mtime = 0;
  uint64_t size = 0;
  // Only whether the file can be read matters here; its time and size are not used. Leaving at
  // this point means no resource has been added for a missing file.
  if (QLMFileUtil::getFileStat(meta, &mtime, &size) != 0) {
    free(meta);
    return 0;
  }
  Res* r = new Res(v_->fileProviderId, meta, 0, parentResId);
  r->SetFolderID(folderId);
  r->SetType(RES_TYPE_META);
  int metaRes = -1;
  // A status up to QLM_EXISTS keeps the id that AddRes gave; anything above it leaves the property
  // below with -1 as its resource.
  if (v_->AddRes(r, &metaRes) > QLM_EXISTS) metaRes = -1;
  r->freeThis();
  if (v_->GetObjectPropID(oid, &propSet) != QLM_OK) {
    free(meta);
    return 0;
  }
  // A temporary parent that carries the property set and folder ids for the new entry. The entry
  // and its child are attached through their constructors, and only this root is freed, after
  // AddNewProperty has run.
  Property* root = new Property(v_->rootPropertyId, nullptr, -1, nullptr, 0);
  root->setId(propSet);
  root->setFolderId(folderId);
  Property* info = new Property(Prop(213), nullptr, metaRes, root, 0);
  new Property(Prop(214), "mta", -1, info, 1);
  v_->AddNewProperty(info, propSet);
  root->freeThis();
  v_->ResetObjectXMLAll(orid);
  free(meta);
  return 1;
}

// ---- text routines ----

QLMString* ReplaceInfoValue(const char* info, const char* key, const char* value) {
  // With info "A=1,MOODID=4,B=2", key "MOODID" and value "7", the prefix is "A=1,", then
  // "MOODID=7" is added, then the rest from the next comma, giving "A=1,MOODID=7,B=2". The caller
  // frees the result with QLMStringFree.
  if (!info || !key || !value) return nullptr;
  const char* at = strstr(info, key);
  // A key that is absent or stands at the very start gives null, which callers take as nothing to
  // write back.
  if (!at || at == info) return nullptr;
  std::string prefix(info, at - info);
  QLMString* s = QLMStringCreate(prefix.c_str(), strlen(info) + strlen(value));
  if (!s) return nullptr;
  QLMStringConcat(s, key);
  QLMStringConcat(s, "=");
  QLMStringConcat(s, value);
  QLMStringConcat(s, strchr(at, ','));
  return s;
}

// Local time without a zone. Rewritten compares this text with the stored property 212 for files
// without a stamp, so another format would make those files look changed.
void LocalDateText(int64_t t, char* buf, int size) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (!buf || size <= 0) return;
  if (!localtime_r(&tt, &tm)) {
    buf[0] = 0;
    return;
  }
  snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
}

// Uses UTC, unlike LocalDateText, so the two can name different years around New Year: half past
// midnight on 1 January in a zone one hour ahead still gives the old year.
void YearText(int64_t t, char* buf, int size) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (!buf || size <= 0) return;
  if (!gmtime_r(&tt, &tm)) {
    buf[0] = 0;
    return;
  }
  snprintf(buf, size, "%04d", tm.tm_year + 1900);
}

namespace {

// The text strictly between the last two separators (both start at 0); null when there is none.
char* BetweenLastTwo(const char* text, bool (*isSep)(char)) {
  if (!text) return nullptr;
  size_t a = 0, b = 0;
  for (size_t i = 0; text[i]; ++i)
    if (isSep(text[i])) {
      a = b;
      b = i;
    }
  // Equal positions mean no separator, or a single one at index 0, as in "/song.mp3". For
  // "/music/album/song.mp3" the positions are 6 and 12, and the five characters between them are
  // "album"; for "YYYY-MM-DD" they are 4 and 7, giving "MM". The caller frees the copy.
  if (a >= b) return nullptr;
  return strndup(text + a + 1, b - a - 1);
}

}  // namespace

char* MonthOfDate(const char* date) {
  return BetweenLastTwo(date, [](char c) { return c == '-'; });
}

char* ParentFolderName(const char* path) {
  // A backslash is an ordinary character of a Linux file name.
  return BetweenLastTwo(path, [](char c) { return c == '/'; });
}

char* MetaFilePathOf(const char* path) {
  if (!path || !*path) return nullptr;
  // The suffix follows the full name, extension included: "a.mp3" becomes "a.mp3.mta". Callers
  // release the text with free.
  return Veltroy::QLMStringSprintf("%s.mta", path);
}

// Changes the text in place and accepts null. Only the letters a to z are touched, so the bytes of
// multi-byte UTF-8 characters stay intact and the locale has no influence.
char* ToUpperAscii(char* text) {
  for (char* p = text; p && *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

char* ToLowerAscii(char* text) {
  for (char* p = text; p && *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return text;
}
