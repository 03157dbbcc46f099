// The input pin of the writer stand-ins: one per stream, a new one each time the last is
// connected; samples and end of stream go to the writer that owns the pin.
#pragma once

#include <vector>

#include "dshow/seeking.h"
#include "dshow/streams.h"

class CWriterInputPin : public CBaseInputPin {
 public:
  class Sink {
   public:
    virtual HRESULT WriteSample(CWriterInputPin* pin, IMediaSample* sample) = 0;
    virtual void InputEnded(CWriterInputPin* pin) = 0;
    virtual void InputConnected() = 0;
    // A flush begins (samples waiting in WriteSample must return) or ends.
    virtual void Flushing(bool /*begins*/) {}

   protected:
    ~Sink() = default;
  };

  CWriterInputPin(CBaseFilter* filter, CCritSec* lock, Sink* sink, HRESULT* phr, LPCWSTR name, int index);
  // Accepts the types FFmpeg has codec parameters for.
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  int Index() const { return m_index; }

 private:
  Sink* m_sink;
  int m_index;
};

// Adds "Input n" when every pin of `pins` is connected; true when one was added (the caller
// then increments its pin version).
bool AddInputIfNoneFree(std::vector<CWriterInputPin*>& pins, CBaseFilter* filter, CCritSec* lock,
                        CWriterInputPin::Sink* sink);

// The writers' seeking goes upstream through their first input (the graph asks its renderers);
// the pass-through is made on the first question, in *slot, under the filter's lock.
HRESULT QueryPosition(CRendererPosPassThru** slot, CCritSec* lock, LPUNKNOWN owner, IPin* first, REFIID riid,
                      void** ppv);

// The rate a writer reports: the bits written during the last whole second of media time.
class CRateMeter {
 public:
  void Add(REFERENCE_TIME start, LONG bytes);
  LONG Bits() const { return m_bits; }

 private:
  int64_t m_second = -1;
  int64_t m_bytes = 0;
  LONG m_bits = 0;
};

// A writer's position: how far every open stream has come, the earliest of their last sample
// times. Each stream's own time would make it jump back and forth as audio and video take turns
// (a job's progress read 0, 100, 75). A stream counts from its first sample until it ends.
class CStreamsPosition {
 public:
  void Reset(size_t streams);
  // The position to register after `stream` delivered a sample starting at `start`.
  REFERENCE_TIME Add(size_t stream, REFERENCE_TIME start);
  void End(size_t stream);

 private:
  std::vector<REFERENCE_TIME> m_last;  // INT64_MIN: no sample yet, or ended
};
