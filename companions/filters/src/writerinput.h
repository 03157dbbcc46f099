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

// A writer's inputs: "Input 0" from the start and one more each time every input is connected,
// and the seeking pass-through. Both writers are renderers to the graph, whose seeking goes
// upstream through their first input. Pins and pass-through go with this object.
class CWriterInputs {
 public:
  CWriterInputs(CBaseFilter* filter, CCritSec* lock, CWriterInputPin::Sink* sink, HRESULT* phr);
  ~CWriterInputs();
  CWriterInputs(const CWriterInputs&) = delete;
  CWriterInputs& operator=(const CWriterInputs&) = delete;

  // The filter's GetPinCount and GetPin, under the filter's lock.
  int Count();
  CBasePin* Pin(int n);
  // Adds "Input n" when every input is connected; true when one was added (the filter then
  // increments its pin version). The caller holds the filter's lock.
  bool AddIfNoneFree();
  // The pass-through is made on the first question, under the filter's lock.
  HRESULT QueryPosition(LPUNKNOWN owner, REFIID riid, void** ppv);

  // The caller holds the filter's lock.
  const std::vector<CWriterInputPin*>& Pins() const { return m_pins; }
  // Null until the first seeking question.
  CRendererPosPassThru* Position() const { return m_position; }

 private:
  CBaseFilter* m_filter;
  CCritSec* m_lock;
  CWriterInputPin::Sink* m_sink;
  std::vector<CWriterInputPin*> m_pins;
  CRendererPosPassThru* m_position = nullptr;
};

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
