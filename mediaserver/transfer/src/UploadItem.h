// The presenter records of an upload's object, shared by its creation and its completion.
#pragma once

#include <string>

#include "dmstransfer/UploadObject.h"

class Property;
class Veltroy;

namespace dmstransfer {

// A new property tree of the item's own metadata (title, class, date, MIME type, uploader),
// without resources; the caller owns it.
Property* UploadItemProperties(Veltroy* v, const UPnPCDSObject& item);
// A resource of `path` for `provider`; its row id, or -1.
int AddUploadResource(Veltroy* v, int provider, const std::string& path, int primary, int parent, int type,
                      const char* urlName);
// A URL name for an import target that no other upload ever had: "<random token><ext>". Import
// URIs are not built from row ids, which SQLite hands out again once the last row is gone.
std::string NewImportName(const std::string& path);

}  // namespace dmstransfer
