// Reading a service description (SCPD) into the model: actions, arguments, state variables.
#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include <vxl/upnp/UPnPModel.h>
#include <vxl/upnp/XMLReader.h>

#include "DescriptionFiles.h"
#include "ModelText.h"
#include "XMLWalk.h"

using upnp_detail::Has;
using upnp_detail::HasText;

// Fills the service with the actions and state variables of an SCPD text, and supplies that text
// from memory or from a file. One XMLReader is passed down through all parsing: the root's
// children lead to ParseActionList, which calls ParseArgumentList, or to ParseStateVariables. Each
// method returns 0 for success. On the other side, GetServDescXML keeps the text it has read in
// m_scpdText, where later calls and GetServDescXMLSize find it.
int UPnPService::ParseServiceDescFile(const VXLString* text) {
  if (text == nullptr) {
    VXLDebugPrint(2, u"[UPnPService::ParseServiceDescFile] Input argument is NULL\n");
    return 2;
  }
  XMLReader* reader = VXLXmlParserGetDomMA(text);
  if (reader == nullptr) {
    VXLDebugPrint(2, u"[UPnPService::ParseServiceDescFile] VXLXmlParserGetDomMA failed Buffer : %s\n",
                  text->GetBuffer());
    return 1;
  }
  XMLNodeInfo* root = VXLXmlParserGetFirstNode(reader);
  if (root == nullptr) {
    VXLDebugPrint(2, u"[UPnPService::ParseServiceDescFile] No root node\n");
    XMLReaderDestroy(reader);
    return 8;
  }
  // The root is fetched only to prove that there is one. Its node info is freed separately from
  // the reader.
  XMLReaderFreeNodeInfo(root);
  if (XMLReaderGetChildCount(reader) <= 0) {
    VXLDebugPrint(2, u"[UPnPService::ParseServiceDescFile] No child node\n");
    XMLReaderDestroy(reader);
    return 1;
  }
  const int result = upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* info) -> int {
    // A tag without a name is an error, while a named tag that is not known here is skipped with
    // 0.
    if (!HasText(info->name)) {
      VXLDebugPrint(2, u"[UPnPService::ParseServiceDescFile] TagName is NULL\n");
      return 1;
    }
    if (Has(info->name, u"specVersion")) return 0;
    if (Has(info->name, u"actionList")) {
      // The inner code is not passed on: running out of memory gives 3 in ParseActionList but
      // leaves this method as 1. A failed state table comes out as 3.
      if (ParseActionList(reader) == 0) return 0;
      VXLDebugPrint(2, u"[UPnPService::ParseServiceDescFile] __ParseActionList failed\n");
      return 1;
    }
    if (Has(info->name, u"serviceStateTable")) {
      if (ParseStateVariables(reader) == 0) return 0;
      VXLDebugPrint(2, u"[UPnPService::ParseServiceDescFile] __ParseStateVariable failed\n");
      return 3;
    }
    return 0;
  });
  // The reader is destroyed on success and failure alike. Actions and variables added before a
  // failure stay in the service.
  XMLReaderDestroy(reader);
  return result;
}

int UPnPService::ParseActionList(XMLReader* reader) {
  return upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* info) -> int {
    // An action element without children is passed over and does not fail the list.
    if (!Has(info->name, u"action") || XMLReaderGetChildCount(reader) <= 0) return 0;
    auto* action = new (std::nothrow) UPnPAction();
    if (action == nullptr) {
      VXLDebugPrint(2, u"[UPnPService::__ParseActionList] No memory available \n");
      return 3;
    }
    // The action is filled completely before AddAction sees it, so the service does not receive a
    // half-read one.
    const int result = upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
      if (Has(child->name, u"argumentList")) {
        if (ParseArgumentList(reader, action) == 0) return 0;
        VXLDebugPrint(2, u"[UPnPService::__ParseActionList] __ParseArgumentList failed\n");
        return 1;
      }
      if (Has(child->name, u"name")) {
        // A name element without text fails the whole action list, whereas arguments and variables
        // just leave such a value unset.
        if (child->text == nullptr) {
          VXLDebugPrint(2, u"[UPnPService::__ParseActionList] Name tag value is NULL\n");
          return 3;
        }
        action->SetName(child->text);
      }
      return 0;
    });
    if (result != 0) {
      // The action has not been handed over yet, so it must be deleted here.
      delete action;
      return result;
    }
    AddAction(action);
    return 0;
  });
}

