// The categorised-view provider: files every image, audio and video item of the content
// directory into browsable views (by colour, composition, date, month, folder and title for
// images; artist, genre, album, folder, mood and title for audio; date, folder and title for
// video), driven by the presenter's create, delete and update notifications. See API.md.
#pragma once

#include "presenter/Veltroy.h"

#define OSTVIK_API __attribute__((visibility("default")))

class OSTVIK_API Ostvik final : public QLMCreateObservable, public QLMDeleteObservable, public QLMUpdateObservable {
 public:
  // Creates the provider on the first call: registers the observers, reads the language and
  // creates the fixed containers "0", "D", "D_I", "D_A", "D_V" and the 22 view containers.
  static Ostvik* GetInstance();
  // Unregisters and releases the provider; returns 1. A later GetInstance starts afresh.
  int freeThis();
  // Reads the "Language" value (HKLM "SOFTWARE\CORVANE\ORBELUNE\DMS") and selects the language
  // it names; 1 when the value was read, 0 when it could not be.
  int ReadMultiLangRegistry();

  void OnObjectCreated(int code, QLMObject* object) override;
  void OnObjectDeleted(int code, QLMObject* object) override;
  int OnObjectUpdated(int status, const char* objectId, int propertyId, const char* oldValue,
                      const char* newValue) override;

 private:
  Ostvik() = default;
  ~Ostvik();
  const void* language_ = nullptr;  // the selected built-in language table, null when none
};
