/*
 * Answers three lookups from constant maps: status code to name, event code to name, and filter
 * class id to failure status. The name functions return pointers to string literals, with a fixed
 * text for an unknown code, so callers get no null and have nothing to free. The maps are not
 * changed once built, so threads can search them without a lock.
 */
#include "StatusCode.h"

#include <map>

namespace qvt {

namespace {

// Both tables are function-local statics: C++ initialises them once even when the main thread
// and the seek listener ask for a first name at the same time.
const std::map<int32_t, const char16_t*>& StatusNames() {
  // The keys are plain numbers that repeat the StatusCode enum, and the compiler does not compare
  // the two. A status added only to the enum is reported as "Unknown Status"; a number entered
  // twice here keeps its first name.
  static const std::map<int32_t, const char16_t*> names{
      {0, u"Ok"},
      {101, u"PartialVideo"},
      {102, u"PartialAudio"},
      {103, u"SourceHasNoVideo"},
      {104, u"SourceHasNoAudio"},
      {105, u"OperationNotCompleted"},
      {106, u"FailedToLoadSubtitle"},
      {107, u"InvalidPlayTime"},
      {108, u"PlayTimeNotAvailable"},
      {201, u"FileNotFound"},
      {202, u"OperationNotAllowed"},
      {203, u"TranscoderNotFound"},
      {204, u"InvalidIndex"},
      {205, u"InvalidJobId"},
      {206, u"InvalidArgument"},
      {207, u"InitTimeout"},
      {208, u"OperationTimeOut"},
      {209, u"InvalidCommandArgument"},
      {210, u"NoAvailableBindingPort"},
      {211, u"InvalidXml"},
      {212, u"NotWork"},
      {213, u"InvalidSocketInputStreamFormat"},
      {214, u"NotInitialized"},
      {215, u"NotImplemented"},
      {216, u"FileNotCreated"},
      {217, u"InsufficientMemory"},
      {301, u"SourceHasNoStream"},
      {302, u"UnknownFileFormat"},
      {303, u"UnsupportedFormat"},
      {304, u"VideoDecoderNotAccept"},
      {305, u"VideoEncoderNotAccept"},
      {306, u"FailedToSeek"},
      {307, u"AudioDecoderNotAccept"},
      {308, u"AudioEncoderNotAccept"},
      {309, u"LoadingMediaFileFailed"},
      {310, u"FailedToInitializeRtpWriter"},
      {311, u"FailedToInitializeTsWriter"},
      {312, u"LoadDrivanneFailed"},
      {313, u"LoadVorlickSourceFailed"},
      {314, u"LoadLavSourceFailed"},
      {315, u"LoadAsfReaderFailed"},
      {316, u"LoadMp4MuxerFailed"},
      {317, u"LoadFlvMuxerFailed"},
      {318, u"LoadLavAudioDecoderFailed"},
      {319, u"LoadVideoFfdshowFailed"},
      {320, u"LoadQviH264V4EncoderFailed"},
      {321, u"LoadMarvoltFailed"},
      {322, u"LoadIppH264EncoderFailed"},
      {323, u"LoadUmcMpeg2EncoderFailed"},
      {324, u"LoadQviRtpWriterFailed"},
      {325, u"LoadTovalenFailed"},
      {326, u"LoadQviPcmResamplerFailed"},
      {327, u"LoadMyFreeCodecFilterFailed"},
      {328, u"LoadSourceFilterFailed"},
      {329, u"LoadIppAacEncoderFailed"},
      {330, u"LoadQviIppH264EncoderFailed"},
      {331, u"LoadQviUmcTsMuxerFailed"},
      {332, u"FailedToInitializeQviUmcTsMuxer"},
      {333, u"OldffdshowVideoFilter"},
      {334, u"LoadLavVideoDecoderFailed"},
      {335, u"LoadCustomVideoDecoderFailed"},
      {336, u"InvalidPixelSize"},
      {337, u"MediaAccessAuthFailed"},
      {338, u"LoadCloudStorageReaderFailed"},
      {339, u"NotSufficientBuffer"},
      {340, u"LoadDirectVobSubFailed"},
      {341, u"InvalidSubtitle"},
      {342, u"LoadQuilletFlvSourceFailed"},
      {343, u"LoadHttpSourceFilterFailed"},
      {344, u"LoadFfmTsMuxerFilterFailed"},
      {345, u"FailedToInitializeMp4Writer"},
      {346, u"LoadVideoTransformFilterFailed"},
      {347, u"InvalidVideoTransformMatrix"},
      {10000, u"Exception"},
  };
  return names;
}

const std::map<int32_t, const char16_t*>& EventNames() {
  // These keys are the enumerators themselves, so a renumbering in the header carries over. Event
  // and status numbers overlap: 0 is NoEvent here but Ok in the status table, so a code must go to
  // the matching function.
  static const std::map<int32_t, const char16_t*> names{
      {NoEvent, u"NoEvent"},
      {EosEvent, u"EosEvent"},
      {AbortEvent, u"AbortEvent"},
      {AbnormalTerminationEvent, u"AbnormalTerminationEvent"},
      {DataFlowTimeOut, u"DataFlowTimeOut"},
  };
  return names;
}

// {FD501041-8EBE-11CE-8183-00AA00577DA2}
constexpr Guid kMyFreeCodecFilter{0xFD501041, 0x8EBE, 0x11CE, {0x81, 0x83, 0x00, 0xAA, 0x00, 0x57, 0x7D, 0xA2}};

// Built before main runs, as the loaders expect it ready.
const std::map<Guid, int32_t> kUserFilterFailures{
    {kMyFreeCodecFilter, LoadMyFreeCodecFilterFailed},
};

}  // namespace

const char16_t* GetStatusName(int32_t code) {
  const auto& names = StatusNames();
  // Gaps in the numbering take the fallback as well: 347 has a name, while 200 and 348 give
  // "Unknown Status".
  const auto it = names.find(code);
  return it == names.end() ? u"Unknown Status" : it->second;
}

const char16_t* GetEventName(int32_t code) {
  const auto& names = EventNames();
  const auto it = names.find(code);
  return it == names.end() ? u"Unknown Event" : it->second;
}

// For the one class id in the table the result is 327, whatever the fallback; another id returns
// the caller's fallback unchanged. The table is a namespace-scope object, so do not call this from
// the static initialisers of other source files: C++ does not fix the order between them, and the
// map might not be built yet.
int32_t GetUserFilterFailureStatus(const Guid& clsid, int32_t fallback) {
  const auto it = kUserFilterFailures.find(clsid);
  return it == kUserFilterFailures.end() ? fallback : it->second;
}

}  // namespace qvt
