// Every ContentDirectory action other than the lists: capability and state queries, object
// updates, the feature lists and the vendor actions.
#include <cstdint>
#include <memory>

#include <vxl/DMSApp.h>
#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>

#include "CDSActionUtil.h"
#include "DMSStrings.h"
#include "PresenterWrapper.h"

using namespace dmsapp;

namespace {

// A list with one output argument.
VXLLinkedList* OneOutput(const VXLChar* name, const VXLChar* value) {
  // The caller owns the list and releases it with FreeCDSArgumentList, which also deletes the
  // argument appended here.
  auto* out = new VXLLinkedList();
  out->Append(new CDSArgument(name, value));
  return out;
}

// The string must exist, since it is dereferenced without a test. The result points into the
// string and is valid only as long as that string is unchanged.
const VXLChar* Name(const VXLString* s) { return s->GetBuffer(); }

// A query takes no input arguments: any is answered with 402, and true says it was.
bool RefusedArguments(OrbeluneAppCDS* app, DMSAppActionInfo* info) {
  if (ArgumentCount(info) == 0) return false;
  app->NotifyCommandResponse(kInvalidArgs, info, nullptr);
  return true;
}

}  // namespace

void OrbeluneAppCDS::AnswerText(DMSAppActionInfo* info, VXLString* text, const VXLChar* name, bool escape) {
  // Takes over text on every path, so handlers pass a fresh string and never delete it. A null
  // text, which is how a presenter query reports that it has nothing, ends as fault 501 here, so
  // the callers need no test of their own.
  std::unique_ptr<VXLString> owned(text);
  if (!owned || owned->GetBuffer() == nullptr) {
    NotifyCommandResponse(kActionFailed, info, nullptr);
    return;
  }
  // Texts that can hold markup are escaped before they go into the SOAP body. Callers with plain
  // digits pass false, and the original string is then used directly without a second copy.
  std::unique_ptr<VXLString> escaped(escape ? VXLConversion::DlnaEscapeXmlValueCds(owned.get()) : nullptr);
  const VXLString* value = escape ? escaped.get() : owned.get();
  // If escaping yields no buffer, the action still succeeds with an empty value; only a missing
  // source text is a fault.
  VXLLinkedList* out = OneOutput(name, value != nullptr && value->GetBuffer() != nullptr ? value->GetBuffer() : u"");
  NotifyCommandResponse(kOk, info, out);
  // The response call does not take over the list, so it is freed here, after the answer has been
  // made from it.
  FreeCDSArgumentList(out);
}

// ---- queries without input arguments ----

void OrbeluneAppCDS::OnGetServiceResetToken(DMSAppActionInfo* info) {
  if (RefusedArguments(this, info)) return;
  auto* text = new VXLString();
  // The token is unsigned 64-bit, so it has its own conversion instead of the %d format that
  // serves the int update ID below.
  text->SetFromUInt64(PresenterWrapper::GetInstance()->GetServiceResetToken());
  AnswerText(info, text, Name(strings_->ResetToken), false);
}

void OrbeluneAppCDS::OnGetSystemUpdateID(DMSAppActionInfo* info) {
  if (RefusedArguments(this, info)) return;
  int id = PresenterWrapper::GetInstance()->GetSystemUpdateID();
  // A negative ID is the presenter's failure sign and must not reach the control point as a
  // number; 0 is a valid ID.
  if (id < 0) {
    NotifyCommandResponse(kActionFailed, info, nullptr);
    return;
  }
  auto* text = new VXLString();
  text->Format(u"%d", id);
  AnswerText(info, text, Name(strings_->Id), false);
}

// Each use defines one complete handler: refuse input arguments, ask the presenter for a text, and
// answer it escaped under the given output name. AnswerText owns the returned string and turns
// null into a fault, so Call must return a newly allocated VXLString.
#define VXL_TEXT_QUERY(Handler, Call, Output)                                \
  void OrbeluneAppCDS::Handler(DMSAppActionInfo* info) {                     \
    if (RefusedArguments(this, info)) return;                                \
    AnswerText(info, PresenterWrapper::GetInstance()->Call(), Output, true); \
  }
