// Shared steps of the ContentDirectory action handlers: argument walking, the URL base of the
// requesting control point, and the result codes they answer with.
#pragma once

#include <functional>
#include <initializer_list>

#include <vxl/VXLString.h>

#include "OrbeluneAppCDS.h"
#include "SOAPApp.h"

namespace dmsapp {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kInvalidArgs = 402;
constexpr int kActionFailed = 501;
constexpr int kNoSuchObject = 701;

inline int ArgumentCount(DMSAppActionInfo* info) { return info->GetArgumentList()->GetCount(); }

// Walks the input arguments in order. An argument without a name is skipped; a name outside
// `names` (compared ignoring case) stops the walk and gives false. take(index in names, value)
// returns false to stop with a failure too. take may move the value out (leaving null): the
// request is answered and freed after its handler.
bool WalkArguments(DMSAppActionInfo* info, std::initializer_list<const VXLChar*> names,
                   const std::function<bool(int, VXLString*&)>& take);

// "http://<local address that serves the control point>:<streaming port>" into *out: 0, or
// 402 (no address) / 501 (no port, no memory).
int BuildURLBase(DMSAppActionInfo* info, VXLString** out);

// Whole-number argument: leading digits, 0 without any, -1 without text.
inline int ReadInt(const VXLString* v) { return v != nullptr ? v->ToInt() : -1; }
inline bool IsEmpty(const VXLString* v) { return v == nullptr || v->GetLength() == 0; }

}  // namespace dmsapp
