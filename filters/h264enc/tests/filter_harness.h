// The graph around the encoder filter in the unit tests: the test source of the TS writer's tests
// in front, the test renderer behind.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "encoder_sink.h"
#include "graph_harness.h"
#include "h264enc/marvolt.h"
#include "marvolt_filter.h"
#include "tswriter/media_sample_ex.h"

namespace marvolt_test {

using encoder_test::Received;
using encoder_test::SinkFilter;
using encoder_test::SinkPin;

// A video input type: 4:2:0 YV12 or packed YUY2 in a plain video header.
inline CMediaType VideoType(const GUID& subtype, int width, int height, REFERENCE_TIME avgTimePerFrame) {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  vih->AvgTimePerFrame = avgTimePerFrame;
  vih->rcSource = RECT{0, 0, width, height};
  vih->rcTarget = vih->rcSource;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = width;
  vih->bmiHeader.biHeight = height;
  vih->bmiHeader.biPlanes = 1;
  const bool packed = subtype == MEDIASUBTYPE_YUY2;
  vih->bmiHeader.biBitCount = packed ? 16 : 12;
  vih->bmiHeader.biSizeImage = static_cast<DWORD>(width * height * (packed ? 2 : 3) / (packed ? 1 : 2));
  return mt;
}

// A moving gradient, so that pictures differ and predict from each other.
inline std::vector<uint8_t> Yv12Frame(int width, int height, int index) {
  std::vector<uint8_t> f(static_cast<size_t>(width * height * 3 / 2));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) f[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>(x + y + 3 * index);
  for (size_t k = static_cast<size_t>(width * height); k < f.size(); ++k) f[k] = static_cast<uint8_t>(128 + k % 7);
  return f;
}

// NAL unit types behind the start codes of an Annex B picture.
inline std::vector<int> NalTypes(const std::vector<uint8_t>& data) {
  std::vector<int> types;
  for (size_t k = 0; k + 4 < data.size(); ++k) {
    if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) {
      types.push_back(data[k + 3] & 0x1F);
      k += 3;
    }
  }
  return types;
}

// source -> CMarvolt -> sink.
struct EncoderChain : encoder_test::FilterChain<CMarvolt, IMarvolt> {
  EncoderChain() : FilterChain(CLSID_Marvolt, &Marvolt_DllRegisterServer) {}
  HRESULT Connect(const CMediaType& in, LONG buffers = 4) {
    const BITMAPINFOHEADER& bmi = reinterpret_cast<const VIDEOINFOHEADER*>(in.Format())->bmiHeader;
    const LONG size = bmi.biSizeImage != 0 ? static_cast<LONG>(bmi.biSizeImage) : 4096;
    return FilterChain::Connect(in, size, buffers);
  }
  HRESULT SendFrame(const std::vector<uint8_t>& frame, REFERENCE_TIME start) {
    return source->Send(frame.data(), frame.size(), start, true);
  }
  CMarvolt* marvolt = impl;
};

}  // namespace marvolt_test
