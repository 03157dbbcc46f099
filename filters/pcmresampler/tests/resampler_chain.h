// The resampler between the TS writer tests' source and the encoder filters' test renderer, and
// wave-format media types for its input.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encoder_sink.h"
#include "graph_harness.h"
#include "yarrowin_filter.h"

namespace yarrowin_test {

inline CMediaType WaveType(const GUID& subtype, WORD tag, uint32_t rate, WORD channels, WORD bits,
                           WORD blockAlign = 0xFFFF) {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  auto* wfx = reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
  wfx->wFormatTag = tag;
  wfx->nChannels = channels;
  wfx->nSamplesPerSec = rate;
  wfx->wBitsPerSample = bits;
  wfx->nBlockAlign = blockAlign != 0xFFFF ? blockAlign : static_cast<WORD>(channels * bits / 8);
  wfx->nAvgBytesPerSec = rate * wfx->nBlockAlign;
  return mt;
}

struct ResamplerChain : encoder_test::FilterChain<CYarrowin, IYarrowin> {
  ResamplerChain() : FilterChain(CLSID_Yarrowin, &Yarrowin_DllRegisterServer) {}
  HRESULT Connect(const CMediaType& in) { return FilterChain::Connect(in, 64 * 1024); }
  // Sends the bytes in samples of at most `chunk` bytes and ends the stream; returns all output.
  std::vector<uint8_t> Convert(const std::vector<uint8_t>& bytes, size_t chunk) {
    for (size_t at = 0; at < bytes.size(); at += chunk)
      EXPECT_EQ(source->Send(bytes.data() + at, std::min(chunk, bytes.size() - at), 0, true), S_OK);
    std::vector<uint8_t> out;
    for (const auto& r : EndAndTake()) out.insert(out.end(), r.data.begin(), r.data.end());
    return out;
  }
  CYarrowin* yarrowin = impl;
};

}  // namespace yarrowin_test
