// What the graph tests do alike: the wide text of a path, a pin by name, and a graph run to its
// first event.
#pragma once

#include <string>

#include "standin/filters.h"

namespace standin_test {

// Paths and URLs of the tests are ASCII.
inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline CComPtr<IPin> Pin(IBaseFilter* f, const char16_t* name) {
  CComPtr<IPin> p;
  f->FindPin(name, &p);
  return p;
}

// The code of the next event within `ms`, its parameters freed; -1 when none came.
inline LONG NextEvent(IMediaEvent* events, LONG ms) {
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  if (events->GetEvent(&code, &p1, &p2, ms) != S_OK) return -1;
  events->FreeEventParams(code, p1, p2);
  return code;
}

// Runs the graph until its first event and stops it; that event's code, or -1 when the graph
// would not run or no event came within `ms`.
inline LONG RunToFirstEvent(IGraphBuilder* graph, LONG ms = 60000) {
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEvent> events;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  if (!control || !events || control->Run() != S_OK) return -1;
  const LONG code = NextEvent(events, ms);
  control->Stop();
  return code;
}

}  // namespace standin_test
