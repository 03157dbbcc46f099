// The C-style interface over the AAC core: configuration, PCM staging, delay line and the
// AudioSpecificConfig; profiles 1 and 2 add the SBR (and parametric-stereo) encoder.
#include <cstring>
#include <memory>
#include <new>

#include "aac_core.h"
#include "aacenc/heaac.h"
#include "fir_decimator.h"
#include "sbr/sbr_encoder.h"
#include "tables.h"

using namespace aacenc;

namespace {

// Must hold the largest write offset plus a full block: 3106 + 4096 = 7202 floats for profile 2
// and 3086 + 4096 = 7182 for profile 1.
constexpr int kStagingFloats = 7310;

// A row covers bit rates from `from` up to but not including `below`. Rows may overlap, so their
// order matters: mono 48000 Hz at 36000 bit/s takes 10000, while 44000 bit/s falls through to
// 12400.
struct BandwidthRow {
  int from, below, sampleRate, channels, bandwidth;
};
// First match wins: mono then stereo, rates ascending, bit rates ascending within a rate.
const BandwidthRow kLcBandwidth[] = {
    {8000, 12000, 8000, 1, 3600},      {12000, 20000, 8000, 1, 4000},     {8000, 12000, 11025, 1, 3600},
    {12000, 20000, 11025, 1, 4800},    {20000, 40000, 11025, 1, 5200},    {8000, 12000, 12000, 1, 3800},
    {12000, 20000, 12000, 1, 4700},    {20000, 40000, 12000, 1, 5500},    {12000, 20000, 16000, 1, 5200},
    {20000, 28000, 16000, 1, 5500},    {28000, 40000, 16000, 1, 7500},    {40000, 48000, 16000, 1, 8000},
    {16000, 20000, 22050, 1, 5200},    {20000, 40000, 22050, 1, 7200},    {40000, 48000, 22050, 1, 7500},
    {48000, 64000, 22050, 1, 11000},   {16000, 20000, 24000, 1, 5200},    {20000, 40000, 24000, 1, 7200},
    {40000, 48000, 24000, 1, 7500},    {48000, 64000, 24000, 1, 11000},   {24000, 28000, 32000, 1, 7200},
    {28000, 40000, 32000, 1, 10000},   {40000, 48000, 32000, 1, 11000},   {48000, 56000, 32000, 1, 12400},
    {56000, 64000, 32000, 1, 13500},   {64000, 80000, 32000, 1, 15500},   {80000, 160001, 32000, 1, 16000},
    {13000, 25000, 44100, 1, 5000},    {32000, 40000, 44100, 1, 10000},   {40000, 48000, 44100, 1, 12400},
    {48000, 56000, 44100, 1, 13500},   {56000, 80000, 44100, 1, 15500},   {80000, 96000, 44100, 1, 17600},
    {96000, 160001, 44100, 1, 22100},  {32000, 40000, 48000, 1, 10000},   {32000, 48000, 48000, 1, 12400},
    {48000, 56000, 48000, 1, 13500},   {56000, 80000, 48000, 1, 15500},   {80000, 96000, 48000, 1, 17600},
    {96000, 160001, 48000, 1, 24000},  {24000, 40000, 11025, 2, 5500},    {24000, 40000, 12000, 2, 6000},
    {24000, 40000, 16000, 2, 5500},    {40000, 48000, 16000, 2, 7500},    {24000, 40000, 22050, 2, 6600},
    {40000, 48000, 22050, 2, 8000},    {48000, 56000, 22050, 2, 8500},    {56000, 64000, 22050, 2, 11000},
    {24000, 40000, 24000, 2, 6600},    {40000, 56000, 24000, 2, 8000},    {56000, 64000, 24000, 2, 11000},
    {32000, 56000, 32000, 2, 8500},    {56000, 64000, 32000, 2, 11000},   {64000, 80000, 32000, 2, 12500},
    {80000, 96000, 32000, 2, 13500},   {96000, 112000, 32000, 2, 15500},  {112000, 320001, 32000, 2, 16000},
    {16000, 28000, 44100, 2, 5000},    {28000, 40000, 44100, 2, 7500},    {40000, 56000, 44100, 2, 9600},
    {56000, 64000, 44100, 2, 12000},   {64000, 80000, 44100, 2, 12500},   {80000, 96000, 44100, 2, 13500},
    {96000, 112000, 44100, 2, 15500},  {112000, 160000, 44100, 2, 16000}, {160000, 192000, 44100, 2, 17600},
    {192000, 320001, 44100, 2, 22050}, {56000, 64000, 48000, 2, 12000},   {64000, 80000, 48000, 2, 12500},
    {80000, 96000, 48000, 2, 13500},   {96000, 112000, 48000, 2, 15500},  {112000, 160000, 48000, 2, 16000},
    {160000, 192000, 48000, 2, 17600}, {192000, 320001, 48000, 2, 24000},
};

}  // namespace

