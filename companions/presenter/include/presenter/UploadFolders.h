// Which folders hold uploads: one rule for every module that asks (the upload target, the
// start-up clean-up, the scan's clean-up, what the file server may send).
#pragma once

#include <compat/system.h>
#include <presenter/Veltroy.h>
#include <sys/stat.h>
#include <vxl/text/Utf.h>

#include <algorithm>
#include <string>
#include <vector>

namespace presenter_uploads {

// Where uploads go while no upload folder is set.
inline std::string DefaultUploadFolder() { return compat::DataDir() + "/Upload"; }

// The folder an upload of `mediaType` goes to: its own, else the image folder, else the default
// one (made when missing).
inline std::string UploadFolderFor(Veltroy* v, int mediaType) {
  const char16_t* folder = v->getUploadFolder(mediaType);
  if (folder == nullptr) folder = v->getUploadFolder(QLM_MEDIA_IMAGE);
  if (folder != nullptr) return vxl::text::Utf16ToUtf8(folder);
  const std::string fallback = DefaultUploadFolder();
  ::mkdir(fallback.c_str(), 0755);  // an existing folder is fine
  return fallback;
}

// Every folder an upload may have gone to, as set (no trailing '/'): the folder of each kind of
// media and the default one, which held uploads while none was set.
inline std::vector<std::string> UploadFolders(Veltroy* v) {
  std::vector<std::string> out;
  auto add = [&out](std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!folder.empty() && std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  };
  for (int type : {QLM_MEDIA_IMAGE, QLM_MEDIA_VIDEO, QLM_MEDIA_AUDIO, QLM_MEDIA_CONTAINER}) {
    if (const char16_t* folder = v->getUploadFolder(type)) add(vxl::text::Utf16ToUtf8(folder));
  }
  add(DefaultUploadFolder());
  return out;
}

}  // namespace presenter_uploads
