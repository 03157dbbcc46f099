// The class factories' creation function of the filters that may raise while they are built
// (codec and socket set-up): what the constructor raises becomes a null filter.
#pragma once

#include <utility>

#include "com/unknown.h"

template <class Filter, class... Extra>
CUnknown* CreateFilterCaught(LPUNKNOWN pUnk, HRESULT* phr, Extra&&... extra) {
  try {
    return new Filter(pUnk, phr, std::forward<Extra>(extra)...);
  } catch (...) {
    return nullptr;
  }
}
