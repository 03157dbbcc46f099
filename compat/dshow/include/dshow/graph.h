// The filter graph manager and the system clock, created by class id (CLSID_FilterGraph,
// CLSID_SystemClock) once DShowRegisterClasses has run.
#pragma once

#include "dshow/interfaces.h"

// Registers the graph, the system clock and the memory allocator with the class table.
// Safe to call more than once.
void DShowRegisterClasses();
