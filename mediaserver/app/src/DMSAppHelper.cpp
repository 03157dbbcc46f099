/*
 * Puts plain functions in front of the platform's file and timer singletons and its address,
 * state-variable and XML calls, giving callers a fixed result for null or unusable input.
 * DMSAppHelperInit must run before the timer functions can work: they go through g_timer, which is
 * null before it and after DMSAppHelperTerminate. The file functions fetch their singleton on each
 * call instead. The profile instance and streaming port are shared atomics, and state-variable
 * look-ups use the former.
 */
#include "dmsapp/DMSAppHelper.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include <vxl/upnp/GPInterface.h>

namespace {

std::atomic<int> g_profileInstance{-1};
// 0 means not set yet; BuildURLBase refuses any port of 0 or less.
std::atomic<int> g_streamingPort{0};
std::atomic<DMSAppTimer*> g_timer{nullptr};

bool KnownOpenMode(int mode) { return mode == 0 || mode == 1 || mode == 3 || mode == 4 || mode == 6; }

}  // namespace

void DMSAppHelperInit() {
  DMSAppMutex::GetInstance();
  DMSAppMem::GetInstance();
  DMSAppFileIOClass::GetInstance();
  g_timer.store(DMSAppTimer::GetInstance());
}

void DMSAppHelperTerminate() {
  DMSAppMutex::DestroyInstance();
  DMSAppDebugOutput(u"DMSAppHelper : DMSAppMutex\n");
  DMSAppMem::DestroyInstance();
  DMSAppDebugOutput(u"DMSAppHelper : DMSAppMem\n");
  DMSAppFileIOClass::DestroyInstance();
  DMSAppDebugOutput(u"DMSAppHelper : DMSAppFileIOClass\n");
  // Cleared before the timer object is destroyed, so a timer call that starts afterwards finds
  // null and returns its failure value.
  g_timer.store(nullptr);
  DMSAppTimer::DestroyInstance();
  DMSAppDebugOutput(u"DMSAppHelper : DMSAppTimer\n");
}

int DMSAppGetProfileInstance() { return g_profileInstance.load(); }
void DMSAppSetProfileInstance(int id) { g_profileInstance.store(id); }
int DMSAppGetStreamingPort() { return g_streamingPort.load(); }
void DMSAppSetStreamingPort(int port) { g_streamingPort.store(port); }

VXLFileHandle DMSAppOpenFile(const VXLChar* path, int mode) {
  // There are two failure results: null for a missing path or unknown mode, and VXL_INVALID_HANDLE
  // when the open itself fails. A caller has to test for both, as UsableFile does.
  if (path == nullptr || !KnownOpenMode(mode)) {
    return nullptr;
  }
  VXLFileHandle h = DMSAppFileIOClass::GetInstance()->Open(path, mode);
  return h == nullptr ? VXL_INVALID_HANDLE : h;
}

static bool UsableFile(VXLFileHandle file) { return file != nullptr && file != VXL_INVALID_HANDLE; }

int DMSAppReadFile(VXLFileHandle file, void* buffer, int count, int* read) {
  // A count of 0 is passed through here, while DMSAppWriteFile refuses it. A refused call leaves
  // *read untouched.
  if (!UsableFile(file) || buffer == nullptr || count < 0) {
    return 0;
  }
  return DMSAppFileIOClass::GetInstance()->Read(file, buffer, count, read);
}

int DMSAppWriteFile(VXLFileHandle file, const void* bytes, int count) {
  if (!UsableFile(file) || bytes == nullptr || count <= 0) {
    return 0;
  }
  return DMSAppFileIOClass::GetInstance()->Write(file, bytes, count);
}

int DMSAppSeekFile(VXLFileHandle file, int method, int64_t offset) {
  if (!UsableFile(file) || method < DMSAPP_SEEK_BEGIN || method > DMSAPP_SEEK_END) {
    return 0;
  }
  return DMSAppFileIOClass::GetInstance()->Seek(file, method, offset) ? 1 : 0;
}

int64_t DMSAppGetFileSize(VXLFileHandle file) {
  if (!UsableFile(file)) {
    return 0;
  }
  int64_t size = DMSAppFileIOClass::GetInstance()->GetFileSize(file);
  // A failed size query looks like an empty file to the caller.
  return size < 0 ? 0 : size;
}

void DMSAppCloseFile(VXLFileHandle file) {
  if (UsableFile(file)) {
    DMSAppFileIOClass::GetInstance()->Close(file);
  }
}

