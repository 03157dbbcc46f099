// What the two filters of the library share between their pins and their muxer: the input type
// check, one muxer track built from a connected pin's media type, the muxer's set-up and the
// outcome of each put, and the guard that keeps exceptions inside a COM method.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "dshow/filter.h"
#include "velmora/ExceptInfo.h"
#include "tswriter/mpeg2_muxer.h"
#include "tswriter/sample_muxer.h"

namespace tswriter {

// H.264 (Annex B or AVC1) or MPEG-2 video, raw or ADTS AAC audio, each with a format block of
// the length its type needs; VFW_E_TYPE_NOT_ACCEPTED otherwise.
HRESULT CheckMuxInputType(const CMediaType* pmt);

// Appends the track of one connected pin to `params` and says in `input` how its samples become
// access units; adds the stream's bit rate to `totalBitrate`. A failure leaves `params` and
// `input` unchanged.
HRESULT AddMuxTrack(const CMediaType& mt, CMPEG2MuxerParams& params, TrackInput* input, int64_t* totalBitrate);

// Initialises the output's writer; the steps and a failure are logged.
UMC::Status InitTsWriter(UMC::DataWriter& writer, UMC::DataWriterParams* params);

// Initialises `muxer` over `params`; a failure is logged with the writer and the tracks the
// muxer was given.
UMC::Status InitTsMuxer(qvi::mux::CMpeg2Muxer& muxer, CMPEG2MuxerParams& params);

// What a put of `stream`'s sample means for the filter: a dropped sample is logged and muxing
// goes on (S_OK); a failure is logged and is E_FAIL.
HRESULT PutOutcome(PutResult result, UMC::Status status, int stream);

// Once the first sample is through: the zero offset is fixed from here on.
void SettleZeroOffset(StampClock& clock);

// The class factory's creation function of a filter: null and the failure when it cannot be made.
template <class Filter>
CUnknown* CreateFilterInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* filter = new (std::nothrow) Filter(pUnk, &hr);
  if (filter != nullptr && FAILED(hr)) {
    delete filter;
    filter = nullptr;
  }
  if (phr != nullptr) *phr = filter != nullptr ? hr : E_OUTOFMEMORY;
  return filter;
}

// No exception leaves a COM method: what the writers, sockets and playlists raise is logged and
// becomes the method's failure (the HRESULT a failed system call carries, else E_FAIL).
template <class F>
HRESULT Guarded(const char* method, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    DbgLog((LOG_ERROR, 1, "[ERROR] %s: out of memory", method));
    return E_OUTOFMEMORY;
  } catch (const qvt::CWin32ExceptInfo& e) {
    // A failed system call keeps its cause (a full disk, a read-only folder) for the caller.
    DbgLog((LOG_ERROR, 1, "[ERROR] %s: %s", method, e.what()));
    const auto hr = static_cast<HRESULT>(e.GetCode());
    return FAILED(hr) ? hr : E_FAIL;
  } catch (const std::exception& e) {
    DbgLog((LOG_ERROR, 1, "[ERROR] %s: %s", method, e.what()));
    return E_FAIL;
  } catch (...) {
    DbgLog((LOG_ERROR, 1, "[ERROR] %s: unknown exception", method));
    return E_FAIL;
  }
}

}  // namespace tswriter
