// Property records: their format, the props table that reads them, and the writers' effects.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "Fixture.h"
#include "PropRecords.h"
#include "Store.h"

// The test programs of the inner workings read the props table on their own connections too.
[[maybe_unused]] static const bool kPropsTableKnown = (PropsTableHook() = veltroy::addPropsTable, true);