// Everything that lives between calls. The start of the staging buffer carries samples over from
// one block to the next, so an instance serves one stream and its blocks must arrive in order.
struct HeAacInstance {
  SbrEncoder sbr;
  AacEncoder core;
  FirDecimator decimator;
  float staging[kStagingFloats] = {};
  uint32_t framesEncoded = 0;
  // For the tail: real input taken and frames given out, in sample frames and frames.
  uint64_t inputFrames = 0;
  uint64_t framesOut = 0;
};

// Stereo at 44100 Hz and 128000 bit/s lands in the row from 112000 to 160000 and gives 16000. Zero
// means that no row matches, which makes the init refuse the configuration.
int brolHEAACLcBandwidth(int channels, int sampleRate, int bitRate) {
  for (const BandwidthRow& r : kLcBandwidth)
    if (r.channels == channels && r.sampleRate == sampleRate && r.from <= bitRate && bitRate < r.below)
      return r.bandwidth;
  return 0;
}

// Checks the configuration, opens the SBR encoder where the profile needs it, then the core. The
// config is also an output: mono with profile 2 becomes profile 1, and sampleRate becomes the
// core's rate. A caller that reuses the struct has to set the input rate again, or it would be
// halved twice.
int brolHEAACEncodeInit(brolHEAACConfig* config) {
  if (!config) return kHeAacUnsupported;
  // Cleared first, so that each refusal below leaves a null instance, which encoding and closing
  // accept.
  config->instance = nullptr;
  if (config->channels < 1 || config->channels > 2) return kHeAacUnsupported;
  std::unique_ptr<HeAacInstance> inst(new (std::nothrow) HeAacInstance());
  if (!inst) return kHeAacNoMemory;
  if (config->channels == 1 && config->profile == 2) config->profile = 1;
  const int profile = config->profile;
  const int channels = config->channels;
  // Profile 2 takes two input channels but codes one, as the stereo image travels as parameters.
  const int coded = profile == 2 ? 1 : channels;
  const int bitRate = static_cast<int>(config->bitRate);
  int coreRate = static_cast<int>(config->sampleRate);
  int bandwidth = 0;
  if (profile == 0) {
    bandwidth = brolHEAACLcBandwidth(channels, coreRate, bitRate);
    if (bandwidth == 0) return kHeAacUnsupported;
  } else if (profile == 1 || profile == 2) {
    const int inputRate = coreRate;
    // The core runs at half the input rate, 24000 for an input of 48000, and the tuning lookup
    // below expects that halved rate.
    coreRate /= 2;
    if (!sbrTuningRow(coded, coreRate, bitRate)) return kHeAacNoSbrTuning;
    if (profile == 2 &&
        (bitRate < 20000 || bitRate > 48000 || (inputRate != 32000 && inputRate != 44100 && inputRate != 48000)))
      return kHeAacUnsupported;
    SbrConfig sbrConfig;
    sbrConfigDefaults(&sbrConfig, bitRate, coded, coreRate, profile == 2);
    sbrConfigFromTuning(&sbrConfig);
    // The SBR encoder is opened before the core because it supplies the bandwidth up to which the
    // core has to code.
    if (sbrEncoderOpen(&inst->sbr, sbrConfig, &bandwidth) != 0) return kHeAacCoreRefused;
    if (profile == 1) firDecimatorInit(&inst->decimator);
  } else {
    return kHeAacUnsupported;
  }
  if (aacEncoderOpen(&inst->core, coreRate, bitRate, channels, coded, bandwidth) != 0) return kHeAacCoreRefused;
  if (profile == 0) aacEncoderCodeWholeTopBand(&inst->core);
  config->sampleRate = static_cast<uint32_t>(coreRate);
  // From here the config owns the instance, until brolHEAACEncodeClose deletes it.
  config->instance = inst.release();
  return kHeAacOk;
}

