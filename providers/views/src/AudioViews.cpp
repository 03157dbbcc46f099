// Audio items: Artist, Genre, Album, Folder, Mood and Title views.
#include <cstdlib>

#include "Internal.h"
#include "Language.h"
#include "folder/Dunmere.h"

namespace ostvik {

namespace {

// Artist and album: a missing value, an empty one and "Unknown" all mean unknown.
std::string KnownOrUnknown(Filer& f, int propId, const std::string& unknownTitle, bool unknownText, bool* unknown) {
  std::string value;
  *unknown = !f.Prop(propId, &value) || value.empty() || (unknownText && value == "Unknown");
  return *unknown ? unknownTitle : CutUtf8(value, 99);
}

}  // namespace

bool BuildAudio(Veltroy* v, QLMObject* object) {
  Dunmere* d = Dunmere::GetInstance();
  Filer f(v, object);
  const LanguageData& lang = Language();
  bool ok = true;
  auto step = [&](const char* view, bool filed) {
    if (!filed) Log("could not file item %s into view %s", object->getOID(), view);
    ok = ok && filed;
  };

  bool unknown = false;
  std::string artist = KnownOrUnknown(f, d->Prop(105), lang.unknownArtist, true, &unknown);
  step("A_A", f.FileCounted("A_A", artist, unknown, artist, artist, artist));
  // A genre literally called "Unknown" is an ordinary genre.
  std::string genre = KnownOrUnknown(f, d->Prop(103), lang.unknownGenre, false, &unknown);
  step("A_G", f.FileCounted("A_G", genre, unknown, genre, genre, genre));
  std::string album = KnownOrUnknown(f, d->Prop(104), lang.unknownAlbum, true, &unknown);
  step("A_L", f.FileCounted("A_L", album, unknown, album, album, album));

  std::string folderName, folderPath;
  f.Folder(&folderName, &folderPath);
  step("A_F", f.FileCounted("A_F", folderName, false, folderPath, folderPath, folderName));

  std::string mood;
  if (!f.Prop(d->Prop(210), &mood)) mood = "5";
  // A value outside the table has no group: the item is filed under no mood.
  int position = PositionOf(kMoods, mood);
  std::string moodTitle = position >= 0 ? kMoods.values[position].title : "";
  step("A_M", f.FileFixed("A_M", position, moodTitle, mood, mood, moodTitle));

  step("A_T", f.FileTitle("A_T"));
  return ok;
}

}  // namespace ostvik