VXL_TEXT_QUERY(OnX_GetSemanticQueryCapabilities, GetSemanticQueryCapabilities, u"SemanticQueryCapabilities")
VXL_TEXT_QUERY(OnX_GetGroupingCapabilities, GetGroupingCapabilities, u"GroupingCapabilities")
VXL_TEXT_QUERY(OnX_GetTakeOutGroupNames, GetTakeOutGroupNames, u"GroupNames")
VXL_TEXT_QUERY(OnX_GetFeatureList, GetFeatureList, u"FeatureList")
#undef VXL_TEXT_QUERY

// The feature list and the XML URL name links under the caller's URL base.
#define VXL_URL_TEXT_QUERY(Handler, Call, Output)                                \
  void OrbeluneAppCDS::Handler(DMSAppActionInfo* info) {                         \
    if (RefusedArguments(this, info)) return;                                    \
    VXLString* base = nullptr;                                                   \
    int rc = BuildURLBase(info, &base);                                          \
    if (rc != kOk) {                                                             \
      NotifyCommandResponse(rc, info, nullptr);                                  \
      return;                                                                    \
    }                                                                            \
    std::unique_ptr<VXLString> owned(base);                                      \
    AnswerText(info, PresenterWrapper::GetInstance()->Call(base), Output, true); \
  }
VXL_URL_TEXT_QUERY(OnGetFeatureList, GetClientFeatureList, u"FeatureList")
VXL_URL_TEXT_QUERY(OnX_GetLocusXmlUrl, GetLocusXmlUrl, u"X_XmlUrl")
#undef VXL_URL_TEXT_QUERY

// ---- object and play-state updates ----

namespace {

// Answers an update: 0 with an empty list, any other code as a fault.
void AnswerUpdate(OrbeluneAppCDS* app, DMSAppActionInfo* info, int rc) {
  if (rc != kOk) {
    app->NotifyCommandResponse(rc, info, nullptr);
    return;
  }
  // Lives on the stack because the response call only reads it. The list has to be passed even
  // though it is empty: null is what the fault answers use.
  VXLLinkedList empty;
  app->NotifyCommandResponse(kOk, info, &empty);
}

}  // namespace

void OrbeluneAppCDS::OnX_SetXALPreference(DMSAppActionInfo* info) {
  if (ArgumentCount(info) < 1) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  std::unique_ptr<VXLString> id;
  int preference = 0;
  // Starts true so that a missing or empty Preference keeps the default 0 and is accepted.
  bool inRange = true;
  // The callback takes the value as a pointer to const, so unlike the list actions it cannot move
  // the text out of the request; it copies what it needs.
  bool ok = WalkArguments(info, {Name(strings_->ObjectID), Name(strings_->Preference)}, [&](int i, const VXLString* v) {
    if (i == 0) {
      id.reset(new VXLString(v));
    } else if (!IsEmpty(v)) {
      preference = ReadInt(v);
      // Both ends are allowed: 100 passes and 101 gives 402. Text without digits reads as 0 and
      // passes too. If the argument is repeated, value and flag are both overwritten, so the last
      // non-empty one decides.
      inRange = preference >= 0 && preference <= 100;
    }
    return true;
  });
  if (!ok || !inRange) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  AnswerUpdate(this, info, PresenterWrapper::GetInstance()->SetPreference(id.get(), preference));
}

void OrbeluneAppCDS::OnX_SetBookmark(DMSAppActionInfo* info) {
  if (ArgumentCount(info) < 4) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  int numbers[3] = {0, 0, 0};  // CategoryType, RID, PosSecond
  std::unique_ptr<VXLString> id;
  // ObjectID is deliberately the last name: indexes 0 to 2 then address numbers directly. Moving
  // it, or adding a name after it, would make numbers[i] hit the wrong slot or run past the array.
  bool ok = WalkArguments(
      info, {Name(strings_->CategoryType), Name(strings_->RID), Name(strings_->PosSecond), Name(strings_->ObjectID)},
      [&](int i, const VXLString* v) {
        if (i == 3) {
          id.reset(new VXLString(v));
        } else if (!IsEmpty(v)) {
          // A number that is absent or empty keeps its initial 0, and the presenter receives that
          // 0.
          numbers[i] = ReadInt(v);
        }
        return true;
      });
  if (!ok) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  // The presenter's parameter order differs from the name order above: the object ID sits between
  // RID and PosSecond.
  AnswerUpdate(this, info, PresenterWrapper::GetInstance()->SetBookmark(numbers[0], numbers[1], id.get(), numbers[2]));
}