// Bytes of 16-bit input per call: 1024 samples per channel for profile 0, and 2048 for the others,
// whose core takes half as many after the rate is halved.
int brolHEAACGetInputSize(const brolHEAACConfig* config) {
  return config->profile != 0 ? config->channels * 4096 : config->channels * 2048;
}

// Writes the decoder's setup bits. Stereo profile 0 at 44100 Hz gives 00010 0100 0010 000, the
// bytes 12 10 in hex. The explicit SBR form takes 25 bits, padded to 4 bytes. It relies on
// sampleRate being the core's rate, as left by the init, and doubles it for the SBR rate.
int brolHEAACGetAudioSpecificConfig(const brolHEAACConfig* config, brolHEAACBlob* blob, int signallingMode) {
  if (config->channels > 2) return kHeAacUnsupported;
  uint8_t area[80] = {};
  BitBuffer bb;
  bitBufferInit(&bb, area, sizeof area);
  // Modes 0 and 1 describe only the core and leave the decoder to find SBR in the stream.
  const bool explicitSbr = config->profile != 0 && signallingMode != 0 && signallingMode != 1;
  bitBufferWriteBits(&bb, explicitSbr ? 5 : 2, 5);  // audioObjectType
  const int index = samplingFrequencyIndex(static_cast<int>(config->sampleRate));
  bitBufferWriteBits(&bb, static_cast<uint32_t>(index < 0 ? 15 : index), 4);
  bitBufferWriteBits(&bb, config->profile == 2 ? 1 : config->channels, 4);
  if (explicitSbr) {
    const int ext = samplingFrequencyIndex(static_cast<int>(config->sampleRate) * 2);
    bitBufferWriteBits(&bb, static_cast<uint32_t>(ext < 0 ? 15 : ext), 4);
    bitBufferWriteBits(&bb, 2, 5);
  }
  bitBufferWriteBits(&bb, 0, 3);  // frameLengthFlag, dependsOnCoreCoder, extensionFlag
  bitBufferWriteBits(&bb, 0, (8 - bitBufferGetBitCount(&bb) % 8) % 8);
  const uint32_t bytes = static_cast<uint32_t>(bitBufferGetBitCount(&bb) / 8);
  // A small blob receives a cut-off copy, and length tells how many bytes that was.
  const uint32_t n = blob->capacity < bytes ? blob->capacity : bytes;
  if (blob->data) std::memcpy(blob->data, area, n);
  blob->length = n;
  return kHeAacOk;
}

