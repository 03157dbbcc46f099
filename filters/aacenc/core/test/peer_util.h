// Helpers of the peer tests and the benchmark: make PCM with ffmpeg, encode it with the core,
// decode with ffmpeg and faad, and measure quality.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aacenc_test {

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};
CommandResult runCommand(const std::string& command);

// The lines a decoder printed, but for ffmpeg's note on estimating the duration of raw AAC.
std::string decoderComplaints(const std::string& output);

std::vector<int16_t> readPcm(const std::string& path);
bool writeFile(const std::string& path, const std::vector<uint8_t>& data);

// Encodes interleaved PCM into ADTS frames; returns the frame count through frames.
std::vector<uint8_t> encodeAdts(const std::vector<int16_t>& pcm, int rate, int channels, int bitRate, int* frames,
                                int profile = 0);

// Lag (in sample frames) of decoded against reference, found by cross-correlation of channel 0.
long findLag(const std::vector<int16_t>& ref, int refChannels, const std::vector<int16_t>& dec, int decChannels);

struct Quality {
  double snrDb = 0;
  double nmrDb = 0;  // mean in-band noise-to-mask ratio; lower is better
};
// Compares channel by channel after aligning by lag; decChannels may exceed refChannels (faad
// writes mono as two channels), only the first refChannels are used.
Quality measure(const std::vector<int16_t>& ref, int channels, const std::vector<int16_t>& dec, int decChannels,
                long lag, int rate, int bandwidth);

// Mean power spectrum of one channel over frames [from, to), summed into bands of bandHz from
// 0 Hz; in dB.
std::vector<double> bandPowersDb(const std::vector<int16_t>& pcm, int channels, int channel, int rate, double bandHz,
                                 long from, long to);

// Short-time power of one channel within [loHz, hiHz) per hop of hopFrames, in dB.
std::vector<double> bandEnvelopeDb(const std::vector<int16_t>& pcm, int channels, int channel, int rate, double loHz,
                                   double hiHz, int hopFrames);

}  // namespace aacenc_test
