// Exceptions of the transcoder: where a failure was raised, which expression failed, an optional
// description and, for failed system or media calls, the code with its text.
//
// Thrown by value, caught by reference: as CExceptInfo where the handler wants the wide text,
// as std::exception otherwise. The throw site passes the bare source-file name, the line, the
// full function name and the failed expression (QVT_EXCEPT below writes the line for it).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace qvt {

class CExceptInfo : public std::exception {
 public:
  // `function` and `expression` may be null; `file` never is.
  CExceptInfo(const char16_t* file, int32_t line, const char16_t* function, const char16_t* expression);
  CExceptInfo(const CExceptInfo& other);
  CExceptInfo& operator=(const CExceptInfo& other);
  ~CExceptInfo() override;

  // Appends to the description and returns the exception, so that a throw site can write the
  // construction and the description in one expression.
  CExceptInfo& AppendDescription(const std::u16string& text);

  // Location, error detail, and the description.
  std::u16string GetFullText() const;
  const std::u16string& GetDescription() const { return m_description; }

  // The full text as UTF-8; built once per object and valid while the object lives.
  const char* what() const noexcept override;

 protected:
  std::u16string m_location;
  std::u16string m_detail;  // empty for the base class
  std::u16string m_description;

 private:
  mutable std::string m_narrow;
  mutable bool m_has_narrow = false;
};

// A failed system call: the detail shows the code in hexadecimal and decimal and its text.
class CWin32ExceptInfo : public CExceptInfo {
 public:
  CWin32ExceptInfo(const char16_t* file, int32_t line, const char16_t* function, const char16_t* expression,
                   uint32_t code);
  uint32_t GetCode() const { return m_code; }

 private:
  uint32_t m_code;
};

// A failed media-framework call: the detail shows the HRESULT's bit pattern and its text.
class CDshowExceptInfo : public CExceptInfo {
 public:
  CDshowExceptInfo(const char16_t* file, int32_t line, const char16_t* function, const char16_t* expression,
                   int32_t hr);
  int32_t GetHresult() const { return m_hr; }

 private:
  int32_t m_hr;
};

// The system's text for a Win32 error code or HRESULT, without its line end, or empty.
std::u16string GetWin32ErrorMessage(uint32_t code);
// The media framework's text for an HRESULT, or empty.
std::u16string GetDshowErrorMessage(int32_t hr);
// Removes one trailing "\n" and then one trailing "\r", as system message texts end in "\r\n".
std::u16string TrimSystemMessageEnd(std::u16string text);

}  // namespace qvt

// Builds the exception for a throw site: QVT_EXCEPT(u"VideoProfile", u"qvt::CVideoProfile::CVideoProfile", u"id_attr").
#define QVT_EXCEPT(file, function, expression) ::qvt::CExceptInfo((file), __LINE__, (function), (expression))
