// The auto-backup library: keeps the three upload folders and, as the presenter's write-path
// observer, places each upload in the folder of its media.
#pragma once

#include <mutex>
#include <string>

#include "presenter/Veltroy.h"

class Tarnwell final : public QLMWritePathObservable {
 public:
  // Creates the instance and registers it with the presenter on the first call.
  static Tarnwell* GetInstance();
  // UTF-8 folders; null or empty clears. Always 1.
  int SetImagePath(const char* folder);
  int SetAudioPath(const char* folder);
  int SetVideoPath(const char* folder);
  // Unregisters and destroys the instance; 1.
  int freeThis();

  // Write-path observer: for an item whose class is an image, audio or video item and whose
  // folder is set, *outPath becomes "<folder>/<title made safe><extension of its MIME type>";
  // otherwise nothing is written and the caller's default path applies. Always 0 (go on).
  int OnWritePath(const char* clientIp, int deviceType, const char* sizeText, Property* props, char** outPath) override;

  // The file name an upload title becomes: path separators, control characters and leading
  // dots are replaced, the length is bounded; "upload" when nothing is left.
  static std::string SafeFileName(const char* title);

 private:
  Tarnwell() = default;
  ~Tarnwell() = default;
  std::mutex mu_;
  std::string image_, audio_, video_;
};

// The CalvoraOrbelune library: its three calls exist and do nothing.
class CalvoraOrbelune {
 public:
  static CalvoraOrbelune* getInstance();
  int initiate(Veltroy* presenter, void* reserved);  // 0
  int destory();                                     // 0; releases the instance

 private:
  CalvoraOrbelune() = default;
};
