// Creation of upload items belongs to the upload server; until it is linked in, CreateObject
// is answered as an internal failure (501) so a phone gets a clear refusal at once.
#include "dmsapp/PresenterWrapper.h"

int PresenterWrapper::CreateObject(const VXLString*, const VXLString*, DMSAppActionInfo*, VXLLinkedList**) { return 1; }
