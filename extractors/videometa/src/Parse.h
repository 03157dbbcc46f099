// The reader's parse and record handling, behind the exports.
#pragma once

#include <chrono>

#include "pindrel/Pindrel.h"

namespace pindrel {

// How long the parse waits for the key-frame worker before cancelling it.
constexpr std::chrono::milliseconds kKeyFrameLimit{5000};

VideoMetaRecord* Parse(const char* path, const char* jpegPath, std::chrono::milliseconds limit = kKeyFrameLimit);
void Release(VideoMetaRecord* record);

// Runs the key-frame worker for `path`, writing `jpegPath`; waits at most `limit`, then cancels
// the worker and waits for it to end. Returns true when the worker ended within the limit.
bool RunKeyFrameWorker(const char* path, const char* jpegPath, std::chrono::milliseconds limit);

}  // namespace pindrel
