// The platform layer the HTTP engine stands on: strings, lists, memory, conversions, timers,
// the global lock, sockets and network interfaces.
#pragma once

#include "vxl/VXLConversion.h"
#include "vxl/VXLList.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLSocket.h"
#include "vxl/VXLString.h"
#include "vxl/VXLTypes.h"
#include "vxl/VXLNetworkInterface.h"