void OrbeluneAppCDS::OnX_SetPlayed(DMSAppActionInfo* info) {
  if (ArgumentCount(info) < 1) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  std::unique_ptr<VXLString> id;
  // With a single accepted name the index is always 0, so the callback ignores it. Any other named
  // argument makes the walk fail and gives 402.
  if (!WalkArguments(info, {Name(strings_->ObjectID)}, [&](int, const VXLString* v) {
        id.reset(new VXLString(v));
        return true;
      })) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  AnswerUpdate(this, info, PresenterWrapper::GetInstance()->SetPlayed(id.get()));
}

void OrbeluneAppCDS::OnUpdateObject(DMSAppActionInfo* info) {
  if (ArgumentCount(info) < 3) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  std::unique_ptr<VXLString> texts[3];
  bool ok =
      WalkArguments(info, {Name(strings_->ObjectID), Name(strings_->CurrentTagValue), Name(strings_->NewTagValue)},
                    [&](int i, const VXLString* v) {
                      // Only a null value leaves the slot null. An empty text is kept as an empty
                      // string, unlike in the handlers that test IsEmpty, so the presenter can
                      // tell an empty tag value from one that was not given.
                      if (v != nullptr) {
                        texts[i].reset(new VXLString(v));
                      }
                      return true;
                    });
  if (!ok) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  AnswerUpdate(this, info,
               PresenterWrapper::GetInstance()->UpdateObject(texts[0].get(), texts[1].get(), texts[2].get()));
}

void OrbeluneAppCDS::OnDestroyObject(DMSAppActionInfo* info) {
  if (ArgumentCount(info) < 1) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  std::unique_ptr<VXLString> id;
  if (!WalkArguments(info, {Name(strings_->ObjectID)}, [&](int, const VXLString* v) {
        // An empty ObjectID is treated like a missing one: id stays null and the presenter decides
        // which code to answer.
        if (!IsEmpty(v)) {
          id.reset(new VXLString(v));
        }
        return true;
      })) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  AnswerUpdate(this, info, PresenterWrapper::GetInstance()->DestroyObject(id.get()));
}

// ---- index look-ups ----

