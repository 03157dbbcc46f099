// SOAP answers of the ContentDirectory application: the response and fault bodies, and the
// holder that keeps a body as UTF-8 together with the envelope around it.
#pragma once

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

class SOAPAppMessage : public VXLUncopyable {
 public:
  SOAPAppMessage();
  ~SOAPAppMessage() override;
  int SetBody(const VXLString* body);  // 0; 1 no body; 3 no memory
  const char* GetBody() const { return body_; }
  int GetBodyLength() const { return bodyLength_; }
  const char* GetHead() const { return head_; }
  const char* GetTail() const { return tail_; }
  int GetHeadLength() const { return headLength_; }
  int GetTailLength() const { return tailLength_; }

 private:
  char* body_ = nullptr;
  int bodyLength_ = 0;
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
  int GenerateErrorSOAPBody(int errorCode, const VXLString* serviceType, SOAPAppMessage* message);

 private:
  SOAPAppGenerator();
  ~SOAPAppGenerator();
  VXLString* faultTemplate_;
};

// The description of a code for a service type (unversioned), or null.
const VXLChar* SOAPAppErrorDescription(int errorCode, const VXLString* serviceType);
