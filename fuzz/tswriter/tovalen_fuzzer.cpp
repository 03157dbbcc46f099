// The TS writer filter from its pins: fuzzed format blocks (templates of every accepted type with
// bytes flipped and lengths cut) go through connection and Initialize, then fuzzed encoder
// outputs go into OnMux. Output goes to /dev/null; nothing may crash, hang or read past a buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph_harness.h"
#include "media_types.h"
#include "tovalen_filter.h"

using namespace tswriter_test;

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

CMediaType Template(uint8_t kind) {
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E}, pps = {0x68, 0xCE, 0x3C, 0x80};
  switch (kind % 6) {
    case 0:
      return AvcType(320, 240, 66, 4, sps, pps, 400000);
    case 1:
      return AvcType(320, 240, 100, 4, sps, pps, 400000, true);
    case 2: {
      CMediaType mt = AvcType(176, 144, 77, 2, sps, pps, 333333);
      mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
      return mt;
    }
    case 3:
      return AacType(2, 44100, {0x12, 0x10});
    case 4:
      return AacType(1, 48000, {}, 0x1600);
    default:
      return AacType(2, 22050, {0x2B, 0x90});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  HRESULT hr = S_OK;
  auto* filter = static_cast<CTovalen*>(CTovalen::CreateInstance(nullptr, &hr));
  if (filter == nullptr) return 0;
  filter->NonDelegatingAddRef();
  auto* source = new SourceFilter();
  const int tracks = 1 + in.Byte() % 3;
  int connected = 0;
  for (int i = 0; i < tracks; ++i) {
    CMediaType mt = Template(in.Byte());
    // Flip some bytes of the format block and maybe cut it short.
    const int flips = in.Byte() % 8;
    for (int k = 0; k < flips && mt.cbFormat > 0; ++k) mt.pbFormat[in.Byte() % mt.cbFormat] ^= in.Byte();
    const uint8_t cut = in.Byte();
    if (cut < 32 && cut < mt.cbFormat) mt.cbFormat -= cut;
    SourcePin* pin = source->AddPin(mt, 1 << 16, 4);
    if (pin->Connect(filter->GetPin(connected), nullptr) == S_OK) ++connected;
  }
  IFileSinkFilter* sink = nullptr;
  filter->NonDelegatingQueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
  sink->SetFileName(u"/dev/null", nullptr);
  sink->Release();
  if (connected > 0 && filter->Initialize() == S_OK && filter->Pause() == S_OK) {
    int64_t time = 0;
    while (in.n > 0) {
      MuxSampleInfo s;
      s.stream_no = in.Byte() % (connected + 1);  // one past the connected pins on purpose
      const uint8_t flags = in.Byte();
      time += static_cast<int8_t>(in.Byte()) * 100000;
      size_t length = (size_t{in.Byte()} << 8) | in.Byte();
      if (length > in.n) length = in.n;
      s.bEndOfStream = (flags & 0x80) != 0;
      s.bHasTime = true;
      s.tStart = s.tStop = time;
      s.bHasTimeEx = (flags & 1) != 0;
      s.clock = (flags & 2) ? 90000 : 10000000;
      s.pts = time;
      s.dts = (flags & 4) ? time - 1000 : -2147483647;
      s.bSyncPoint = (flags & 8) != 0;
      s.pbData = in.p;
      s.cbData = static_cast<int32_t>(length);
      CBasePin* pin = filter->GetPin(s.stream_no);
      const CMediaType& mt = static_cast<CMuxInputPin*>(pin != nullptr ? pin : filter->GetPin(0))->CurrentMediaType();
      filter->OnMux(mt, s);
      in.p += length;
      in.n -= length;
    }
  }
  filter->Stop();
  for (int i = 0; i < connected; ++i) {
    source->pins[static_cast<size_t>(i)]->Disconnect();
    filter->GetPin(i)->Disconnect();
  }
  source->NonDelegatingRelease();
  filter->NonDelegatingRelease();
  return 0;
}
