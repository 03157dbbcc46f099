// CreateObject of an upload: the parsed item becomes an object with two resources in the
// presenter (its media resource and the upload target the device POSTs to), under a file name
// of its own in the upload folder.
#pragma once

#include <string>

#include "dmsapp/UploadCreator.h"

namespace dmstransfer {

struct CreatedObject {
  std::string objectId;
  std::string didlFragment;  // the presenter's entity-escaped DIDL-Lite of the new item
  std::string filePath;
  int uploadResId = -1;
};

// 0 with the object; 712 bad metadata (also a title that cannot name a file in the upload
// folder), 710 no such container, 713 restricted container, 812 announced size past the free
// space or the upload cap, a write-path observer's own code (2 or more), 1 any other failure.
// `urlBase` is "http://" + local address + ":" + streaming port, for the resource URLs.
int CreateUploadObject(const std::string& containerId, const std::string& elements, const std::string& clientIp,
                       const std::string& urlBase, CreatedObject* out);

// The same as the application's upload creator (registered while the file server runs).
int CreateUploadForApplication(const std::string& containerId, const std::string& elements, const std::string& clientIp,
                               const std::string& urlBase, dmsapp::CreatedUpload* out);

}  // namespace dmstransfer
