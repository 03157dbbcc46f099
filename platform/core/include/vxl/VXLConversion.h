// Text conversions (UTF-16, UTF-8; the "ANSI code page" is UTF-8 here), number parsing,
// URL decoding, DLNA XML value escaping and the levelled debug print.
// New blocks come from VXLMemAllocMA (free with VXLMemFree); new strings from new.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "vxl/VXLTypes.h"

class VXLString;

// ---- conversions ----
char* VXLWideToUtf8(const VXLChar* text);      // null for null / no memory
VXLChar* VXLUtf8ToWide(const char* text);      // null for null / no memory
char* VXLStringToUtf8(const VXLString* s);     // null for null or empty
char* VXLStringToAnsi(const VXLString* s);     // null for null or empty
VXLString* VXLUtf8ToString(const char* text);  // null for null / no memory
VXLString* VXLAnsiToString(const char* text);  // null for null, empty, or spaces only
int VXLStrLenA(const char* text);              // 0 for null
VXLChar* DupWideString(const VXLChar* text);   // new[]; free with delete[]

// ---- numbers ----
int VXLHexDigitValue(VXLChar c);        // -1 for a non-digit
int VXLHexDigitValueOrZero(VXLChar c);  // 0 for a non-digit
uint64_t VXLParseHexN(const VXLChar* text, int count);
uint64_t VXLParseHex(const VXLChar* text, int count);
uint64_t VXLParseHex8(const VXLChar* text);
int64_t VXLStringToInt64(const VXLString* s);  // one '+', then one '-'; no blanks; wraps

// ---- URL decoding ----
// '%hh' becomes one UTF-16 unit of that byte value (a non-hex digit counts as 0), '+' a space;
// the buffer is then fitted to the decoded length.
void VXLUrlDecodeInPlace(VXLString* s);

// ---- XML values ----
class VXLConversion {
 public:
  static VXLString* DlnaEscapeXmlValue(const VXLString* s);
  static VXLString* DlnaUnescapeXmlValue(const VXLString* s);
  static VXLString* EscapeXml(const VXLString* s) { return DlnaEscapeXmlValue(s); }
  static VXLString* UnescapeXml(const VXLString* s) { return DlnaUnescapeXmlValue(s); }
  // ContentDirectory side (see DMSApp.h for the other routines of that side).
  static VXLString* DlnaEscapeXmlValueCds(const VXLString* s);
  static VXLString* DlnaUnescapeXmlValueCds(VXLString* s);  // unescapes s's own buffer too
};

// ---- debug print ----
// Level bits: 1 Info, 2 Error, 4 Debug, 8 whole message dumps. The print functions return 0
// and write nothing, unless VXL_DEBUG_STDERR is set in the environment (a level mask), when
// matching messages go to standard error as UTF-8.
enum { VXL_DEBUG_INFO = 1, VXL_DEBUG_ERROR = 2, VXL_DEBUG_DEBUG = 4, VXL_DEBUG_DUMP = 8 };
void VXLSetDebugLevel(int level);
int VXLGetDebugLevel();
int VXLDebugPrint(int level, const VXLChar* format, ...);
int VXLDebugPrintString(const VXLChar* format, ...);
int VXLDebugPrintV(int level, const VXLChar* format, va_list args);
int VXLDebugPrintA(const char* format, ...);
