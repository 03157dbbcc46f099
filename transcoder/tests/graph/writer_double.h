// A writer double registered under the writers' class ids: two input pins that take any type,
// every private interface of the writers, each call written to a log, and results the test sets.
#pragma once

#include <string>
#include <vector>

#include "dshow/streams.h"
#include "standin/filters.h"
#include "tswriter/tovalen.h"

namespace qvt::test {

struct WriterScript {
  std::vector<std::string> calls;
  HRESULT set_file_name = S_OK, initialize = S_OK, set_index = S_OK, set_duration = S_OK, file_sink = S_OK,
          socket_sink = S_OK;
  bool answers_segmenter = true;
};
WriterScript& Script();
// Registers the double under the TS writer's, the segmenter's and the RTP writer's class ids.
void RegisterWriterDouble();

}  // namespace qvt::test
