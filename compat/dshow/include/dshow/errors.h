// Result codes of the media graph, with the values filter code and callers compare against.
#pragma once

#include "com/types.h"

// The codes in this group have bit 31 clear, so SUCCEEDED accepts them. A caller that tests for
// success alone cannot tell them from S_OK; it has to compare with the particular code to notice
// the difference.
constexpr HRESULT VFW_S_NO_MORE_ITEMS = MakeHresult(0x00040103u);
// Shares its low 16 bits, 0x022D, with VFW_E_DUPLICATE_NAME. The top bit decides whether the
// duplicate was tolerated or made the call fail.
constexpr HRESULT VFW_S_DUPLICATE_NAME = MakeHresult(0x0004022Du);
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = MakeHresult(0x00040237u);
constexpr HRESULT VFW_S_PARTIAL_RENDER = MakeHresult(0x00040242u);
constexpr HRESULT VFW_S_NO_STOP_TIME = MakeHresult(0x00040270u);

// From here on bit 31 is set, which makes the signed 32-bit HRESULT negative, and that is what
// FAILED tests. For example 0x80040200 splits into the failure bit, facility 4
// (interface-specific) and code 0x0200.
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MakeHresult(0x80040200u);
constexpr HRESULT VFW_E_INVALIDSUBTYPE = MakeHresult(0x80040201u);
constexpr HRESULT VFW_E_NEED_OWNER = MakeHresult(0x80040202u);
constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = MakeHresult(0x80040203u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = MakeHresult(0x80040204u);
constexpr HRESULT VFW_E_FILTER_ACTIVE = MakeHresult(0x80040205u);
constexpr HRESULT VFW_E_NO_TYPES = MakeHresult(0x80040206u);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MakeHresult(0x80040207u);
constexpr HRESULT VFW_E_INVALID_DIRECTION = MakeHresult(0x80040208u);
constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHresult(0x80040209u);
constexpr HRESULT VFW_E_NO_ALLOCATOR = MakeHresult(0x8004020Au);
constexpr HRESULT VFW_E_RUNTIME_ERROR = MakeHresult(0x8004020Bu);
constexpr HRESULT VFW_E_BUFFER_NOTSET = MakeHresult(0x8004020Cu);
constexpr HRESULT VFW_E_BUFFER_OVERFLOW = MakeHresult(0x8004020Du);
constexpr HRESULT VFW_E_BADALIGN = MakeHresult(0x8004020Eu);
constexpr HRESULT VFW_E_ALREADY_COMMITTED = MakeHresult(0x8004020Fu);
constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = MakeHresult(0x80040210u);
constexpr HRESULT VFW_E_NOT_COMMITTED = MakeHresult(0x80040211u);
constexpr HRESULT VFW_E_SIZENOTSET = MakeHresult(0x80040212u);
constexpr HRESULT VFW_E_NO_CLOCK = MakeHresult(0x80040213u);
constexpr HRESULT VFW_E_NO_SINK = MakeHresult(0x80040214u);
constexpr HRESULT VFW_E_NO_INTERFACE = MakeHresult(0x80040215u);
constexpr HRESULT VFW_E_NOT_FOUND = MakeHresult(0x80040216u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = MakeHresult(0x80040217u);
constexpr HRESULT VFW_E_CANNOT_RENDER = MakeHresult(0x80040218u);
constexpr HRESULT VFW_E_CHANGING_FORMAT = MakeHresult(0x80040219u);
// The numbering jumps from 0x0219 to 0x0223 here and has further gaps below, so a code cannot be
// derived from its position in the list.
constexpr HRESULT VFW_E_STATE_CHANGED = MakeHresult(0x80040223u);
constexpr HRESULT VFW_E_NOT_STOPPED = MakeHresult(0x80040224u);
constexpr HRESULT VFW_E_NOT_PAUSED = MakeHresult(0x80040225u);
constexpr HRESULT VFW_E_NOT_RUNNING = MakeHresult(0x80040226u);
constexpr HRESULT VFW_E_WRONG_STATE = MakeHresult(0x80040227u);
constexpr HRESULT VFW_E_START_TIME_AFTER_END = MakeHresult(0x80040228u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MakeHresult(0x8004022Au);
constexpr HRESULT VFW_E_SAMPLE_REJECTED = MakeHresult(0x8004022Bu);
constexpr HRESULT VFW_E_SAMPLE_REJECTED_EOS = MakeHresult(0x8004022Cu);
constexpr HRESULT VFW_E_DUPLICATE_NAME = MakeHresult(0x8004022Du);
constexpr HRESULT VFW_E_TIMEOUT = MakeHresult(0x8004022Eu);
constexpr HRESULT VFW_E_INVALID_FILE_FORMAT = MakeHresult(0x8004022Fu);
// The sum gives 0x80040230, the value right after VFW_E_INVALID_FILE_FORMAT.
constexpr HRESULT VFW_E_NOT_ALLOWED_TO_SAVE = MakeHresult(0x8004022Fu + 1);
constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = MakeHresult(0x80040249u);
constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = MakeHresult(0x80040251u);
constexpr HRESULT VFW_E_NO_TIME_FORMAT_SET = MakeHresult(0x80040252u);
constexpr HRESULT VFW_E_NO_TIME_FORMAT = MakeHresult(0x80040253u);
constexpr HRESULT VFW_E_UNSUPPORTED_STREAM = MakeHresult(0x80040265u);
// Stands out of numeric order: 0x0256 follows 0x0265. Search the whole list for a value before
// adding a new code, since two equal constants would compile without complaint.
constexpr HRESULT VFW_E_CIRCULAR_GRAPH = MakeHresult(0x80040256u);
