// Runs a filter graph of the stand-in source (an MP4 file) into CTovalen, as the transcoder
// builds it: every source output to a spare input of the writer, the output set up by the
// caller, then run to the end of the stream.
#pragma once

#include <functional>
#include <string>

#include "dshow/graph.h"
#include "tswriter/tovalen.h"

namespace tswriter_test {

// Three seconds of 25 fps baseline H.264 and stereo AAC, the clip of the RTP graph tests.
constexpr char kLiveClip[] =
    "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 "
    "-c:v libx264 -profile:v baseline -g 25 -c:a aac -ac 2 -b:a 96k";

struct StandInRun {
  std::string error;        // empty on success
  double zeroOffset = 0.0;  // the writer's zero offset in seconds
  int inputs = 0;           // source outputs connected
};

// `configure` sets the writer's output and calls Initialize (its failure ends the run);
// `started` runs once the graph runs; `poll` runs every 50 ms until the stream has ended. With
// `onClock` the mux worker paces against the graph's clock (real time); without it the stream
// goes as fast as it is made.
// `writerClass` chooses the filter the source feeds: the TS writer or the on-demand segmenter.
StandInRun RunStandInGraph(const std::string& in, bool onClock, const std::function<HRESULT(IBaseFilter*)>& configure,
                           const std::function<void(IBaseFilter*)>& started = nullptr,
                           const std::function<void()>& poll = nullptr, REFCLSID writerClass = CLSID_Tovalen);

}  // namespace tswriter_test