int DMSAppDeleteFile(const VXLChar* path) {
  if (path == nullptr) {
    return 0;
  }
  return DMSAppFileIOClass::GetInstance()->Delete(path);
}

int DMSAppCreateTimer(VXLString* name) {
  DMSAppTimer* timer = g_timer.load();
  // -1 marks failure because the result is an ID; the start function reports failure as 0.
  return timer == nullptr ? -1 : timer->CreateTimer(name);
}

int DMSAppStartTimer(int id, int milliseconds, VXLTimerCallback callback, void* value) {
  DMSAppTimer* timer = g_timer.load();
  if (timer == nullptr || callback == nullptr) {
    return 0;
  }
  return timer->StartTimer(id, milliseconds, callback, value) ? 1 : 0;
}

void DMSAppCancelTimer(int id) {
  DMSAppTimer* timer = g_timer.load();
  if (timer != nullptr) {
    timer->CancelTimer(id);
  }
}

VXLString* DMSAppGetInterfaceAddress(const VXLChar* peerAddress) {
  if (peerAddress == nullptr) {
    return nullptr;
  }
  VXLChar* address = VXLUtilGetInterfaceIPAddress(peerAddress);
  if (address == nullptr) {
    return nullptr;
  }
  // The platform's buffer is copied and then released with its own VXLMemFree; the caller deletes
  // the returned VXLString.
  auto* result = new VXLString(address);
  VXLMemFree(address);
  return result;
}

VXLString* DMSAppGetStateVariable(const VXLChar* serviceId, const VXLChar* variable) {
  if (serviceId == nullptr || variable == nullptr) {
    return nullptr;
  }
  VXLChar* value = nullptr;
  // The call may fail and still have set value, so the buffer is freed on this path too.
  if (DMSAppGetStateVariableValue(DMSAppGetProfileInstance(), serviceId, variable, &value) != 0 || value == nullptr) {
    if (value != nullptr) {
      VXLMemFree(value);
    }
    return nullptr;
  }
  auto* result = new VXLString(value);
  VXLMemFree(value);
  return result;
}

XMLReader* DMSAppXMLCreateReader(const VXLString* text) {
  if (text == nullptr || text->GetBuffer() == nullptr) {
    return nullptr;
  }
  return VXLXmlParserGetDomMA(text);
}

XMLNodeInfo* DMSAppXMLFirstNode(XMLReader* reader) {
  return reader == nullptr ? nullptr : VXLXmlParserGetFirstNode(reader);
}

XMLNodeInfo* DMSAppXMLNextChild(XMLReader* reader) {
  return reader == nullptr ? nullptr : VXLXmlParserGetChildNode(reader);
}

XMLNodeInfo* DMSAppXMLNextSibling(XMLReader* reader) {
  return reader == nullptr ? nullptr : XMLReaderGetNextSibling(reader);
}

VXLString* DMSAppXMLGetAttribute(XMLNodeInfo* node, const VXLChar* name) {
  if (node == nullptr || name == nullptr || node->attributes == nullptr) {
    return nullptr;
  }
  // The array is flat: name, value, name, value, ended by null, hence the step of 2. The result is
  // the node's own string, not a copy, so the caller must not delete it and should finish with it
  // before freeing the node.
  for (VXLString** a = node->attributes; a[0] != nullptr && a[1] != nullptr; a += 2) {
    if (a[0]->FindNoCase(name) >= 0) {
      return a[1];
    }
  }
  return nullptr;
}

void DMSAppXMLFreeNode(XMLNodeInfo* node) {
  if (node != nullptr) {
    XMLReaderFreeNodeInfo(node);
  }
}

void DMSAppXMLFreeReader(XMLReader* reader) {
  if (reader != nullptr) {
    XMLReaderDestroy(reader);
  }
}

int DMSAppLogW(const VXLChar* /*format*/, ...) { return 0; }

// The platform's debugger channel: standard error when VXL_DEBUG_STDERR asks for information
// messages, otherwise nothing (a Search used to print a line on every call).
int DMSAppDebugOutput(const VXLChar* format, ...) {
  if (format == nullptr) {
    return 0;
  }
  va_list args;
  va_start(args, format);
  // Takes the started va_list, which must be ended here before returning.
  VXLDebugPrintV(VXL_DEBUG_INFO, format, args);
  va_end(args);
  return 0;
}
