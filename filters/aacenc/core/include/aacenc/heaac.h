// The AAC encoder core's C-style interface: open an instance from a configuration, ask for the
// input block size and the AudioSpecificConfig, encode blocks of 16-bit PCM into raw AAC
// frames (or ADTS frames), encode a final block, close.
#pragma once

#include <cstdint>

struct HeAacInstance;

struct brolHEAACConfig {
  uint32_t sampleRate = 0;      // input rate; after the open, the AAC core's rate
  uint16_t bitsPerSample = 16;  // not used by the core
  uint16_t channels = 0;        // 1 or 2 interleaved channels
  uint32_t bitRate = 0;         // total bit rate in bit/s
  int32_t profile = 0;          // 0 AAC-LC, 1 HE-AAC (SBR), 2 HE-AAC v2 (SBR + PS)
  uint16_t rawOutput = 1;       // 0: every frame behind an ADTS header
  HeAacInstance* instance = nullptr;
};

struct brolHEAACBuffer {
  const int16_t* input = nullptr;
  uint32_t inputBytes = 0;
  uint32_t consumedBytes = 0;  // out
  uint8_t* output = nullptr;
  uint32_t outputCapacity = 0;  // at least 1536 bytes
  uint32_t outputBytes = 0;     // out
};

struct brolHEAACBlob {
  uint32_t reserved[3] = {0, 0, 0};
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
  uint32_t length = 0;  // out
};

// Result codes of the open and of the AudioSpecificConfig.
enum : int {
  kHeAacOk = 0,
  kHeAacNoMemory = 2,
  kHeAacNoSbrTuning = 4,
  kHeAacUnsupported = 5,
  kHeAacCoreRefused = 6,
};

int brolHEAACEncodeInit(brolHEAACConfig* config);
int brolHEAACGetInputSize(const brolHEAACConfig* config);
int brolHEAACGetAudioSpecificConfig(const brolHEAACConfig* config, brolHEAACBlob* blob, int signallingMode);
int brolHEAACEncode(brolHEAACConfig* config, brolHEAACBuffer* buffer);
// Codes a whole block of silence; returns how many more calls it takes until the last input
// sample has left the encoder's delay (0: the tail is out).
int brolHEAACEncodeLast(brolHEAACConfig* config, brolHEAACBuffer* buffer);
// Sample frames (input rate) between an input sample and the same sample in the output of a
// decoder that keeps its priming (ffmpeg): 1600 for AAC-LC, 2137 for HE-AAC, 3075 for v2.
int brolHEAACGetDelay(const brolHEAACConfig* config);
int brolHEAACEncodeClose(brolHEAACConfig* config);

// Bandwidth in Hz that AAC-LC uses for (channels, sample rate, bit rate); 0 when refused.
int brolHEAACLcBandwidth(int channels, int sampleRate, int bitRate);
