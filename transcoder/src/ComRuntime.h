// Start-up and shut-down of the component runtime for the calling thread. A stand-in until the
// component layer lands: it only keeps the count the calls must balance to.
#pragma once

namespace qvt::com {

void CoInitialize();
void CoUninitialize();
// Initialisations of the calling thread not yet balanced (for tests).
int InitCount();

}  // namespace qvt::com
