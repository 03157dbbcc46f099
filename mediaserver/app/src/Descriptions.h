// The media server's own device description and service descriptions, built into the library.
#pragma once

extern const char* const kDMSDeviceDescription;
extern const char* const kDMSContentDirectorySCPD;
extern const char* const kDMSConnectionManagerSCPD;
