/*
 * Gives a fixed English text for a status code by searching a small table from its start, with
 * "UNDEF" for a code the table lacks.
 */
#include <cstddef>

#include "tswriter/umc.h"

namespace UMC {

namespace {

struct StatusText {
  Status status;
  const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {UMC_OK, "No any errors"},
    {UMC_ERR_FAILED, "General operation fault"},
    {UMC_ERR_NOT_INITIALIZED, "Object was not initialized before usage"},
    {UMC_ERR_TIMEOUT, "Timeout"},
    {UMC_ERR_NOT_ENOUGH_DATA, "Not enough data"},
    {UMC_ERR_NULL_PTR, "Zero pointer was passed as param"},
    {UMC_ERR_INIT, "Failed to initialize codec"},
    {UMC_ERR_SYNC, "Required suncronization code was not found"},
    {UMC_ERR_NOT_ENOUGH_BUFFER, "Buffer size is not enough"},
    {UMC_ERR_END_OF_STREAM, "End of stream"},
    {UMC_ERR_OPEN_FAILED, "Device/file open error"},
    {UMC_ERR_ALLOC, "Failed to allocate memory"},
    {UMC_ERR_INVALID_STREAM, "Invalid stream"},
    {UMC_ERR_UNSUPPORTED, "Unsupported"},
    {UMC_ERR_NOT_IMPLEMENTED, "Not implemented yet"},
    {UMC_ERR_INVALID_PARAMS, "Incorrect parameters"},
};

}  // namespace

// The result points to a string literal: it is never null, stays valid for the life of the program
// and must not be freed, so it can go straight into a log call.
const char* GetStatusString(Status status) {
  for (const StatusText& entry : kStatusTexts)
    if (entry.status == status) return entry.text;
  return "UNDEF";
}

}  // namespace UMC
