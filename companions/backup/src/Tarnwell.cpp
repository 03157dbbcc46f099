/*
 * Picks the save path of an upload from its class, title and MIME type. GetInstance creates the
 * object and hands it to the presenter, the setters store trimmed folders, and OnWritePath later
 * joins folder, cleaned title and extension. g_instanceMu guards creation and teardown, while mu_
 * guards the folder strings.
 */
#include "backup/Tarnwell.h"

#include <cstdlib>
#include <cstring>

namespace {

Tarnwell* g_instance = nullptr;
std::mutex g_instanceMu;

// Extension of an upload by its MIME type (the common ones the DLNA uploaders send).
const char* ExtensionOf(const char* mime) {
  static const struct {
    const char* mime;
    const char* ext;
  } kTable[] = {{"image/jpeg", ".jpg"},      {"image/png", ".png"},  {"image/gif", ".gif"},      {"image/bmp", ".bmp"},
                {"audio/mpeg", ".mp3"},      {"audio/mp4", ".m4a"},  {"audio/x-ms-wma", ".wma"}, {"audio/wav", ".wav"},
                {"video/mp4", ".mp4"},       {"video/mpeg", ".mpg"}, {"video/x-ms-wmv", ".wmv"}, {"video/avi", ".avi"},
                {"video/x-msvideo", ".avi"}, {"video/3gpp", ".3gp"}, {"video/quicktime", ".mov"}};
  if (!mime) return "";
  for (const auto& e : kTable)
    if (strcmp(mime, e.mime) == 0) return e.ext;
  return "";
}

// Null gives an empty string, which OnWritePath takes as "no folder". "/up/img/" becomes
// "/up/img", while a lone "/" stays because the loop stops at one character.
std::string Trimmed(const char* folder) {
  std::string f = folder ? folder : "";
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f;
}

}  // namespace

Tarnwell* Tarnwell::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMu);
  if (!g_instance) {
    g_instance = new Tarnwell();
    Veltroy::GetInstance()->RegisterWritePathObserver(g_instance);
  }
  return g_instance;
}

int Tarnwell::freeThis() {
  std::lock_guard<std::mutex> lock(g_instanceMu);
  if (g_instance == this) {
    // Unregister while the object still exists, since the presenter must not keep a pointer past
    // the delete below. The guard holds a file-level mutex, not a member, so it can still unlock
    // once the object is gone.
    Veltroy::GetInstance()->UnregisterWritePathObserver(this);
    g_instance = nullptr;
  }
  delete this;
  return 1;
}

int Tarnwell::SetImagePath(const char* folder) {
  std::lock_guard<std::mutex> lock(mu_);
  image_ = Trimmed(folder);
  return 1;
}

int Tarnwell::SetAudioPath(const char* folder) {
  std::lock_guard<std::mutex> lock(mu_);
  audio_ = Trimmed(folder);
  return 1;
}

int Tarnwell::SetVideoPath(const char* folder) {
  std::lock_guard<std::mutex> lock(mu_);
  video_ = Trimmed(folder);
  return 1;
}

std::string Tarnwell::SafeFileName(const char* title) {
  std::string out;
  for (const char* p = title ? title : ""; *p && out.size() < 200; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // A dot counts as bad only while the output is empty, so ".hidden" becomes "_hidden" but "a.b"
    // is unchanged.
    bool bad = c < 0x20 || c == 0x7F || c == '/' || c == '\\' || (out.empty() && c == '.');
    out.push_back(bad ? '_' : static_cast<char>(c));
  }
  // A name cut inside a UTF-8 sequence loses the partial character.
  size_t lead = out.size();
  while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    unsigned char c = static_cast<unsigned char>(out[lead - 1]);
    // The lead byte tells how long the sequence should be. With 199 letters and then C3 A9, the
    // loop stops after C3: one byte is there, two are wanted, and the name shrinks to 199.
    size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (out.size() - (lead - 1) < want) out.resize(lead - 1);
  }
  if (out.empty() || out.find_first_not_of('_') == std::string::npos) return "upload";
  return out;
}

int Tarnwell::OnWritePath(const char*, int, const char*, Property* props, char** outPath) {
  if (!props || !outPath) return 0;
  Veltroy* v = Veltroy::GetInstance();
  Property* cls = props->GetProperty(v->classPropertyId);
  if (!cls || !cls->getValue()) return 0;
  std::string folder;
  {
    // The folder is copied under the lock, so a setter on another thread can't change it while the
    // path is built.
    std::lock_guard<std::mutex> lock(mu_);
    const char* c = cls->getValue();
    // Equality with c makes this a prefix test, so subclasses such as
    // "object.item.imageItem.photo" match too.
    if (strstr(c, "object.item.imageItem") == c) folder = image_;
    if (strstr(c, "object.item.audioItem") == c) folder = audio_;
    if (strstr(c, "object.item.videoItem") == c) folder = video_;
  }
  if (folder.empty()) return 0;
  Property* title = props->GetProperty(v->titlePropertyId);
  Property* mime = props->GetProperty(v->mimeTypePropertyId);
  std::string name = SafeFileName(title ? title->getValue() : nullptr);
  const char* ext = ExtensionOf(mime ? mime->getValue() : nullptr);
  // An extension already there in any letter case is kept; the length test stops the pointer from
  // going before the start of a short name.
  if (*ext && (name.size() < strlen(ext) || strcasecmp(name.c_str() + name.size() - strlen(ext), ext) != 0))
    name += ext;
  std::string path = folder + "/" + name;
  *outPath = strdup(path.c_str());
  return 0;
}

CalvoraOrbelune* CalvoraOrbelune::getInstance() {
  static CalvoraOrbelune* instance = nullptr;
  std::lock_guard<std::mutex> lock(g_instanceMu);
  if (!instance) instance = new CalvoraOrbelune();
  return instance;
}

int CalvoraOrbelune::initiate(Veltroy*, void*) { return 0; }

int CalvoraOrbelune::destory() { return 0; }
