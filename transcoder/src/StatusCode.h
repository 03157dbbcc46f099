// Status codes of the transcoder and the transcoder events, with their names.
//
// A status is a signed 32-bit number: 0 success, 1 to 200 a partial result that lets the job go
// on, above 200 a failure, 10000 for a caught exception. The names are what the final report
// sends and what the program prints.
#pragma once

#include <cstdint>

#include "Guid.h"

namespace qvt {

enum StatusCode : int32_t {
  Ok = 0,
  PartialVideo = 101,
  PartialAudio = 102,
  SourceHasNoVideo = 103,
  SourceHasNoAudio = 104,
  OperationNotCompleted = 105,
  FailedToLoadSubtitle = 106,
  InvalidPlayTime = 107,
  PlayTimeNotAvailable = 108,
  FileNotFound = 201,
  OperationNotAllowed = 202,
  TranscoderNotFound = 203,
  InvalidIndex = 204,
  InvalidJobId = 205,
  InvalidArgument = 206,
  InitTimeout = 207,
  OperationTimeOut = 208,
  InvalidCommandArgument = 209,
  NoAvailableBindingPort = 210,
  InvalidXml = 211,
  NotWork = 212,
  InvalidSocketInputStreamFormat = 213,
  NotInitialized = 214,
  NotImplemented = 215,
  FileNotCreated = 216,
  InsufficientMemory = 217,
  SourceHasNoStream = 301,
  UnknownFileFormat = 302,
  UnsupportedFormat = 303,
  VideoDecoderNotAccept = 304,
  VideoEncoderNotAccept = 305,
  FailedToSeek = 306,
  AudioDecoderNotAccept = 307,
  AudioEncoderNotAccept = 308,
  LoadingMediaFileFailed = 309,
  FailedToInitializeRtpWriter = 310,
  FailedToInitializeTsWriter = 311,
  LoadDrivanneFailed = 312,
  LoadVorlickSourceFailed = 313,
  LoadLavSourceFailed = 314,
  LoadAsfReaderFailed = 315,
  LoadMp4MuxerFailed = 316,
  LoadFlvMuxerFailed = 317,
  LoadLavAudioDecoderFailed = 318,
  LoadVideoFfdshowFailed = 319,
  LoadQviH264V4EncoderFailed = 320,
  LoadMarvoltFailed = 321,
  LoadIppH264EncoderFailed = 322,
  LoadUmcMpeg2EncoderFailed = 323,
  LoadQviRtpWriterFailed = 324,
  LoadTovalenFailed = 325,
  LoadQviPcmResamplerFailed = 326,
  LoadMyFreeCodecFilterFailed = 327,
  LoadSourceFilterFailed = 328,
  LoadIppAacEncoderFailed = 329,
  LoadQviIppH264EncoderFailed = 330,
  LoadQviUmcTsMuxerFailed = 331,
  FailedToInitializeQviUmcTsMuxer = 332,
  OldffdshowVideoFilter = 333,
  LoadLavVideoDecoderFailed = 334,
  LoadCustomVideoDecoderFailed = 335,
  InvalidPixelSize = 336,
  MediaAccessAuthFailed = 337,
  LoadCloudStorageReaderFailed = 338,
  NotSufficientBuffer = 339,
  LoadDirectVobSubFailed = 340,
  InvalidSubtitle = 341,
  LoadQuilletFlvSourceFailed = 342,
  LoadHttpSourceFilterFailed = 343,
  LoadFfmTsMuxerFilterFailed = 344,
  FailedToInitializeMp4Writer = 345,
  LoadVideoTransformFilterFailed = 346,
  InvalidVideoTransformMatrix = 347,
  Exception = 10000,
};

inline bool IsFailure(int32_t status) { return status > 200; }
inline bool IsPartial(int32_t status) { return status >= 1 && status <= 200; }

// Transcoder events carried from the graph's event thread to the job loop.
enum TranscoderEvent : int32_t {
  NoEvent = 0,
  EosEvent = 1,
  AbortEvent = 2,
  AbnormalTerminationEvent = 3,
  DataFlowTimeOut = 4,
};

// The name of a status, or "Unknown Status"; valid for the life of the process.
const char16_t* GetStatusName(int32_t code);
// The name of a transcoder event, or "Unknown Event"; valid for the life of the process.
const char16_t* GetEventName(int32_t code);

// Status the source loader reports when a user-specified filter of this class id fails to
// load, or `fallback` for a class id the table does not hold.
int32_t GetUserFilterFailureStatus(const Guid& clsid, int32_t fallback);

}  // namespace qvt
