/*
 * Builds the exception texts of the transcoder. The base constructor fixes the location block, the
 * derived constructors then add a detail block with the code and its reason, and AppendDescription
 * adds free text at the end. GetFullText joins the three in that order as UTF-16, and what()
 * converts the result to UTF-8 on demand and caches it, so code that changes a part has to drop
 * the cache.
 */
#include "velmora/ExceptInfo.h"

#include <cstdio>
#include <map>

#include "Text.h"

namespace qvt {

namespace {

// Widens byte by byte, which is right for 7-bit text only; the callers here pass decimal and
// hexadecimal digits.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string MakeLocation(const char16_t* file, int32_t line, const char16_t* function, const char16_t* expression) {
  std::u16string text;
  // A null expression or function drops its whole line, whereas a null file keeps the "code path"
  // line with nothing after the label.
  if (expression) text += u"throw: " + std::u16string(expression) + u"\n";
  if (function) text += u"caller: " + std::u16string(function) + u"\n";
  text += u"code path: " + std::u16string(file ? file : u"") + u"\n";
  text += u"throw line: " + Ascii(std::to_string(line)) + u"\n";
  return text;
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

}  // namespace

CExceptInfo::CExceptInfo(const char16_t* file, int32_t line, const char16_t* function, const char16_t* expression)
    : m_location(MakeLocation(file, line, function, expression)) {}

// A copy builds its own narrow text, so that no two objects share one buffer.
CExceptInfo::CExceptInfo(const CExceptInfo& other)
    : std::exception(other),
      m_location(other.m_location),
      m_detail(other.m_detail),
      m_description(other.m_description) {}

CExceptInfo& CExceptInfo::operator=(const CExceptInfo& other) {
  if (this != &other) {
    m_location = other.m_location;
    m_detail = other.m_detail;
    m_description = other.m_description;
    // The cached text described the old content, so it goes and the next what() rebuilds it.
    m_narrow.clear();
    m_has_narrow = false;
  }
  return *this;
}

CExceptInfo::~CExceptInfo() = default;

CExceptInfo& CExceptInfo::AppendDescription(const std::u16string& text) {
  m_description += text;
  // Makes the next what() rebuild m_narrow, so a pointer obtained from what() earlier must not be
  // used after that.
  m_has_narrow = false;
  return *this;
}

std::u16string CExceptInfo::GetFullText() const {
  std::u16string text = m_location + m_detail;
  if (!m_detail.empty()) text += u"\n";
  if (!m_description.empty()) text += u"description: " + m_description;
  return text;
}

const char* CExceptInfo::what() const noexcept {
  if (!m_has_narrow) {
    // The conversion allocates, and an exception leaving this noexcept function would end the
    // program.
    try {
      m_narrow = WideToUtf8(GetFullText());
    } catch (...) {
      m_narrow.clear();  // out of memory: an empty text is still a valid one
    }
    // Set after a failure as well, so the empty text stays until AppendDescription or an
    // assignment clears the flag.
    m_has_narrow = true;
  }
  return m_narrow.c_str();
}

CWin32ExceptInfo::CWin32ExceptInfo(const char16_t* file, int32_t line, const char16_t* function,
                                   const char16_t* expression, uint32_t code)
    : CExceptInfo(file, line, function, expression), m_code(code) {
  // Code 5 gives "error code: 0x5(5)" and, on the next line, "error reason: Access is denied."
  m_detail = u"error code: 0x" + Ascii(Hex(code)) + u"(" + Ascii(std::to_string(code)) + u")\n";
  m_detail += u"error reason: " + GetWin32ErrorMessage(code) + u"\n";
}

CDshowExceptInfo::CDshowExceptInfo(const char16_t* file, int32_t line, const char16_t* function,
                                   const char16_t* expression, int32_t hr)
    : CExceptInfo(file, line, function, expression), m_hr(hr) {
  // An hr with the top bit set is negative as int32_t; the cast prints its bit pattern, such as
  // 0x80040217, and matches the unsigned keys of the message table.
  m_detail = u"error code: 0x" + Ascii(Hex(static_cast<uint32_t>(hr))) + u"\n";
  m_detail += u"error reason: " + GetDshowErrorMessage(hr) + u"\n";
}

std::u16string TrimSystemMessageEnd(std::u16string text) {
  // Strips at most one line end, and the newline has to go first because it hides the carriage
  // return before it.
  if (!text.empty() && text.back() == u'\n') text.pop_back();
  if (!text.empty() && text.back() == u'\r') text.pop_back();
  return text;
}

// There is no system message table on this platform: the codes the transcoder meets are listed
// here with the texts the original system gives them (which end in "\r\n", trimmed as there).
std::u16string GetWin32ErrorMessage(uint32_t code) {
  static const std::map<uint32_t, const char16_t*> texts{
      {0x0, u"The operation completed successfully.\r\n"},
      {0x2, u"The system cannot find the file specified.\r\n"},
      {0x3, u"The system cannot find the path specified.\r\n"},
      {0x5, u"Access is denied.\r\n"},
      {0x6, u"The handle is invalid.\r\n"},
      {0x8, u"Not enough memory resources are available to process this command.\r\n"},
      {0x57, u"The parameter is incorrect.\r\n"},
      {0x80004001, u"Not implemented\r\n"},
      {0x80004002, u"No such interface supported\r\n"},
      {0x80004005, u"Unspecified error\r\n"},
      {0x80070005, u"Access is denied.\r\n"},
      {0x8007000E, u"Not enough memory resources are available to complete this operation.\r\n"},
      {0x80070057, u"The parameter is incorrect.\r\n"},
  };
  const auto it = texts.find(code);
  // An unlisted code yields an empty string, which leaves the "error reason" line without a
  // reason.
  return it == texts.end() ? std::u16string() : TrimSystemMessageEnd(it->second);
}

std::u16string GetDshowErrorMessage(int32_t hr) {
  static const std::map<uint32_t, const char16_t*> texts{
      {0x80040217, u"No combination of intermediate filters could be found to make the connection."},
      {0x80040218, u"No combination of filters could be found to render the stream."},
      {0x80040227, u"The operation could not be performed because the filter is in the wrong state."},
      {0x80040241, u"The source filter for this file could not be loaded."},
      {0x80040265, u"Cannot play back the file: the format is not supported."},
  };
  const auto it = texts.find(static_cast<uint32_t>(hr));
  return it == texts.end() ? std::u16string() : std::u16string(it->second);
}

}  // namespace qvt
