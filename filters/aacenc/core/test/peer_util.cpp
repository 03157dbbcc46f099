/*
 * Runs the external encoders and decoders through the shell, drives the core encoder over a whole
 * recording, and measures how far decoded samples are from their source. Data usually passes from
 * command to file to samples: a decoder writes raw PCM, readPcm loads it, and findLag supplies the
 * offset that measure needs before it can compare two recordings. Positions are counted in sample
 * frames and become vector indices through the channel count. The spectral functions share one
 * in-place FFT, and nothing is kept between calls.
 */
#include "peer_util.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <sstream>
#include <sys/wait.h>

#include "aacenc/heaac.h"

namespace aacenc_test {

// The command goes through the shell, so quoting and && work as typed. If no process can be
// started, the result keeps its default status of -1 and empty output.
CommandResult runCommand(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  // A process ended by a signal has no exit code, so it is reported as -1 and cannot pass for a
  // success.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string decoderComplaints(const std::string& output) {
  std::istringstream in(output);
  std::string line, bad;
  // Each kept line gets its newline back, so an output without complaints is exactly the empty
  // string the tests compare against.
  while (std::getline(in, line))
    if (!line.empty() && line.find("Estimating duration from bitrate") == std::string::npos) bad += line + "\n";
  return bad;
}

// A file that cannot be opened gives an empty vector, just like an empty one, so callers have to
// check the size or the exit status. Samples are taken in the byte order of the host, which must
// be little-endian to match s16le.
std::vector<int16_t> readPcm(const std::string& path) {
  std::vector<int16_t> v;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return v;
  int16_t buf[8192];
  size_t n;
  while ((n = std::fread(buf, 2, 8192, f)) > 0) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // Closing comes first in the expression so that it also happens after a short write; its result
  // counts because buffered bytes may fail only when flushed.
  return std::fclose(f) == 0 && ok;
}

// The input is fed in blocks of the size the encoder asks for, then the encoder is drained. A
// refused configuration returns an empty stream and a frame count of 0.
std::vector<uint8_t> encodeAdts(const std::vector<int16_t>& pcm, int rate, int channels, int bitRate, int* frames,
                                int profile) {
  std::vector<uint8_t> out;
  brolHEAACConfig cfg;
  cfg.profile = profile;
  cfg.sampleRate = static_cast<uint32_t>(rate);
  cfg.channels = static_cast<uint16_t>(channels);
  cfg.bitRate = static_cast<uint32_t>(bitRate);
  cfg.rawOutput = 0;
  *frames = 0;
  if (brolHEAACEncodeInit(&cfg) != 0) return out;
  const size_t block = static_cast<size_t>(brolHEAACGetInputSize(&cfg) / 2);
  std::vector<int16_t> chunk(block);
  std::vector<uint8_t> frame(1536);
  brolHEAACBuffer buf;
  // A call may return no bytes while the encoder fills its delay, so only calls that deliver
  // output count as frames.
  auto emit = [&]() {
    out.insert(out.end(), frame.begin(), frame.begin() + buf.outputBytes);
    if (buf.outputBytes) ++*frames;
  };
  for (size_t pos = 0; pos < pcm.size(); pos += block) {
    // The last block may be short: with a block of 2048 and 5000 samples, the third pass has real
    // = 904. The chunk is padded with zeros, but inputBytes reports just the 1808 real bytes.
    const size_t real = std::min(block, pcm.size() - pos);
    for (size_t i = 0; i < block; ++i) chunk[i] = i < real ? pcm[pos + i] : 0;
    buf.input = chunk.data();
    buf.inputBytes = static_cast<uint32_t>(real * 2);
    buf.output = frame.data();
    buf.outputCapacity = static_cast<uint32_t>(frame.size());
    brolHEAACEncode(&cfg, &buf);
    emit();
  }
  // Silence until the whole input has left the encoder's delay.
  for (int more = 1; more > 0;) {
    buf.output = frame.data();
    buf.outputCapacity = static_cast<uint32_t>(frame.size());
    more = brolHEAACEncodeLast(&cfg, &buf);
    emit();
  }
  brolHEAACEncodeClose(&cfg);
  return out;
}

// A positive lag means the decoded signal is late: ref[i] matches dec[i + lag]. Dividing by the
// decoded energy keeps loud stretches from winning. If all scores are 0, as for silence, the first
// lag tried, -4096, is returned.
long findLag(const std::vector<int16_t>& ref, int refChannels, const std::vector<int16_t>& dec, int decChannels) {
  const long nr = static_cast<long>(ref.size()) / refChannels, nd = static_cast<long>(dec.size()) / decChannels;
  long best = 0;
  double bestScore = -1;
  for (long lag = -4096; lag <= 4096; ++lag) {
    double s = 0, e = 0;
    for (long i = 8192; i < std::min(nr, 8192L + 40000); i += 2) {
      const long j = i + lag;
      if (j < 0 || j >= nd) continue;
      const double y = dec[static_cast<size_t>(j * decChannels)];
      s += double(ref[static_cast<size_t>(i * refChannels)]) * y;
      e += y * y;
    }
    const double score = e > 0 ? s / std::sqrt(e) : 0;
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

namespace {

// Radix-2 transform without scaling; the length must be a power of two. The first loop puts the
// input in bit-reversed order, for n = 8 swapping 1 with 4 and 3 with 6, and i < j stops a pair
// from being swapped back.
void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> t = 1;
      for (size_t k = 0; k < len / 2; ++k, t *= w) {
        const auto u = a[i + k], v = a[i + k + len / 2] * t;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

}  // namespace

// The noise-to-mask figure: per 2048-sample Hann frame and third-octave-like band within the
// coded bandwidth, noise energy over a crude mask (signal energy 13 dB down, spread to the
// neighbour bands, floored at a hearing threshold); the mean of the band ratios in dB.
Quality measure(const std::vector<int16_t>& ref, int channels, const std::vector<int16_t>& dec, int decChannels,
                long lag, int rate, int bandwidth) {
  Quality q;
  const long nr = static_cast<long>(ref.size()) / channels, nd = static_cast<long>(dec.size()) / decChannels;
  double sig = 0, err = 0;
  const long from = 4096, to = nr - 4096;
  for (long i = from; i < to; ++i) {
    const long j = i + lag;
    if (j < 0 || j >= nd) continue;
    for (int c = 0; c < channels; ++c) {
      const double x = ref[static_cast<size_t>(i * channels + c)];
      const double y = dec[static_cast<size_t>(j * decChannels + c)];
      sig += x * x;
      err += (x - y) * (x - y);
    }
  }
  // Silence decoded as silence counts as 200 dB and any error on it as -200 dB. The small constant
  // keeps an exact match from dividing by zero.
  q.snrDb = sig == 0 ? (err == 0 ? 200.0 : -200.0) : 10 * std::log10(sig / (err + 1e-9));

  const int n = 2048;
  std::vector<int> edges{0};
  // A factor of 1.26 is about a third of an octave. At 48000 Hz a bin is 23.4 Hz wide, so the
  // edges begin 0, 4, 5, 6, 8.
  for (double f = 100; f < bandwidth; f *= 1.26) edges.push_back(static_cast<int>(f * n / rate));
  edges.push_back(bandwidth * n / rate);
  double sum = 0;
  long count = 0;
  // Adding the size of the lag keeps the shifted frame inside dec for late signals. For early ones
  // it is the start at 4096 that does so, which holds for lags down to -4096, the lowest findLag
  // returns.
  for (long start = from; start + n + std::abs(lag) < std::min(to, nd); start += n) {
    for (int c = 0; c < channels; ++c) {
      std::vector<std::complex<double>> s(n), e(n);
      for (int i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
        const double x = ref[static_cast<size_t>((start + i) * channels + c)];
        const double y = dec[static_cast<size_t>((start + i + lag) * decChannels + c)];
        s[static_cast<size_t>(i)] = w * x;
        e[static_cast<size_t>(i)] = w * (x - y);
      }
      fft(s);
      fft(e);
      std::vector<double> se, ne;
      for (size_t b = 0; b + 1 < edges.size(); ++b) {
        double a = 0, z = 0;
        for (int k = edges[b]; k < edges[b + 1]; ++k) {
          a += std::norm(s[static_cast<size_t>(k)]);
          z += std::norm(e[static_cast<size_t>(k)]);
        }
        se.push_back(a);
        ne.push_back(z);
      }
      for (size_t b = 0; b < se.size(); ++b) {
        double mask = se[b];
        if (b > 0) mask += 0.1 * se[b - 1];
        if (b + 1 < se.size()) mask += 0.03 * se[b + 1];
        // A factor of 0.05 is 13 dB down. A lone band of energy 1e8 has a mask of 5e6, so noise of
        // 5e5 scores -10 dB. The floor grows with the number of bins and depends on the unscaled
        // 2048-point FFT.
        mask = std::max(mask * 0.05, 1e4 * (edges[b + 1] - edges[b]));
        sum += 10 * std::log10((ne[b] + 1e-9) / mask);
        ++count;
      }
    }
  }
  q.nmrDb = count ? sum / static_cast<double>(count) : 0;
  return q;
}

}  // namespace aacenc_test

namespace aacenc_test {

std::vector<double> bandPowersDb(const std::vector<int16_t>& pcm, int channels, int channel, int rate, double bandHz,
                                 long from, long to) {
  const size_t n = 4096;
  const int bands = static_cast<int>(rate / 2 / bandHz) + 1;
  std::vector<double> power(static_cast<size_t>(bands), 0.0);
  const long frames = static_cast<long>(pcm.size()) / channels;
  to = std::min(to, frames);
  std::vector<std::complex<double>> a(n);
  for (long start = from; start + static_cast<long>(n) <= to; start += static_cast<long>(n) / 2) {
    for (size_t i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / n);
      a[i] = w * pcm[static_cast<size_t>((start + static_cast<long>(i)) * channels + channel)];
    }
    fft(a);
    // Bin 0 is left out, so a constant offset does not show in the lowest band. A band that
    // receives no energy comes out as -90 dB.
    for (size_t k = 1; k < n / 2; ++k) {
      const int b = static_cast<int>(static_cast<double>(k) * rate / n / bandHz);
      if (b < bands) power[static_cast<size_t>(b)] += std::norm(a[k]);
    }
  }
  for (double& p : power) p = 10 * std::log10(p + 1e-9);
  return power;
}

std::vector<double> bandEnvelopeDb(const std::vector<int16_t>& pcm, int channels, int channel, int rate, double loHz,
                                   double hiHz, int hopFrames) {
  // The short window favours time over frequency: at 48000 Hz it spans 5.3 ms with bins 187.5 Hz
  // apart. A range that contains no bin centre gives -90 dB throughout.
  const size_t n = 256;
  std::vector<double> out;
  const long frames = static_cast<long>(pcm.size()) / channels;
  std::vector<std::complex<double>> a(n);
  for (long start = 0; start + static_cast<long>(n) <= frames; start += hopFrames) {
    for (size_t i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / n);
      a[i] = w * pcm[static_cast<size_t>((start + static_cast<long>(i)) * channels + channel)];
    }
    fft(a);
    double p = 0;
    for (size_t k = 1; k < n / 2; ++k) {
      const double f = static_cast<double>(k) * rate / n;
      if (f >= loHz && f < hiHz) p += std::norm(a[k]);
    }
    out.push_back(10 * std::log10(p + 1e-9));
  }
  return out;
}

}  // namespace aacenc_test
