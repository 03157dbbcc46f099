#pragma once
// The utility layer of the client library: debug prints, the log file configured by a small XML
// file, and the URL, quote and time-text conversions. Text is UTF-16 (`char16_t`); a result that
// the original interface gives as null is an empty optional here. Formats are narrow printf
// formats (UTF-8), since every line ends up as UTF-8 text anyway.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vxlipc {

// New copies (new[], terminated); null for null.
char16_t* VeskDuplicateWideText(const char16_t* text);
char* VeskDuplicateText(const char* text);

// Debug output goes to standard error. VeskDebugPrint prints only level 2.
int VeskDebugPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int VeskDebugPrintString(const char* format, ...) __attribute__((format(printf, 1, 2)));
int VeskDebugPrintA(const char* format, ...) __attribute__((format(printf, 1, 2)));
void VeskSetDebugLevel(int level);

// Log modes: a call of type t is written only when every bit of t is in the mask.
constexpr int kLogInfo = 8;
constexpr int kLogError = 4;
constexpr int kLogPacket = 2;

// The folder of "Config.xml" and "VeskLog.log": the data folder unless set (tests).
void VeskSetLogFolder(const std::string& folder);
std::string VeskLogFolder();
// The mask from "Config.xml": 0 unless LOGGING is "ON"; then 8, 4 and 2 for LOGMODEINFO,
// LOGMODEERROR and LOGMODEPACKET being "ON" (exact letters).
int ReadLogModes();
// 1 when "Config.xml" was written later than at the previous check.
int ConfigFileChanged();
// One line "number \t time \t [INFO|ERROR|PACKET] \t [module] \t message" appended to
// "VeskLog.log", serialised across processes by "get_file_mutex".
void WriteLog(int type, unsigned number, int moduleId, const char* format, ...) __attribute__((format(printf, 4, 5)));
// Module name of a log module id; empty for 15 and ids outside 0..22.
const char* VeskLogModuleName(int moduleId);

// URL escapes (see the source for the character classes).
std::u16string VeskUrlEscape(std::u16string_view text);
std::u16string VeskUrlEscapeAscii(std::u16string_view text);
std::u16string VeskUrlUnescape(std::u16string_view text);
void VeskUrlUnescapeInPlace(std::u16string& text);
std::string VeskUrlEscapeSpaces(std::string_view text);

// The five characters ' " & , % as four-character tokens and back; empty optional when the result
// is too long (1021 and 2045 characters).
std::optional<std::u16string> VeskQuoteEscape(std::u16string_view text);
std::optional<std::u16string> VeskQuoteUnescape(std::u16string_view text);

// "h:mm:ss" or "h:mm:ss.mmm"; and "h:m:s:ms" back to milliseconds.
std::u16string VeskMillisToText(int millis);
int VeskTextToMillis(const char16_t* text);

// The ANSI code page is UTF-8 here. Null (empty optional) for text of spaces only / empty text.
std::optional<std::u16string> VeskAnsiToString(const char* text);
std::optional<std::string> VeskStringToAnsi(const char16_t* text);

struct VeskFileDate {
  int year, month, day, hour, minute, second, dayOfWeek, millisecond;
};
// Last access time (UTC) of a file; empty when it cannot be read.
std::optional<VeskFileDate> VeskGetFileAccessTime(const std::string& path);

}  // namespace vxlipc
