// Turns one file into the columns and thumbnails of its record (no database access).
#pragma once

#include <string>
#include <vector>

#include "MediaTypes.h"
#include "Store.h"

namespace arlenth {

struct Analysis {
  Columns cols;
  std::vector<ThumbRow> thumbs;
  bool hasAlbum = false;
  AlbumInfo album;
};

// thumbDir: where thumbnails go, named after the file's identity so that hard links share them.
// colour: a picture's colour and composition are found from its thumbnail as it is made (the
// columns "color", "composition" and "analysed").
bool AnalyseFile(const std::string& path, const TypeInfo& type, const FileIdentity& id, const std::string& thumbDir,
                 int box, Analysis* out, bool colour = false);

// Bytes of the buffers pictures' first bytes were read into so far in this process (for tests).
long PictureHeadBytes();

}  // namespace arlenth
