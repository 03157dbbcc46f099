/*
 * Publishes a filter graph in the running object table for as long as the object lives. The
 * constructor builds a name from pointer and process id, registers the graph under it and keeps
 * the returned id; the destructor uses that id to revoke the entry.
 */
#include "RunningObjectTableRegister.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "velmora/ExceptInfo.h"

namespace qvt {

namespace {
constexpr const char16_t* kRotSource = u"RunningObjectTableRegister";
constexpr const char16_t* kRotFunction = u"qvt::CRunningObjectTableRegister::CRunningObjectTableRegister";
}  // namespace

CRunningObjectTableRegister::CRunningObjectTableRegister(IUnknown* graph) {
  CComPtr<IRunningObjectTable> table;
  HRESULT hr = GetRunningObjectTable(0, &table);
  if (FAILED(hr)) throw CWin32ExceptInfo(kRotSource, __LINE__, kRotFunction, u"GetRunningObjectTable(0, &pROT)", hr);
  // The pointer's low 32 bits, as the 32-bit name had them; the process id keeps names apart
  // between processes, the pointer between graphs of one process.
  char narrow[257];
  // A graph at 0x7f0012345678 in process 4660 gives "FilterGraph 12345678 pid 00001234", 33
  // characters, well inside the buffer.
  std::snprintf(narrow, sizeof narrow, "FilterGraph %08x pid %08x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(graph)), static_cast<unsigned>(getpid()));
  const std::u16string name(narrow, narrow + std::char_traits<char>::length(narrow));
  CComPtr<IMoniker> moniker;
  hr = CreateItemMoniker(u"!", name.c_str(), &moniker);
  if (FAILED(hr))
    throw CWin32ExceptInfo(kRotSource, __LINE__, kRotFunction, u"CreateItemMoniker(L\"!\", wsz, &pMoniker)", hr);
  // With this flag the table holds a strong reference, so the graph cannot go away until the entry
  // is revoked.
  hr = table->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, graph, moniker, &m_register_id);
  if (FAILED(hr))
    throw CWin32ExceptInfo(kRotSource, __LINE__, kRotFunction,
                           u"pROT->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, pUnkGraph, pMoniker, &m_register_id)", hr);
}

CRunningObjectTableRegister::~CRunningObjectTableRegister() {
  // Zero is the id of no registration, so there is nothing to revoke.
  if (m_register_id == 0) return;
  CComPtr<IRunningObjectTable> table;
  if (SUCCEEDED(GetRunningObjectTable(0, &table))) table->Revoke(m_register_id);
}

}  // namespace qvt
