// SOAP answers of the ContentDirectory application: the response and fault bodies, and the
// holder that keeps a body as UTF-8 together with the envelope around it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>
#include <vxl/VXLTypes.h>

// One name/value argument of an action, owned texts.
class CDSArgument : public VXLUncopyable {
 public:
  CDSArgument(const VXLChar* name, const VXLChar* value);
  ~CDSArgument() override;
  VXLString* name;
  VXLString* value;
};
// Deletes every CDSArgument of the list and the list; null is ignored.
void FreeCDSArgumentList(VXLLinkedList* list);

// One output argument of a response body: its name and its value as UTF-8, already in the form
// the body carries (a Result comes escaped from the presenter).
struct SOAPAppOutput {
  const char* name;
  std::string_view value;
  // Further parts of the value, written after it (a list's Result kept in the presenter's text).
  std::string_view more[2] = {};
};

class SOAPAppMessage : public VXLUncopyable {
 public:
  SOAPAppMessage();
  ~SOAPAppMessage() override;
  int SetBody(const VXLString* body);  // 0; 1 no body; 3 no memory
  int SetBodyUtf8(std::string body);   // 0; takes the text over
  const char* GetBody() const { return hasBody_ ? body_.c_str() : nullptr; }
  std::string TakeBody() { return std::move(body_); }  // the text leaves the message
  int GetBodyLength() const { return static_cast<int>(body_.size()); }
  const char* GetHead() const { return head_; }
  const char* GetTail() const { return tail_; }
  int GetHeadLength() const { return headLength_; }
  int GetTailLength() const { return tailLength_; }

 private:
  std::string body_;
  bool hasBody_ = false;
  char* head_ = nullptr;
  char* tail_ = nullptr;
  int headLength_ = 0;
  int tailLength_ = 0;
};

class SOAPAppGenerator {
 public:
  static SOAPAppGenerator* GetInstance();
  static void DestroyInstance();
  SOAPAppGenerator(const SOAPAppGenerator&) = delete;
  SOAPAppGenerator& operator=(const SOAPAppGenerator&) = delete;

  // 0 written, 1 failed (nothing written).
  int GenerateSOAPBody(const VXLString* serviceType, const VXLString* actionName, VXLLinkedList* outputs,
                       SOAPAppMessage* message);
  // The same from UTF-8 outputs: the body is written once, in one buffer of its final size.
  int GenerateSOAPBody(const VXLString* serviceType, const VXLString* actionName, const SOAPAppOutput* outputs,
                       size_t count, SOAPAppMessage* message);
  int GenerateErrorSOAPBody(int errorCode, const VXLString* serviceType, SOAPAppMessage* message);

 private:
  SOAPAppGenerator();
  ~SOAPAppGenerator();
  VXLString* faultTemplate_;
};

// The description of a code for a service type (unversioned), or null.
const VXLChar* SOAPAppErrorDescription(int errorCode, const VXLString* serviceType);
