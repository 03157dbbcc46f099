// The small media-class kit the TS writer stands on: status codes, class identity by name,
// the data-writer interface, media data and the muxer parameter records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace UMC {

using Status = int32_t;

// The kit's status codes; the integer values are what callers compare and log.
enum : Status {
  UMC_OK = 0,
  UMC_ERR_FAILED = -999,
  UMC_ERR_NOT_INITIALIZED = -998,
  UMC_ERR_TIMEOUT = -987,
  UMC_ERR_NOT_ENOUGH_DATA = -996,
  UMC_ERR_NULL_PTR = -995,
  UMC_ERR_INIT = -899,
  UMC_ERR_SYNC = -897,
  UMC_ERR_NOT_ENOUGH_BUFFER = -896,
  UMC_ERR_END_OF_STREAM = -895,
  UMC_ERR_OPEN_FAILED = -894,
  UMC_ERR_ALLOC = -883,
  UMC_ERR_INVALID_STREAM = -881,
  UMC_ERR_UNSUPPORTED = -879,
  UMC_ERR_NOT_IMPLEMENTED = -878,
  UMC_ERR_INVALID_PARAMS = -876,
};

// Text of a status for log lines; "UNDEF" for codes outside the table.
const char* GetStatusString(Status status);

// Class identity by name: each class answers for its own name and for those of its bases, so a
// record or writer handed around as a base pointer can be tested without RTTI across modules.
#define UMC_DECLARE_IDENTITY(Class, Base)                          \
  static constexpr const char* kClassName = #Class;                \
  const char* GetClassName() const override { return kClassName; } \
  bool IsKindOf(const char* name) const override { return std::strcmp(name, kClassName) == 0 || Base::IsKindOf(name); }

#define UMC_DECLARE_ROOT_IDENTITY(Class)                          \
  static constexpr const char* kClassName = #Class;               \
  virtual const char* GetClassName() const { return kClassName; } \
  virtual bool IsKindOf(const char* name) const { return std::strcmp(name, kClassName) == 0; }

template <class T, class U>
T* DynamicCast(U* object) {
  return object != nullptr && object->IsKindOf(T::kClassName) ? static_cast<T*>(object) : nullptr;
}

class DataWriterParams {
 public:
  UMC_DECLARE_ROOT_IDENTITY(DataWriterParams)
  virtual ~DataWriterParams() = default;
};

// Receives the transport stream: every 188-byte packet whole, or in consecutive fragments that
// add up to 188 bytes.
class DataWriter {
 public:
  UMC_DECLARE_ROOT_IDENTITY(DataWriter)
  virtual ~DataWriter() = default;
  virtual Status Init(DataWriterParams* params) = 0;
  virtual Status Close() = 0;
  virtual Status Reset() = 0;
  // `length` holds the bytes offered on entry and the bytes taken on return.
  virtual Status PutData(const void* data, int32_t& length) = 0;
  virtual Status SetPosition(uint64_t /*position*/) { return UMC_ERR_FAILED; }
  virtual Status GetPosition(uint64_t* /*position*/) { return UMC_ERR_FAILED; }
};

// One access unit on its way into a track: a buffer lent by the muxer, the bytes used in it and
// the time stamps in seconds (a negative DTS means "none").
class MediaData {
 public:
  void SetBufferPointer(uint8_t* buffer, size_t size) {
    m_buffer = buffer;
    m_bufferSize = size;
    m_dataSize = 0;
  }
  uint8_t* GetBufferPointer() const { return m_buffer; }
  size_t GetBufferSize() const { return m_bufferSize; }
  Status SetDataSize(size_t size) {
    if (size > m_bufferSize) return UMC_ERR_NOT_ENOUGH_BUFFER;
    m_dataSize = size;
    return UMC_OK;
  }
  size_t GetDataSize() const { return m_dataSize; }
  void SetTime(double pts, double dts = -1.0) {
    m_pts = pts;
    m_dts = dts;
  }
  double GetPts() const { return m_pts; }
  double GetDts() const { return m_dts; }
  void SetRandomAccess(bool value) { m_randomAccess = value; }
  bool IsRandomAccess() const { return m_randomAccess; }

 private:
  uint8_t* m_buffer = nullptr;
  size_t m_bufferSize = 0;
  size_t m_dataSize = 0;
  double m_pts = 0.0;
  double m_dts = -1.0;
  bool m_randomAccess = false;
};

enum SystemStreamType : int32_t {
  MPEG2_TRANSPORT_STREAM = 4800,
  MPEG2_TRANSPORT_STREAM_TTS = 4801,
  MPEG2_TRANSPORT_STREAM_TTS0 = 4802,
};

enum TrackType : int32_t { UNDEF_TRACK = 0, AUDIO_TRACK = 1, VIDEO_TRACK = 2 };

// Stream types of the kit, mapped to ISO/IEC 13818-1 stream_type values by the PMT writer.
enum StreamCodec : int32_t { UNDEF_STREAM = 0, MPEG2_VIDEO = 18, H264_VIDEO = 384, AAC_AUDIO = 2048 };

// The kit's AAC profile codes (audio object types 1 to 5 map to 4, 1, 8, 2, 16).
enum AacProfile : int32_t {
  AAC_PROFILE_LC = 1,
  AAC_PROFILE_LTP = 2,
  AAC_PROFILE_MAIN = 4,
  AAC_PROFILE_SSR = 8,
  AAC_PROFILE_SBR = 16
};

struct AudioStreamInfo {
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int32_t bitrate = 0;
  int32_t streamType = UNDEF_STREAM;
  int32_t profile = 0;
};

struct VideoStreamInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitrate = 0;
  double frameRate = 0.0;
  int32_t aspectX = 0;
  int32_t aspectY = 0;
  int32_t profile = 0;
  int32_t level = 0;
  int32_t streamType = UNDEF_STREAM;
};

struct BufferParams {
  int32_t preferredInputSize = 0;
  int32_t numberOfFrames = 0;
  int32_t preferredOutputSize = 0;
};

// The stream information is not owned by the plain kit record (see CMPEG2MuxerParams).
struct TrackParams {
  int32_t type = UNDEF_TRACK;
  AudioStreamInfo* audio = nullptr;
  VideoStreamInfo* video = nullptr;
  BufferParams bufferParams;
};

class MuxerParams {
 public:
  UMC_DECLARE_ROOT_IDENTITY(MuxerParams)
  virtual ~MuxerParams() = default;
  MuxerParams() = default;
  MuxerParams(const MuxerParams&) = default;
  MuxerParams& operator=(const MuxerParams&) = default;

  int32_t systemType = MPEG2_TRANSPORT_STREAM;
  std::vector<TrackParams> pTrackParams;
  DataWriter* m_lpDataWriter = nullptr;  // not owned
};

struct ProgramParams {
  uint16_t programNumber = 1;
  uint16_t pmtPid = 0x0010;
};

class MPEG2MuxerParams : public MuxerParams {
 public:
  UMC_DECLARE_IDENTITY(MPEG2MuxerParams, MuxerParams)

  double systemTimeDelay = 0.3;  // seconds between a chunk's output time and its decoding time
  uint16_t transportStreamId = 0;
  std::vector<ProgramParams> programs{ProgramParams{}};
};

}  // namespace UMC
