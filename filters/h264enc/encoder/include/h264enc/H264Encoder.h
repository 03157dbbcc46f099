// The six functions of the H.264 encoder. The caller serialises all calls on one record; coded
// pictures come back through param->callback on the encoder's output thread, in frame order.
#pragma once

#include "h264enc/H264Param.h"

namespace marvolt {

// Checks and adjusts the settings, allocates the encoder and starts its threads.
int brolH264EncodeInit(brolH264Param* param);
// The sequence / picture parameter set NAL unit into out_buf; out_len receives its size.
int brolH264EncodeSeqPara(brolH264Param* param);
int brolH264EncodePicPara(brolH264Param* param);
// Copies the frame at param->input and queues it; blocks while three frames wait.
// Sizes, when the caller gives them, are checked: param->in_size below the frame's size or
// param->out_size below width x height x 3 / 2 gives H264_ERR_BUFFER and nothing is queued.
int brolH264Encode(brolH264Param* param, int idrRequest, void* user);
// Queues the end and returns once every picture has been delivered and the threads have ended.
int brolH264EncodeLast(brolH264Param* param);
int brolH264EncodeClose(brolH264Param* param);

}  // namespace marvolt
