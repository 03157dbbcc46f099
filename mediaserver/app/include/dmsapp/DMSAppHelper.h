// The flat DMSApp helper layer of the ContentDirectory application: files, timers, the XML
// reader, interface and state-variable look-ups, and the two process-wide application values.
// Memory and mutex wrappers (DMSAppMemAlloc ... DMSAppCloseMutex) live in vxl/DMSApp.h.
#pragma once

#include <cstdint>

#include <vxl/DMSApp.h>
#include <vxl/VXLString.h>
#include <vxl/VXLTimer.h>
#include <vxl/upnp/XMLReader.h>

// Set-up and tear-down of the singletons behind the wrappers.
void DMSAppHelperInit();
void DMSAppHelperTerminate();

// Application values.
int DMSAppGetProfileInstance();  // -1 until set
void DMSAppSetProfileInstance(int id);
int DMSAppGetStreamingPort();  // 0 until set
void DMSAppSetStreamingPort(int port);

// Files. Modes: 0 read existing; 1 read+write, truncating; 3 write existing; 4 write, created
// when missing; 6 read+write, created when missing. Null for no path or another mode,
// VXL_INVALID_HANDLE when the system refuses.
VXLFileHandle DMSAppOpenFile(const VXLChar* path, int mode);
// Zero-fills count+1 bytes of buffer first: the buffer must be one byte longer than count.
int DMSAppReadFile(VXLFileHandle file, void* buffer, int count, int* read);
int DMSAppWriteFile(VXLFileHandle file, const void* bytes, int count);
enum { DMSAPP_SEEK_BEGIN = 0, DMSAPP_SEEK_CURRENT = 1, DMSAPP_SEEK_END = 2 };
int DMSAppSeekFile(VXLFileHandle file, int method, int64_t offset);  // 1 done, 0 not
int64_t DMSAppGetFileSize(VXLFileHandle file);                       // 0 on failure
void DMSAppCloseFile(VXLFileHandle file);
int DMSAppDeleteFile(const VXLChar* path);

// One-shot timers on the ContentDirectory timer service; callbacks run on its dispatch thread.
int DMSAppCreateTimer(VXLString* name);  // new id, -1 on failure
int DMSAppStartTimer(int id, int milliseconds, VXLTimerCallback callback, void* value);
void DMSAppCancelTimer(int id);

// New string with the local address that serves the peer; null when none.
VXLString* DMSAppGetInterfaceAddress(const VXLChar* peerAddress);
// New string with the current value of a state variable of the application's device.
VXLString* DMSAppGetStateVariable(const VXLChar* serviceId, const VXLChar* variable);

// XML reader over a private copy of the text; the node records are the reader's XMLNodeInfo.
XMLReader* DMSAppXMLCreateReader(const VXLString* text);
XMLNodeInfo* DMSAppXMLFirstNode(XMLReader* reader);
XMLNodeInfo* DMSAppXMLNextChild(XMLReader* reader);
XMLNodeInfo* DMSAppXMLNextSibling(XMLReader* reader);
// Value (owned by the record) of the first attribute whose name contains `name`, ignoring case.
VXLString* DMSAppXMLGetAttribute(XMLNodeInfo* node, const VXLChar* name);
void DMSAppXMLFreeNode(XMLNodeInfo* node);
void DMSAppXMLFreeReader(XMLReader* reader);

int DMSAppLogW(const VXLChar* format, ...);         // prints nothing; 0
int DMSAppDebugOutput(const VXLChar* format, ...);  // formats and writes to the debug output; 0