int UPnPService::ParseArgumentList(XMLReader* reader, UPnPAction* action) {
  // An empty argument list is valid, since an action may take no arguments, so this returns 0.
  if (XMLReaderGetChildCount(reader) <= 0) {
    VXLDebugPrint(2, u"[UPnPService::__ParseArgumentList] No Child count  \n");
    return 0;
  }
  // Plain text where argument elements belong is an error; ParseActionList turns this 3 into 1.
  if (XMLReaderGetFirstChildType(reader) == VXL_XML_TEXT_NODE) {
    VXLDebugPrint(2, u"[UPnPService::__ParseArgumentList] No child node present  \n");
    return 3;
  }
  return upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* info) -> int {
    if (!Has(info->name, u"argument")) return 0;
    auto* argument = new (std::nothrow) UPnPArgument();
    if (argument == nullptr) {
      VXLDebugPrint(2, u"[UPnPService::__ParseArgumentList] No memory available \n");
      return 3;
    }
    // The result can be ignored because the callback returns 0 on every path.
    upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
      if (Has(child->name, u"name")) {
        if (child->text) argument->SetName(child->text);
      } else if (Has(child->name, u"direction")) {
        // The comparison ignores case, so IN and input give 1. Everything else, including an
        // element without text, gives 0.
        const bool in = child->text != nullptr &&
                        (child->text->CompareNoCase(u"in") == 0 || child->text->CompareNoCase(u"Input") == 0);
        argument->SetDirection(in ? 1 : 0);
      } else if (Has(child->name, u"retval")) {
        // Only the presence of the element counts; its text is not read.
        argument->SetRetVal(new RetValMarker());
      } else if (Has(child->name, u"relatedStateVariable")) {
        if (child->text) argument->SetRelatedStateVariable(child->text);
      }
      return 0;
    });
    action->AddArgument(argument);
    return 0;
  });
}

int UPnPService::ParseStateVariables(XMLReader* reader) {
  return upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* info) -> int {
    if (!Has(info->name, u"stateVariable")) return 0;
    auto* variable = new (std::nothrow) StateVariable();
    if (variable == nullptr) {
      VXLDebugPrint(2, u"[UPnPService::__ParseStateVariable] No memory available\n");
      return 3;
    }
    // Only the first attribute is looked at for sendEvents.
    if (info->attributes != nullptr && Has(info->attributes[0], u"sendEvents")) {
      variable->SetSendEvents(Has(info->attributes[1], u"yes") ? 1 : 0);
    }
    // A variable without child elements has no name or type to offer, so it is dropped and the
    // walk goes on.
    if (XMLReaderGetChildCount(reader) <= 0) {
      delete variable;
      return 0;
    }
    upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
      if (Has(child->name, u"name")) {
        if (child->text) variable->SetName(child->text);
      } else if (Has(child->name, u"dataType")) {
        if (child->text) variable->SetDataType(child->text);
      } else if (Has(child->name, u"defaultValue")) {
        // The default becomes the variable's value as the description is read.
        if (child->text) variable->SetValue(child->text);
      } else if (Has(child->name, u"allowedValueRange")) {
        upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* bound) -> int {
          // A limit without text is left unset and not read as 0.
          if (bound->text == nullptr) return 0;
          if (Has(bound->name, u"minimum")) {
            // Limits are read as whole numbers, into separate fields that are set independently,
            // so a range may give only some of them.
            variable->SetMinimum(bound->text->ToInt());
          } else if (Has(bound->name, u"maximum")) {
            variable->SetMaximum(bound->text->ToInt());
          } else if (Has(bound->name, u"step")) {
            variable->SetStep(bound->text->ToInt());
          }
          return 0;
        });
      } else if (Has(child->name, u"allowedValueList")) {
        upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* value) -> int {
          // Values are added one by one in document order; elements of another name or without
          // text are skipped.
          if (Has(value->name, u"allowedValue") && value->text) variable->AddAllowedValue(value->text);
          return 0;
        });
      }
      return 0;
    });
    AddStateVariable(variable);
    return 0;
  });
}