namespace {

// Runs one block through the staging buffer: new samples go in at the profile's write offset, SBR
// analyses, the core codes from the start of the buffer, and the tail moves down for the next
// call. The return value is 0 in each case; results are in consumedBytes and outputBytes.
int encodeBlock(brolHEAACConfig* config, brolHEAACBuffer* buffer, bool realInput) {
  HeAacInstance* inst = config->instance;
  buffer->consumedBytes = 0;
  buffer->outputBytes = 0;
  // Without room for a whole frame nothing is consumed, so no audio is lost.
  if (!inst || !buffer->output || buffer->outputCapacity < static_cast<uint32_t>(kFrameBytes)) return 0;
  const int profile = config->profile;
  const int channels = config->channels;
  // New samples land behind older ones that are still to be coded. For profile 0 the core reads
  // the 2048 floats before this offset, so it works one block behind the input.
  const int writeOffset = profile == 2 ? 3106 : (profile == 1 ? 3074 + 2 * kFirDecimatorDelay : 2048);
  float* b = inst->staging;
  // Never read past the caller's block nor write past the staging buffer.
  const uint32_t maxSamples = static_cast<uint32_t>(brolHEAACGetInputSize(config) / 2);
  uint32_t n = buffer->inputBytes / 2;
  if (n > maxSamples) n = maxSamples;
  if (!buffer->input) n = 0;
  // A short block is padded with silence: what the region held before was coded already.
  if (n < maxSamples) {
    for (uint32_t k = n; k < maxSamples; ++k) {
      // Mono keeps the stereo spacing and uses every second float, so the later steps can use a
      // stride of 2 for either channel count.
      if (channels == 1)
        b[writeOffset + 2 * k] = 0;
      else
        b[writeOffset + k] = 0;
    }
  }
  for (uint32_t k = 0; k < n; ++k) {
    const float v = static_cast<float>(buffer->input[k]);
    if (channels == 1)
      b[writeOffset + 2 * k] = v;
    else
      b[writeOffset + k] = v;
  }
  buffer->consumedBytes = 2 * n;
  uint8_t payload[kSbrPayloadBytes];
  int payloadBytes = 0;
  if (profile != 0) {
    // The SBR analysis reads the staging buffer R floats in; PS mode leaves the core's mono
    // downmix at its start.
    const int readOffset = profile == 2 ? 3106 : 0;
    sbrEncodeFrame(&inst->sbr, b + readOffset, b, 2, &payloadBytes, payload);
    // This must follow the SBR call: the decimated signal overwrites the start of the buffer,
    // which SBR has just read at the full rate.
    if (profile == 1)
      firDecimate(&inst->decimator, b + writeOffset, static_cast<int>(maxSamples) / channels, channels, b);
  }
  int written = 0;
  uint8_t* out = buffer->output;
  const int capacity = static_cast<int>(buffer->outputCapacity);
  if (out && capacity >= kFrameBytes) {
    // The profile 2 downmix is packed mono, hence step 1; the other layouts have a step of 2.
    aacEncoderEncodeFrame(&inst->core, b, profile == 2 ? 1 : 2, payloadBytes > 0 ? payload : nullptr, payloadBytes, out,
                          capacity, &written, config->rawOutput);
  }
  if (profile == 1)
    std::memmove(b, b + 4096, sizeof(float) * writeOffset);
  else if (profile == 0)
    std::memmove(b, b + 2048, sizeof(float) * 2048);
  // The first frame is encoded to move the filters and states on, but it is blanked and reported
  // as empty, so framesOut does not count it.
  if (inst->framesEncoded == 0) {
    if (written > 0) std::memset(out, 0, static_cast<size_t>(written));
    written = 0;
  }
  ++inst->framesEncoded;
  // Silence from brolHEAACEncodeLast is left out here, otherwise each flush call would raise the
  // amount still to be flushed.
  if (realInput) inst->inputFrames += n / static_cast<uint32_t>(channels);
  if (written > 0) ++inst->framesOut;
  buffer->outputBytes = static_cast<uint32_t>(written);
  return 0;
}

}  // namespace

int brolHEAACEncode(brolHEAACConfig* config, brolHEAACBuffer* buffer) { return encodeBlock(config, buffer, true); }

// Delay in sample frames at the input rate, the unit in which brolHEAACEncodeLast compares input
// with output.
int brolHEAACGetDelay(const brolHEAACConfig* config) {
  return config->profile == 0 ? 1600 : config->profile == 1 ? 2137 : 3075;
}

// Feeds one block of silence and returns how many more such calls are needed, rounded up. Ten full
// blocks of profile 0 need 10240 + 1600 = 11840 frames; if ten frames are out after this call,
// 10240 are covered and the result is 2. The caller's input pointer and size are overwritten.
int brolHEAACEncodeLast(brolHEAACConfig* config, brolHEAACBuffer* buffer) {
  // A whole block of silence, whatever the profile's block size: a partial one would leave the
  // end of the previous block in the staging buffer to be coded twice.
  static const int16_t kZeros[2 * 4096] = {};
  buffer->input = kZeros;
  buffer->inputBytes = static_cast<uint32_t>(brolHEAACGetInputSize(config));
  encodeBlock(config, buffer, false);
  const HeAacInstance* inst = config->instance;
  if (!inst) return 0;
  // One call of silence does not push 1600 or more samples of delay out; the caller repeats
  // until the decoded output covers all of the input.
  const uint64_t block = static_cast<uint64_t>(brolHEAACGetInputSize(config) / 2 / config->channels);
  const uint64_t needed = inst->inputFrames + static_cast<uint64_t>(brolHEAACGetDelay(config));
  const uint64_t covered = inst->framesOut * block;
  return covered >= needed ? 0 : static_cast<int>((needed - covered + block - 1) / block);
}

// Accepts a null config or instance. Both encoders are closed while the instance that contains
// them still exists, and clearing the pointer makes a second call harmless.
int brolHEAACEncodeClose(brolHEAACConfig* config) {
  if (config && config->instance) {
    sbrEncoderClose(&config->instance->sbr);
    aacEncoderClose(&config->instance->core);
    delete config->instance;
    config->instance = nullptr;
  }
  return 0;
}
