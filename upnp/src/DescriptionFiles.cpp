// The device's own description document: locating, loading, serving by path, editing one
// element and writing it back.
#include "DescriptionFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include <vxl/upnp/UPnPModel.h>

namespace upnp_detail {

bool IsDescriptionFile(const VXLString* basePath) { return basePath != nullptr && basePath->Find(u".xml") > 0; }

std::unique_ptr<VXLString> ReadUtf8File(const VXLString* path) {
  if (path == nullptr || path->GetBuffer() == nullptr) return nullptr;
  VXLFileHandle h = VXLOpenFile(path->GetBuffer(), 0);
  if (h == VXL_INVALID_HANDLE || h == nullptr) return nullptr;
  const int64_t size = VXLGetFileSize(h);
  if (size < 0 || size >= VXL_MEM_MAX_ALLOC - 2) {
    VXLCloseFile(h);
    return nullptr;
  }
  auto* bytes = static_cast<char*>(VXLMemAllocMA(static_cast<int>(size) + 2));
  if (bytes == nullptr) {
    VXLCloseFile(h);
    return nullptr;
  }
  // VXLUtf8ToString gets no length, so the zeroed bytes past the content are what ends the text.
  VXLMemSet(bytes, 0, static_cast<int>(size) + 2);
  int delivered = 0;
  const int ok = VXLReadFile(h, bytes, static_cast<int>(size), &delivered);
  VXLCloseFile(h);
  std::unique_ptr<VXLString> text(ok ? VXLUtf8ToString(bytes) : nullptr);
  // An empty file is a valid empty text; null is kept for a failure.
  if (ok && text == nullptr && size == 0) text = std::make_unique<VXLString>();
  VXLMemFree(bytes);
  return text;
}

int WriteFileAtomically(const VXLString* path, const char* bytes, int length) {
  char* narrow = VXLStringToUtf8(path);
  if (narrow == nullptr) return 1;
  const std::string target(narrow);
  VXLMemFree(narrow);
  struct stat st {};
  // A rename needs write permission on the directory only, so without this test a read-only file
  // would be replaced. Mode 0444 has none of the three bits and gives 10; 0644 goes on, and so
  // does a target that does not exist yet.
  if (::stat(target.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return 10;
  // Next to the target, so that the rename stays within one directory.
  const std::string temp = target + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EACCES || errno == EPERM ? 10 : 1;
  bool ok = true;
  // write may take fewer bytes than asked, so done advances by what it took. An interrupted call
  // is repeated; zero or another error ends the loop.
  for (int done = 0; ok && done < length;) {
    const ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<int>(n);
  }
  // The data has to reach the disk before the rename makes it visible, or a crash could leave the
  // target with incomplete content. Each call stands left of the && so that fsync and close run
  // even after a failed write, and their own failures count too.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok ? 0 : 1;
}

namespace {
// Length of an entity reference at text[i] ("&name;", "&#123;", "&#x1F;"), 0 when there is none.
int EntityLength(const VXLChar* text, int length, int i) {
  // i is the position of the '&'. For "&amp;" the name starts at 1, j stops at the ';' at 4 and
  // the result is 5; in "R&D" the text ends before any ';' and the result is 0. The limit allows
  // at most 11 characters between '&' and ';'.
  int j = i + 1;
  if (j < length && text[j] == u'#') ++j;
  const int first = j;
  while (j < length && j - i < 12 &&
         ((text[j] >= u'a' && text[j] <= u'z') || (text[j] >= u'A' && text[j] <= u'Z') ||
          (text[j] >= u'0' && text[j] <= u'9'))) {
    ++j;
  }
  return j > first && j < length && text[j] == u';' ? j - i + 1 : 0;
}
}  // namespace

std::unique_ptr<VXLString> EscapeForSplice(const VXLString* text) {
  auto out = std::make_unique<VXLString>();
  const VXLChar* p = text->GetBuffer();
  const int n = text->GetLength();
  for (int i = 0; i < n; ++i) {
    if (p[i] == u'<') {
      out->Append(u"&lt;");
    } else if (p[i] == u'>') {
      out->Append(u"&gt;");
    } else if (p[i] == u'&' && EntityLength(p, n, i) == 0) {
      // "R&D" becomes "R&amp;D", and escaping that again changes nothing, as its '&' now begins a
      // reference.
      out->Append(u"&amp;");
    } else {
      out->AppendN(p, i, 1);
    }
  }
  return out;
}

}  // namespace upnp_detail

bool UPnPDevice::IsDescriptionFilePath(const VXLString* path) { return upnp_detail::IsDescriptionFile(path); }

std::unique_ptr<VXLString> UPnPDevice::DescriptionFilePath() const {
  if (m_basePath == nullptr) return nullptr;
  auto path = std::make_unique<VXLString>(m_basePath.get());
  if (!IsDescriptionFilePath(m_basePath.get())) path->Append(u"/DeviceDescription.xml");
  return path;
}

// Reads the file once and keeps the text; later calls succeed without the disk, so a change made
// to the file meanwhile is not seen. The cache may also hold text given to ParseDeviceDescFile.
bool UPnPDevice::LoadDescriptionFile() {
  if (mFullDescriptionFile != nullptr) return true;
  const std::unique_ptr<VXLString> path = DescriptionFilePath();
  std::unique_ptr<VXLString> text = upnp_detail::ReadUtf8File(path.get());
  if (text == nullptr) {
    VXLDebugPrint(2, u"File Open Error  %s", path != nullptr ? path->GetBuffer() : u"");
    return false;
  }
  mFullDescriptionFile = std::move(text);
  return true;
}

// A null path or the device's own description URL gives the device document; any other path is
// compared with the SCPD URLs of the services, and null is returned if none matches. The device
// document is handed out as a copy, so the caller cannot alter the cache.
std::unique_ptr<VXLString> UPnPDevice::GetDescription(const VXLString* path) {
  if (path != nullptr && (m_descURL == nullptr || m_descURL->Compare(path) != 0)) {
    VXLDebugPrint(1, u"Returing Service Desc XML %s", path->GetBuffer());
    for (VXLListNode* n = m_services->GetHeadNode(); n != nullptr; n = n->next) {
      auto* service = static_cast<UPnPService*>(n->data);
      if (service->SCPDURLRef() != nullptr && service->SCPDURLRef()->Compare(path) == 0) {
        return service->GetServDescXML();
      }
    }
    return nullptr;
  }
  if (!LoadDescriptionFile()) return nullptr;
  return std::make_unique<VXLString>(mFullDescriptionFile.get());
}

int UPnPDevice::GetDescriptionSize(const VXLString* path) {
  if (path != nullptr && (m_descURL == nullptr || m_descURL->Compare(path) != 0)) {
    for (VXLListNode* n = m_services->GetHeadNode(); n != nullptr; n = n->next) {
      auto* service = static_cast<UPnPService*>(n->data);
      if (service->SCPDURLRef() != nullptr && service->SCPDURLRef()->Compare(path) == 0) {
        return service->GetServDescXMLSize();
      }
    }
    return 0;
  }
  // The loaded text is counted in characters, the file on disk in bytes, so the two can differ for
  // text beyond ASCII.
  if (mFullDescriptionFile != nullptr) return mFullDescriptionFile->GetLength();
  const std::unique_ptr<VXLString> file = DescriptionFilePath();
  const int64_t size = file != nullptr ? VXLGetFileSizeByName(file->GetBuffer()) : -1;
  return static_cast<int>(size);
}

// Replaces the content of one element in the cached document; the disk is untouched until
// StoreDeviceDescriptionIntoTheFile. Returns 0 also when the element is not found, and 1 for a
// missing argument, document, anchor or end tag.
int UPnPDevice::ModifyPropertyofDeviceDescFile(const VXLString* name, const VXLString* text, const VXLString* anchor) {
  if (name == nullptr || text == nullptr) {
    VXLDebugPrint(2, u"[UPnPDevice::ModifyPropertyofDeviceDescFile]  Input argument  is NULL \n");
    return 1;
  }
  if (!LoadDescriptionFile()) {
    VXLDebugPrint(2, u"[UPnPDevice::ModifyPropertyofDeviceDescFile]  File handle is invalid \n");
    return 1;
  }
  const VXLString* doc = mFullDescriptionFile.get();
  int from = 0;
  // The search starts at the anchor, so an element that occurs several times can be reached past
  // its first occurrence.
  if (anchor != nullptr) {
    from = doc->FindNoCase(anchor);
    if (from < 0) {
      VXLDebugPrint(2, u"[UPnPDevice::ModifyPropertyofDeviceDescFile]  Keyword not found \n");
      return 1;
    }
  }
  VXLString startTag;
  startTag.Format(u"<%s>", name->GetBuffer());
  VXLString endTag;
  endTag.Format(u"</%s>", name->GetBuffer());
  const int start = doc->FindNoCaseN(startTag.GetBuffer(), from, startTag.GetLength());
  if (start < 0) return 0;
  const int contentStart = start + startTag.GetLength();
  const int end = doc->FindNoCaseN(endTag.GetBuffer(), contentStart, endTag.GetLength());
  if (end < 0) {
    VXLDebugPrint(2, u"[UPnPDevice::ModifyPropertyofDeviceDescFile] String length is <= 0 \n");
    return 1;
  }
  // Outside text (a friendly name from the application) must not be able to open markup.
  const std::unique_ptr<VXLString> safe = upnp_detail::EscapeForSplice(text);
  auto edited = std::make_unique<VXLString>();
  // With a start tag of 14 characters at 100, contentStart is 114; an end tag found at 120 means
  // that characters 114 to 119 are replaced and both tags stay.
  edited->AssignN(doc, 0, contentStart);
  edited->Append(safe.get());
  edited->AppendN(doc, end, doc->GetLength() - end);
  // doc points to the old text, so this move, which frees it, has to come last.
  mFullDescriptionFile = std::move(edited);
  return 0;
}

int UPnPDevice::StoreDeviceDescriptionIntoTheFile() {
  if (mFullDescriptionFile == nullptr) {
    VXLDebugPrint(2, u"[UPnPDevice::StoreDeviceDescriptionIntoTheFile]  Description file path is NULL \n");
    return 1;
  }
  const std::unique_ptr<VXLString> path = DescriptionFilePath();
  if (path == nullptr) return 1;
  char* bytes = VXLStringToUtf8(mFullDescriptionFile.get());
  const int length = bytes != nullptr ? VXLStrLenA(bytes) : 0;
  const int result = upnp_detail::WriteFileAtomically(path.get(), bytes != nullptr ? bytes : "", length);
  VXLMemFree(bytes);
  return result;
}