// ---- the SCPD file ----

std::unique_ptr<VXLString> UPnPService::BuildSCPDPath(bool forSize) const {
  if (m_serviceName == nullptr) return nullptr;
  if (m_serviceVersion == nullptr) return nullptr;
  if (m_descBasePath == nullptr) return nullptr;
  auto path = std::make_unique<VXLString>();
  // If the base path is itself a description file, the SCPD lies beside it: /d/dev.xml with
  // service Switch and version 1 gives /d/Switch1.xml. Otherwise the base is a directory, and
  // /d/dev gives /d/dev/Switch_1.xml.
  if (upnp_detail::IsDescriptionFile(m_descBasePath.get())) {
    const int slash = m_descBasePath->FindCharReverse(u'/');
    // Without a slash there is no directory part to build on.
    if (slash < 0) return nullptr;
    path->AssignN(m_descBasePath.get(), 0, slash);
    path->Append(u"/");
    path->Append(m_serviceName.get());
    if (!forSize) path->Append(m_serviceVersion.get());
  } else {
    path->Assign(m_descBasePath.get());
    path->Append(u"/");
    path->Append(m_serviceName.get());
    path->Append(u"_");
    path->Append(m_serviceVersion.get());
  }
  path->Append(u".xml");
  return path;
}

void UPnPService::SetDescriptionText(const VXLString* text) {
  // The text is copied. Passing null clears it, so the next GetServDescXML goes back to the file.
  m_scpdText = text != nullptr ? std::make_unique<VXLString>(text) : nullptr;
}

std::unique_ptr<VXLString> UPnPService::GetServDescXML() {
  // The caller gets its own copy, so changing it does not alter the stored text.
  if (m_scpdText != nullptr) return std::make_unique<VXLString>(m_scpdText.get());
  if (m_serviceName == nullptr) {
    VXLDebugPrint(2, u"[UPnPService::GetServDescXML] Service Name is NULL \n");
    return nullptr;
  }
  if (m_serviceVersion == nullptr) {
    VXLDebugPrint(2, u"[UPnPService::GetServDescXML] Version is NULL  \n");
    return nullptr;
  }
  // Name and version were checked above, each with its own message, so a null here comes from the
  // base path.
  const std::unique_ptr<VXLString> path = BuildSCPDPath(false);
  if (path == nullptr) {
    VXLDebugPrint(2, u"[UPnPService::GetServDescXML] Absolute description file path is NULL  \n");
    return nullptr;
  }
  VXLDebugPrint(1, u"[UPnPService::GetServDescXML]  VXLOpenFile : %s \n", path->GetBuffer());
  std::unique_ptr<VXLString> text = upnp_detail::ReadUtf8File(path.get());
  // A failed read stores nothing, so the next call tries the file again.
  if (text == nullptr) {
    VXLDebugPrint(2, u"[UPnPService::GetServDescXML]  VXLOpenFile : %s  Failed\n", path->GetBuffer());
    return nullptr;
  }
  // The stored text is a second copy, because the one just read goes to the caller.
  m_scpdText = std::make_unique<VXLString>(text.get());
  return text;
}

int UPnPService::GetServDescXMLSize() const {
  if (m_scpdText != nullptr) return m_scpdText->GetLength();
  const std::unique_ptr<VXLString> path = BuildSCPDPath(true);
  if (path == nullptr) {
    VXLDebugPrint(2, u"[UPnPService::GetServDescXMLSize] Absolute description file path is NULL  \n");
    return 0;
  }
  // Asks only for the file's size; the text is neither loaded nor stored.
  const int64_t size = VXLGetFileSizeByName(path->GetBuffer());
  // A negative size means failure and is returned as 0, which callers cannot tell from an empty
  // file.
  return size < 0 ? 0 : static_cast<int>(size);
}
