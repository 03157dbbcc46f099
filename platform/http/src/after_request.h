// The socket thread's side of a job run after a request (CnC::VXLRunAfterRequest).
#pragma once

namespace vxl_http {

// Called once an answer has been written whole, before its connection closes: inside such a
// job, notes whether other work was waiting for this thread by then.
void NoteAnswerWritten();

}  // namespace vxl_http