namespace {

// The two index conversions: CategoryType and one more number in, the presenter's list out.
void AnswerIndexConversion(OrbeluneAppCDS* app, DMSAppActionInfo* info, const VXLString* categoryType,
                           const VXLString* second, int (PresenterWrapper::*convert)(int, int, VXLLinkedList**)) {
  int numbers[2] = {0, 0};
  // The count is tested first, so a request with too few arguments is refused without being
  // walked. The names are given in the order of numbers: index 0 is CategoryType, index 1 the RID
  // or the Index.
  if (ArgumentCount(info) < 2 ||
      !WalkArguments(info, {Name(categoryType), Name(second)}, [&](int i, const VXLString* v) {
        if (!IsEmpty(v)) {
          numbers[i] = ReadInt(v);
        }
        return true;
      })) {
    app->NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  VXLLinkedList* out = nullptr;
  // The member pointer is the only difference between the two look-ups, apart from the second
  // name; both conversions must therefore keep the same signature.
  int rc = (PresenterWrapper::GetInstance()->*convert)(numbers[0], numbers[1], &out);
  // The list is sent only with code 0. It is freed below in either case, which also covers a list
  // that a failing conversion left behind; null is ignored there.
  app->NotifyCommandResponse(rc, info, rc == kOk ? out : nullptr);
  FreeCDSArgumentList(out);
}

}  // namespace

void OrbeluneAppCDS::OnX_GetIndexFromRID(DMSAppActionInfo* info) {
  AnswerIndexConversion(this, info, strings_->CategoryType, strings_->RID, &PresenterWrapper::GetIndexFromRID);
}

void OrbeluneAppCDS::OnX_GetObjectIDfromIndex(DMSAppActionInfo* info) {
  AnswerIndexConversion(this, info, strings_->CategoryType, strings_->Index, &PresenterWrapper::GetObjectIDFromIndex);
}

// ---- backup, download and wake-up notices ----

void OrbeluneAppCDS::TransferNotice(DMSAppActionInfo* info, bool backup, bool start) {
  if (ArgumentCount(info) < 1) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  int number = 0;
  std::unique_ptr<VXLString> elements;
  // A start notice carries the number of contents and optionally the elements; a done notice
  // carries one number under another name. Both store it in number, and a name that belongs to the
  // other kind is refused.
  bool ok = start ? WalkArguments(info, {Name(strings_->NumOfContents), u"Elements"},
                                  [&](int i, const VXLString* v) {
                                    if (!IsEmpty(v)) {
                                      if (i == 0) {
                                        number = ReadInt(v);
                                      } else {
                                        elements.reset(new VXLString(v));
                                      }
                                    }
                                    return true;
                                  })
                  : WalkArguments(info, {Name(strings_->off)}, [&](int, const VXLString* v) {
                      if (!IsEmpty(v)) {
                        number = ReadInt(v);
                      }
                      return true;
                    });
  if (!ok) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  VXLString* rawAddress = nullptr;
  int deviceType = 0;
  // Looked up only after the arguments have passed, so a malformed request gets 402 whatever the
  // address look-up would say.
  int rc = GetControlPointAddress(info, &rawAddress, &deviceType);
  if (rc != kOk) {
    NotifyCommandResponse(rc, info, nullptr);
    return;
  }
  std::unique_ptr<VXLString> address(rawAddress);
  // The presenter's notice calls take a narrow string. The conversion allocates its result with
  // the platform allocator, hence VXLMemFree as the deleter; the buffer lives until the handler
  // returns.
  std::unique_ptr<char, void (*)(void*)> narrow(VXLStringToAnsi(address.get()), VXLMemFree);
  PresenterWrapper* presenter = PresenterWrapper::GetInstance();
  if (start) {
    // elements is null when the argument was absent or empty. backup chooses between the backup
    // and the download notice, start between the two pairs, so the four handlers below differ only
    // in these flags.
    rc = backup ? presenter->NotifyBackupStart(narrow.get(), deviceType, number, elements.get())
                : presenter->NotifyDownloadStart(narrow.get(), deviceType, number, elements.get());
  } else {
    rc = backup ? presenter->NotifyBackupDone(narrow.get(), deviceType, number)
                : presenter->NotifyDownloadDone(narrow.get(), deviceType, number);
  }
  AnswerUpdate(this, info, rc);
}

void OrbeluneAppCDS::OnX_BACKUP_START(DMSAppActionInfo* info) { TransferNotice(info, true, true); }
void OrbeluneAppCDS::OnX_BACKUP_DONE(DMSAppActionInfo* info) { TransferNotice(info, true, false); }
void OrbeluneAppCDS::OnX_DOWNLOAD_START(DMSAppActionInfo* info) { TransferNotice(info, false, true); }
void OrbeluneAppCDS::OnX_DOWNLOAD_DONE(DMSAppActionInfo* info) { TransferNotice(info, false, false); }

void OrbeluneAppCDS::OnX_WAKEUP_START(DMSAppActionInfo* info) {
  if (ArgumentCount(info) < 1) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  std::unique_ptr<VXLString> times[2];
  if (!WalkArguments(info, {Name(strings_->systemTime), Name(strings_->wakeupTime)}, [&](int i, const VXLString* v) {
        if (!IsEmpty(v)) {
          times[i].reset(new VXLString(v));
        }
        return true;
      })) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  VXLString* rawAddress = nullptr;
  int deviceType = 0;
  int rc = GetControlPointAddress(info, &rawAddress, &deviceType);
  // Only the result code counts here, as the address is not used. Deleting it before the test
  // releases it on both paths, and deleting null does nothing.
  delete rawAddress;
  if (rc != kOk) {
    NotifyCommandResponse(rc, info, nullptr);
    return;
  }
  if (!times[0] || !times[1]) {
    // Nothing to publish: answered as a failure, with no output list.
    NotifyCommandResponse(kOk, info, nullptr);
    return;
  }
  AnswerUpdate(this, info, PresenterWrapper::GetInstance()->NotifyWakeupStart(times[0].get(), times[1].get()));
}

// ---- grouping values ----

void OrbeluneAppCDS::OnX_GetGroupingValues(DMSAppActionInfo* info) {
  // Exactly three, where the update actions accept more than their minimum.
  if (ArgumentCount(info) != 3) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  std::unique_ptr<VXLString> property;
  int numbers[2] = {0, 0};  // StartingIndex, RequestedCount
  if (!WalkArguments(info, {Name(strings_->GroupingProperty), u"StartingIndex", u"RequestedCount"},
                     [&](int i, const VXLString* v) {
                       if (i == 0) {
                         if (!IsEmpty(v)) {
                           property.reset(new VXLString(v));
                         }
                       } else {
                         // Names 1 and 2 map to slots 0 and 1. There is no IsEmpty test, so a null
                         // value is passed on as -1 and text without digits as 0.
                         numbers[i - 1] = ReadInt(v);
                       }
                       return true;
                     })) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  int returned = 0;
  int total = 0;
  PresenterWrapper* presenter = PresenterWrapper::GetInstance();
  std::unique_ptr<VXLString> values(
      presenter->GetGroupingValues(property.get(), numbers[0], numbers[1], &returned, &total));
  if (!values) {
    NotifyCommandResponse(kActionFailed, info, nullptr);
    return;
  }
  std::unique_ptr<VXLString> escaped(VXLConversion::DlnaEscapeXmlValueCds(values.get()));
  // Fetched before the output list is built, so the failure return has no list to free.
  int id = presenter->GetSystemUpdateID();
  if (id < 0) {
    NotifyCommandResponse(kFailed, info, nullptr);
    return;
  }
  auto* out = new VXLLinkedList();
  out->Append(new CDSArgument(u"GroupingValues", escaped && escaped->GetBuffer() ? escaped->GetBuffer() : u""));
  VXLString number;
  // One string serves all three numbers, because every CDSArgument owns its texts and later
  // formatting does not change those already appended.
  number.Format(u"%d", returned);
  out->Append(new CDSArgument(u"NumberReturned", number.GetBuffer()));
  number.Format(u"%d", total);
  out->Append(new CDSArgument(u"TotalMatches", number.GetBuffer()));
  number.Format(u"%d", id);
  out->Append(new CDSArgument(Name(strings_->Id), number.GetBuffer()));
  NotifyCommandResponse(kOk, info, out);
  FreeCDSArgumentList(out);
}

// ---- CreateObject ----

void OrbeluneAppCDS::OnCreateObject(DMSAppActionInfo* info) {
  if (ArgumentCount(info) < 2) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  std::unique_ptr<VXLString> container;
  std::unique_ptr<VXLString> elements;
  bool ok = WalkArguments(info, {u"ContainerID", u"Elements"}, [&](int i, const VXLString* v) {
    if (i == 0) {
      // "0$12" names container 12; "0$" names none.
      int dollar = v->FindChar(u'$');
      // Without a dollar sign the whole text is the container ID, so "12" and "0$12" both select
      // container 12.
      if (dollar < 0) {
        container.reset(new VXLString(v));
      } else if (dollar + 1 < v->GetLength()) {
        // For "0$12" the dollar is at 1 and the length is 4, so Mid(2, 2) gives "12".
        container.reset(v->Mid(dollar + 1, v->GetLength() - dollar - 1));
      } else {
        // Also drops a container set by an earlier ContainerID, so the check after the walk
        // answers 402.
        container.reset();
      }
    } else if (!IsEmpty(v)) {
      // The unescape call works on a modifiable string, so it gets a copy and the request keeps
      // its own text.
      VXLString copy(v);
      elements.reset(VXLConversion::DlnaUnescapeXmlValueCds(&copy));
    }
    return true;
  });
  // Both values are required even though the count was met: an empty Elements leaves elements
  // null.
  if (!ok || !container || container->GetLength() == 0 || !elements) {
    NotifyCommandResponse(kInvalidArgs, info, nullptr);
    return;
  }
  VXLLinkedList* out = nullptr;
  // info goes along so that the presenter can look at the request itself, beyond the two texts.
  int rc = PresenterWrapper::GetInstance()->CreateObject(container.get(), elements.get(), info, &out);
  NotifyCommandResponse(rc, info, rc == kOk ? out : nullptr);
  FreeCDSArgumentList(out);
}
