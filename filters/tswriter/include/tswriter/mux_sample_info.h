// What the mux worker hands to the derived filter for one queued sample (or end of stream).
#pragma once

#include <cstdint>

struct MuxSampleInfo {
  int64_t tStart = 0;  // 100 ns
  int64_t tStop = 0;   // 100 ns
  const uint8_t* pbData = nullptr;
  int32_t cbData = 0;
  bool bHasTimeEx = false;
  int64_t pts = 0;    // in `clock` units
  int64_t dts = 0;    // in `clock` units; the video encoder puts the decoding time here
  int32_t clock = 0;  // ticks per second
  bool bSyncPoint = false;
  bool bHasTime = false;
  int32_t stream_no = 0;
  bool bEndOfStream = false;
};
