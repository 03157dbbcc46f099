// Everything a filter author includes: COM, media types, interfaces, base classes.
#pragma once

#include "com/classes.h"
#include "dshow/errors.h"
#include "dshow/filter.h"
#include "dshow/interfaces.h"
#include "dshow/mediatype.h"
#include "dshow/sample.h"
#include "dshow/seeking.h"
#include "dshow/sync.h"
#include "dshow/transform.h"
#include "dshow/uuids.h"
