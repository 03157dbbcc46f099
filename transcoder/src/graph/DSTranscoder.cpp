// The engine's construction: the profile, and the one graph that serves every job of it.
#include "graph/DSTranscoder.h"

#include <cmath>
#include <utility>

#include "graph/RunningObjectTableRegister.h"
#include "graph/SingleSourceLoader.h"
#include "graph/WriterInfo.h"
#include "pcmresampler/yarrowin.h"
#include "standin/filters.h"
#include "velmora/ExceptInfo.h"
#include "StatusCode.h"
#include "Text.h"

namespace qvt {

namespace {

// Builds the DirectShow graph for a loaded profile and keeps it for the engine's later operations.
// Initialize needs a profile from SetProfile; it gathers everything in a local Build and moves it
// into the members only when the outcome is no failure. BuildGraph loads the source, prepares the
// shared video and audio chains, then lets each job take a free output pin, add its encoders and
// end in a writer or null renderers. Statuses above 200 stop the build, while lesser problems are
// kept in Build::partial and returned at the end. Broken preconditions are thrown and turned into
// a status in Initialize.
constexpr const char16_t* kFnInitialize = u"qvt::CDSTranscoder::Initialize";
// The narrow twin of the name above: log lines take this one, the exceptions take the wide one.
constexpr const char* kFnInit = "qvt::CDSTranscoder::Initialize";

// The line comes from the caller, since __LINE__ written here would name this helper for every
// failure. The expression is only text for the report, so it need not match the variable names at
// the call.
[[noreturn]] void ThrowDshow(int32_t line, const char16_t* expression, HRESULT hr) {
  throw CDshowExceptInfo(kDSTranscoderSource, line, kFnInitialize, expression, hr);
}

// QueryPinInfo adds a reference to the filter it returns. Attach takes that reference over without
// adding another, so the returned pointer releases it exactly once; a plain assignment would leak
// the filter.
CComPtr<IBaseFilter> OwnerOf(IPin* pin, int32_t line, const char16_t* expression) {
  PIN_INFO info{};
  const HRESULT hr = pin->QueryPinInfo(&info);
  if (FAILED(hr)) ThrowDshow(line, expression, hr);
  CComPtr<IBaseFilter> owner;
  owner.Attach(info.pFilter);
  return owner;
}

CComPtr<IPin> PinByMajorType(IBaseFilter* filter, const GUID& major, int32_t line, const char16_t* expression) {
  CComPtr<IPin> pin;
  const HRESULT hr = FindPinByMajorType(filter, major, PINDIR_OUTPUT, false, &pin);
  if (FAILED(hr)) ThrowDshow(line, expression, hr);
  return pin;
}

// Looks the pin up by its identifier, such as "In" or "Out", and throws when the filter has no
// such pin, so callers can use the result without a check.
CComPtr<IPin> NamedPin(IBaseFilter* filter, const char16_t* id, int32_t line, const char16_t* expression) {
  CComPtr<IPin> pin;
  const HRESULT hr = filter->FindPin(id, &pin);
  if (FAILED(hr)) ThrowDshow(line, expression, hr);
  return pin;
}

// True when the pin offers a media type of this subtype; the enumerator's failure throws.
bool OffersSubtype(IPin* pin, const GUID& subtype, int32_t line, const char16_t* expression) {
  CComPtr<IEnumMediaTypes> types;
  const HRESULT hr = pin->EnumMediaTypes(&types);
  if (FAILED(hr)) ThrowDshow(line, expression, hr);
  AM_MEDIA_TYPE* mt = nullptr;
  bool found = false;
  while (!found && types->Next(1, &mt, nullptr) == S_OK) {
    // The comparison must come before the delete, which frees the media type. Types are fetched
    // one at a time and the loop stops at the first match, so none is left unfreed.
    found = mt->subtype == subtype;
    DeleteMediaType(mt);
  }
  return found;
}

// The comparison is exact, with no tolerance: a matrix that is off by a rounding error counts as a
// turn, and the picture is then decoded and transformed.
bool IsIdentity(const std::array<double, 9>& m) { return m == std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}; }

// The first media type's PCM layout, where its format block really is a WAVEFORMATEX.
struct PcmLayout {
  bool pcm_subtype = false;
  bool wave_format = false;  // the fields below were read
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t samples_per_sec = 0;
  uint16_t bits_per_sample = 0;
};

// Reads only the first type the pin offers, and a pin offering none throws. The fields are copied
// out before the media type is freed, so the result holds no pointer into it.
PcmLayout FirstTypeLayout(IPin* pin) {
  CComPtr<IEnumMediaTypes> types;
  HRESULT hr = pin->EnumMediaTypes(&types);
  if (FAILED(hr)) ThrowDshow(__LINE__, u"audio_source_pin->EnumMediaTypes(&mt_enum)", hr);
  AM_MEDIA_TYPE* mt = nullptr;
  if (types->Next(1, &mt, nullptr) != S_OK) {
    if (mt) DeleteMediaType(mt);
    throw CExceptInfo(kDSTranscoderSource, __LINE__, kFnInitialize, u"mt_enum->Next(1, &temp_mt, 0) == ((HRESULT)0L)");
  }
  PcmLayout layout;
  layout.pcm_subtype = mt->subtype == MEDIASUBTYPE_PCM;
  // Only a block that is what it says is read: another format type or a short block leaves
  // the layout unknown, and the resampler then decides the output.
  if (mt->formattype == FORMAT_WaveFormatEx && mt->pbFormat && mt->cbFormat >= sizeof(WAVEFORMATEX) - sizeof(WORD)) {
    // A WAVEFORMATEX is 18 bytes and its last 2 are cbSize, which is not read here. A 16-byte
    // block, the older PCM form without that field, is therefore long enough, while one of 14
    // bytes is not.
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
    layout.wave_format = true;
    layout.format_tag = wfx->wFormatTag;
    layout.channels = wfx->nChannels;
    layout.samples_per_sec = wfx->nSamplesPerSec;
    layout.bits_per_sample = wfx->wBitsPerSample;
  }
  DeleteMediaType(mt);
  return layout;
}

// Keeps the first partial status of the build.
void NotePartial(int32_t& partial, int32_t status) {
  // Later ones are dropped: when the play time is unknown and a job also finds no audio stream,
  // Initialize reports PlayTimeNotAvailable, because ReadPlayTime runs before the jobs.
  if (partial == Ok) partial = status;
}

}  // namespace

// What one Initialize builds; released as it unwinds unless committed.
struct CDSTranscoder::Build {
  // Members are destroyed in reverse order, so being declared first makes the graph the last
  // reference this record drops, after the registration, the filters and the pins.
  CComPtr<IGraphBuilder> graph;
  std::unique_ptr<CRunningObjectTableRegister> registration;
  // The last two start as the source filter, or null when it has no such stream. The chain
  // builders then move them on to the filter whose unconnected output pins the jobs take: a tee, a
  // decoder, a transform or the subtitle filter.
  CComPtr<IBaseFilter> source, video_source, audio_source;
  bool rotate = false;
  std::array<double, 9> matrix{};
  int64_t play_time = 0;
  std::unique_ptr<SubtitleFileInfo> subtitle;
  size_t video_jobs = 0, audio_jobs = 0;
  bool decode_per_job = false;                   // several video jobs over a coded stream
  CComPtr<IPin> bypassed_video, bypassed_audio;  // the source's own pins, when not encoded
  std::vector<CComPtr<IBaseFilter>> writers;
  int32_t partial = Ok;
};

CDSTranscoder::CDSTranscoder(LoggerPtr logger) : m_logger(std::move(logger)) {
  m_stop_event = compat::CreateEvent("", true, false);
}

CDSTranscoder::~CDSTranscoder() {
  CScopeTrace trace(m_logger, "qvt::CDSTranscoder::~CDSTranscoder");
  // Close runs first, while COM is still initialized and the event handle still exists.
  Close();
  if (m_co_initialized) ::CoUninitialize();
  if (m_transcoding_event) compat::CloseEvent(m_transcoding_event);
}

int32_t CDSTranscoder::SetProfile(const char* xml, int32_t length) {
  return LoadProfileInto(xml, length, m_logger, m_profile, m_error_text);
}

int32_t CDSTranscoder::Initialize() {
  CScopeTrace trace(m_logger, kFnInit);
  if (!m_profile) {
    QVT_LOG(m_logger, kError, kFnInit) << "No profile is assigned";
    return OperationNotAllowed;
  }
  if (!m_co_initialized) {
    ::CoInitialize(nullptr);
    m_co_initialized = true;
  }
  int32_t result = Ok;
  Build b;
  std::u16string full_text;
  try {
    // The Build is declared outside the try block, so what was made before a throw stays alive
    // through the handlers and is released when Initialize returns.
    result = BuildGraph(b);
  } catch (const CExceptInfo& e) {
    m_error_text = e.GetDescription();
    full_text = e.GetFullText();
    result = Exception;
  } catch (const std::exception& e) {
    m_error_text = full_text = Utf8ToWide(e.what());
    result = Exception;
  }
  if (result == Exception) {
    // The whole text: an exception raised with only its expression has no description.
    QVT_LOG(m_logger, kFatal, kFnInit) << "exception=" << full_text;
    QVT_LOG(m_logger, kInfo, kFnInit) << "initialize result= " << GetStatusName(Exception);
    return Exception;
  }
  // Nothing has been moved into the graph, source or writer members yet, so a failed build leaves
  // them as they were. A partial status that IsFailure does not count goes on to the commit below
  // and is returned to the caller.
  if (IsFailure(result)) return result;
  m_graph = b.graph;
  m_source = b.source;
  m_registration = std::move(b.registration);
  m_writers = std::move(b.writers);
  m_subtitle_file = std::move(b.subtitle);
  m_play_time = b.play_time;
  QVT_LOG(m_logger, kInfo, kFnInit) << "initialize result= " << GetStatusName(result);
  return result;
}

int32_t CDSTranscoder::BuildGraph(Build& b) {
  HRESULT hr = b.graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL);
  if (FAILED(hr))
    throw CWin32ExceptInfo(kDSTranscoderSource, __LINE__, kFnInitialize, u"builder.CoCreateInstance(CLSID_FilterGraph)",
                           static_cast<uint32_t>(hr));
  b.registration = std::make_unique<CRunningObjectTableRegister>(b.graph);
  QVT_LOG(m_logger, kDebug, kFnInit) << "start loading source filter";
  const std::shared_ptr<CSourceProfile>& source = m_profile->GetSource();
  if (!source) return InvalidXml;

  CComPtr<IBaseFilter> source_filter;
  {
    // The loader lives only in this block: the matrix, the duration thread and the filter have to
    // be taken out of it before the block ends.
    CSingleSourceLoader loader(b.graph, &source->m_filter_module, m_logger);
    LoadResult<IBaseFilter> loaded = std::visit(loader, source->m_source);
    if (loaded.second > 200) {
      QVT_LOG(m_logger, kError, kFnInit) << "failed to load source=" << GetStatusName(loaded.second);
      return loaded.second;
    }
    double matrix[9];
    // The matrix means something only when this returns true, and each later use of b.matrix
    // checks b.rotate first.
    b.rotate = loader.GetVideoDisplayMatrix(matrix);
    std::copy(matrix, matrix + 9, b.matrix.begin());
    if (auto duration_thread = loader.TakeDurationThread()) {
      // The list belongs to the engine and not to the Build, hence the lock, and the thread object
      // stays owned after the loader is gone.
      std::lock_guard<std::mutex> lock(m_aux_lock);
      m_aux_threads.push_back(std::move(duration_thread));
    }
    source_filter = loaded.first;
  }
  QVT_LOG(m_logger, kDebug, kFnInit) << "end loading source filter";
  // A loader may answer a status of 200 or less and still have no filter; that counts as an
  // unknown format.
  if (!source_filter) return UnknownFileFormat;
  b.source = source_filter;
  CComPtr<IPin> probe;
  if (SUCCEEDED(FindPinByMajorType(source_filter, MEDIATYPE_Video, PINDIR_OUTPUT, false, &probe)))
    b.video_source = source_filter;
  // The pointer must be empty before its address is passed again, or the video pin it holds would
  // leak.
  probe.Release();
  if (SUCCEEDED(FindPinByMajorType(source_filter, MEDIATYPE_Audio, PINDIR_OUTPUT, false, &probe)))
    b.audio_source = source_filter;
  if (!b.video_source && !b.audio_source) {
    QVT_LOG(m_logger, kError, kFnInit) << "splitter parses no audio visual stream.";
    return SourceHasNoStream;
  }

  // This has to precede the jobs, since BuildJob passes the play time to every writer it loads.
  b.play_time = ReadPlayTime(b.graph, source_filter, b.partial);
  b.subtitle = LoadSubtitle(m_logger, *source);
  // The counts steer the chains: one job of a kind may bypass encoding, several need a tee. A job
  // with both profiles adds to both counts.
  for (size_t i = 0; i < m_profile->GetJobCount(); ++i) {
    if (m_profile->GetJob(i).GetVideoProfile()) ++b.video_jobs;
    if (m_profile->GetJob(i).GetAudioProfile()) ++b.audio_jobs;
  }
  if (b.video_source && b.video_jobs > 0) {
    const int32_t status = BuildVideoChain(b);
    if (status > 200) return status;
  }
  if (b.audio_source && b.audio_jobs > 0) {
    const int32_t status = BuildAudioChain(b);
    if (status > 200) return status;
  }
  // The jobs come after both chains, because the bypassed pins and the tees they draw on are
  // settled there.
  for (size_t i = 0; i < m_profile->GetJobCount(); ++i) {
    const int32_t status = BuildJob(b, m_profile->GetJob(i));
    if (status > 200) return status;
  }
  QVT_LOG(m_logger, kDebug, kFnInit) << "end graph building";

  // 0xFFFFFFFF stands for no start time. The seconds are widened before the multiplication: 500 s
  // gives 5,000,000,000 units of 100 ns, more than 32 bits hold. A start of 0 needs no seek, and
  // the offset is stored only once the seek has succeeded.
  if (source->m_start_time != 0xFFFFFFFFu) {
    const uint64_t position = uint64_t{source->m_start_time} * 10000000u;
    if (position > 0) {
      if (FAILED(SeekGraph(b.graph, source_filter, static_cast<LONGLONG>(position)))) return FailedToSeek;
      m_start_offset = static_cast<int64_t>(position);
    }
  }
  if (source->m_playback_rate != 1) {
    CComPtr<IMediaFilter> filter;
    // Without a reference clock the graph is not paced to real time and runs as fast as its
    // filters can.
    if (SUCCEEDED(b.graph.QueryInterface(&filter))) filter->SetSyncSource(nullptr);
  }
  return b.partial;
}

// The play time in 100 ns units, 0 when unknown. Before any writer is in the graph the graph
// has no renderer to ask, so the source's own seeking answers; a negative time counts as 0.
int64_t CDSTranscoder::ReadPlayTime(IGraphBuilder* graph, IBaseFilter* source, int32_t& partial) {
  LONGLONG duration = 0;
  bool known = false;
  CComPtr<IMediaSeeking> seeking;
  // The graph's answer counts only when it is above 0. The source is asked next, then its video
  // pin and its audio pin, and from these any successful answer is taken, even 0.
  if (SUCCEEDED(graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking))) &&
      SUCCEEDED(seeking->GetDuration(&duration)) && duration > 0)
    known = true;
  seeking.Release();
  if (!known && SUCCEEDED(source->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking))) &&
      SUCCEEDED(seeking->GetDuration(&duration)))
    known = true;
  seeking.Release();
  for (const GUID* major : {&MEDIATYPE_Video, &MEDIATYPE_Audio}) {
    if (known) break;
    CComPtr<IPin> pin;
    if (SUCCEEDED(FindPinByMajorType(source, *major, PINDIR_OUTPUT, false, &pin)) &&
        SUCCEEDED(pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking))) &&
        SUCCEEDED(seeking->GetDuration(&duration)))
      known = true;
    seeking.Release();
  }
  if (!known) {
    QVT_LOG(m_logger, kWarning, kFnInit) << "play time is not available";
    NotePartial(partial, PlayTimeNotAvailable);
    return 0;
  }
  if (duration < 0) duration = 0;
  const double seconds = static_cast<double>(duration) / 10000000.0;
  // The limit is 2^31 - 1 whole seconds. A duration of 900,000,000 is 90 s and passes; one at or
  // beyond the limit becomes 0, the value for unknown, without noting a partial status.
  if (duration / 10000000 >= 2147483647) {
    QVT_LOG(m_logger, kWarning, kFnInit) << "incorrect play time(= " << seconds << "sec) resets to 0";
    return 0;
  }
  QVT_LOG(m_logger, kInfo, kFnInit) << "play time= " << seconds << "sec";
  return duration;
}

// Leaves its result in the Build: several video jobs get a tee in b.video_source, while a single
// one gets either b.bypassed_video or the end of a decoded chain. BuildGraph calls it only when
// there is a video stream and at least one video job.
int32_t CDSTranscoder::BuildVideoChain(Build& b) {
  QVT_LOG(m_logger, kDebug, kFnInit) << "load video decoder";
  CComPtr<IPin> pin =
      PinByMajorType(b.video_source, MEDIATYPE_Video, __LINE__,
                     u"FindPinByMajorType(video_source_filter, MEDIATYPE_Video, PINDIR_OUTPUT, FALSE, &video_src_pin)");
  // A turned picture is always decoded and turned, so that no job gets it sideways.
  const bool turn = b.rotate && !IsIdentity(b.matrix);
  if (b.video_jobs > 1) {
    // YUY2 is an uncompressed picture, so when the source offers it and nothing has to be turned,
    // the stream is fanned out as it is, with no decoder.
    const bool yuy2 = OffersSubtype(pin, MEDIASUBTYPE_YUY2, __LINE__, u"video_src_pin->EnumMediaTypes(&mt_enum)");
    if (!yuy2 || turn) {
      // The H.264 encoder codes the size it is given and there is no scaler of its own: the
      // coded stream is fanned out and each job decodes it at its own size (and turns it).
      b.decode_per_job = true;
      b.video_source = LoadTeeFilter(pin, b.graph);
      return Ok;
    }
    CComPtr<IPin> out =
        PinByMajorType(b.video_source, MEDIATYPE_Video, __LINE__,
                       u"FindPinByMajorType(video_source_filter, MEDIATYPE_Video, PINDIR_OUTPUT, FALSE, &out_pin)");
    b.video_source = LoadTeeFilter(out, b.graph);
    return Ok;
  }

  CVideoProfile* profile = nullptr;
  // Exactly one job has a video profile at this point, so the loop finds it and the dereference
  // below is valid.
  for (size_t i = 0; i < m_profile->GetJobCount() && !profile; ++i) profile = m_profile->GetJob(i).GetVideoProfile();
  // A bypassed pin carries the coded stream straight to the writer, where no subtitle can be drawn
  // and no turn applied. Either of them therefore forces decoding, whatever the profile allows.
  if (!b.subtitle && !turn && IsSkipVideoEncoding(*profile, pin)) {
    b.bypassed_video = pin;
    return Ok;
  }
  const int32_t decoded = DecodeForJob(b, *profile, pin);
  if (decoded > 200) return decoded;
  if (b.subtitle) {
    QVT_LOG(m_logger, kDebug, kFnInit) << "subtitle filter";
    LoadResult<IBaseFilter> sub = LoadSubtitleFilter(b.graph, *b.subtitle);
    // A missing subtitle does not fail the job: `pin` still points at the decoded picture and the
    // chain goes on without the subtitle filter.
    if (sub.second >= 200) {
      QVT_LOG(m_logger, kWarning, kFnInit) << "failed to load subtitle filter= " << GetStatusName(sub.second);
      NotePartial(b.partial, FailedToLoadSubtitle);
    } else {
      CComPtr<IPin> in;
      HRESULT hr = FindPinByIndex(sub.first, PINDIR_INPUT, 0, &in);
      if (FAILED(hr)) ThrowDshow(__LINE__, u"FindPinByIndex(fs.first, PINDIR_INPUT, 0, &vob_sub_in_pin)", hr);
      QVT_LOG(m_logger, kInfo, kFnInit) << "connecting video decoder -> VobSub";
      if (FAILED(b.graph->ConnectDirect(pin, in, nullptr))) {
        QVT_LOG(m_logger, kWarning, kFnInit) << "failed to connect to vobsub";
        NotePartial(b.partial, FailedToLoadSubtitle);
      } else {
        // `pin` moves on only after the connection has succeeded, so a refused one leaves the
        // decoder's output as the end of the chain.
        pin = NamedPin(sub.first, u"Out", __LINE__, u"fs.first->FindPin(L\"Out\", &vob_sub_out_pin)");
      }
    }
  }
  // The chain may end in the decoder, the transform or the subtitle filter, so the pin itself is
  // asked which filter it belongs to. BuildJob later looks for a free output on that filter.
  b.video_source = OwnerOf(pin, __LINE__, u"video_src_pin->QueryPinInfo(&pi)");
  return Ok;
}

// Works in the order bypass, decode, tee. Decoding comes before the tee, so several jobs share one
// decoder and each adds only its own resampler and encoder.
int32_t CDSTranscoder::BuildAudioChain(Build& b) {
  CComPtr<IPin> pin = PinByMajorType(
      b.audio_source, MEDIATYPE_Audio, __LINE__,
      u"FindPinByMajorType(audio_source_filter, MEDIATYPE_Audio, PINDIR_OUTPUT, FALSE, &audio_source_pin)");
  if (b.audio_jobs == 1) {
    const CAudioProfile* profile = nullptr;
    for (size_t i = 0; i < m_profile->GetJobCount() && !profile; ++i) profile = m_profile->GetJob(i).GetAudioProfile();
    if (IsSkipAudioEncoding(*profile, pin)) {
      b.bypassed_audio = pin;
      return Ok;
    }
  }
  QVT_LOG(m_logger, kDebug, kFnInit) << "examine audio src output type to determine for decoder to be connected";
  // A source that already offers PCM needs no decoder, and b.audio_source stays the source filter.
  if (!OffersSubtype(pin, MEDIASUBTYPE_PCM, __LINE__, u"audio_source_pin->EnumMediaTypes(&mt_enum)")) {
    QVT_LOG(m_logger, kDebug, kFnInit) << "load LAV audio decoder";
    CComPtr<IBaseFilter> decoder;
    if (FAILED(CreateFilter(CLSID_LAVAudioDecoder, &decoder))) return LoadLavAudioDecoderFailed;
    HRESULT hr = b.graph->AddFilter(decoder, u"audio decoder");
    if (FAILED(hr)) ThrowDshow(__LINE__, u"builder->AddFilter(decoder, L\"audio decoder\")", hr);
    QVT_LOG(m_logger, kDebug, kFnInit) << "\tadded LAV audio decoder";
    QVT_LOG(m_logger, kDebug, kFnInit) << "\tsetting LAV audio decoder";
    CComPtr<ILAVAudioSettings> settings;
    hr = decoder.QueryInterface(&settings);
    if (FAILED(hr))
      throw CWin32ExceptInfo(kDSTranscoderSource, __LINE__, kFnInitialize,
                             u"decoder->QueryInterface(IID_ILAVAudioSettings, (void**)&lav_audio_decoder)",
                             static_cast<uint32_t>(hr));
    // Runtime mode resets the decoder to its defaults and keeps changes out of the user's saved
    // settings, so it must come before the other settings.
    settings->SetRuntimeConfig(TRUE);
    for (int codec = 0; codec <= 18; ++codec) settings->SetFormatConfiguration(codec, TRUE);
    // With bitstreaming off the decoder puts out decoded samples instead of passing the coded
    // audio through, which the resampler and encoder could not use.
    for (int codec = 0; codec <= 4; ++codec) settings->SetBitstreamConfig(codec, FALSE);
    const BOOL sample_formats[] = {TRUE, FALSE, TRUE, TRUE, TRUE, FALSE};
    for (int format = 0; format < 6; ++format) settings->SetSampleFormat(format, sample_formats[format]);
    settings->SetAutoAVSync(FALSE);
    settings->SetAllowRawSPDIFInput(FALSE);
    settings->SetAudioDelay(FALSE, 0);
    settings->SetDRC(FALSE, 0);
    settings->SetDTSHDFraming(FALSE);
    settings->SetExpand61(FALSE);
    settings->SetExpandMono(FALSE);
    settings->SetOutputStandardLayout(FALSE);
    QVT_LOG(m_logger, kDebug, kFnInit) << "\tconnecting src -> LAV audio decoder";
    CComPtr<IPin> in = NamedPin(decoder, u"In", __LINE__, u"decoder->FindPin(L\"In\", &decoder_in_pin)");
    // Connecting comes after all the settings, because the output types the decoder offers depend
    // on them.
    if (FAILED(b.graph->ConnectDirect(pin, in, nullptr))) return AudioDecoderNotAccept;
    b.audio_source = decoder;
  }
  if (b.audio_jobs > 1) {
    CComPtr<IPin> out =
        PinByMajorType(b.audio_source, MEDIATYPE_Audio, __LINE__,
                       u"FindPinByMajorType(audio_source_filter, MEDIATYPE_Audio, PINDIR_OUTPUT, FALSE, &out_pin)");
    b.audio_source = LoadTeeFilter(out, b.graph);
  }
  return Ok;
}

// Collects the pins of one job, bypassed or encoded, and connects them to its writer. Bypassed
// pins skip the encoder branches below; a stream the source lacks is noted as partial, and the job
// goes on with what is left.
int32_t CDSTranscoder::BuildJob(Build& b, const CJobProfile& job) {
  CVideoProfile* video = job.GetVideoProfile();
  const CAudioProfile* audio = job.GetAudioProfile();
  if (!video && !audio)
    throw CExceptInfo(kDSTranscoderSource, __LINE__, kFnInitialize, u"video_profile || audio_profile");
  // A job's writer takes the source pins bypassed for it and its own encoders' pins, never the
  // pins an earlier job's writer already took.
  // Bypassed pins come first, as the bypass decisions are taken before the jobs.
  std::vector<CComPtr<IPin>> pins;
  if (video && b.bypassed_video) pins.push_back(b.bypassed_video);
  if (audio && b.bypassed_audio) pins.push_back(b.bypassed_audio);
  if (video && !b.bypassed_video) {
    QVT_LOG(m_logger, kDebug, kFnInit) << "\tload video";
    if (b.video_source) {
      CComPtr<IPin> pin;
      // A tee offers a fresh output once the previous one is connected, so each job finds its own
      // pin here. With a single job this is the free output of the decoded chain or of the source.
      HRESULT hr = FindUnconnectedPin(b.video_source, PINDIR_OUTPUT, &pin);
      if (FAILED(hr))
        ThrowDshow(__LINE__, u"FindUnconnectedPin(video_source_filter, PINDIR_OUTPUT, &video_src_pin)", hr);
      if (b.decode_per_job) {
        // `pin` enters as the tee's coded output and leaves as this job's decoded picture, which
        // is what the encoder below is connected to.
        const int32_t status = DecodeForJob(b, *video, pin);
        if (status > 200) return status;
      }
      LoadResult<IBaseFilter> encoder = LoadVideoEncoder(*video, pin, b.graph);
      if (encoder.second > 200) return encoder.second;
      pins.push_back(
          PinByMajorType(encoder.first, MEDIATYPE_Video, __LINE__,
                         u"FindPinByMajorType(fsr.first, MEDIATYPE_Video, PINDIR_OUTPUT, FALSE, &encoder_pin)"));
    } else {
      QVT_LOG(m_logger, kWarning, kFnInit) << "Source media has no video stream";
      NotePartial(b.partial, SourceHasNoVideo);
    }
  }
  if (audio && !b.bypassed_audio) {
    if (b.audio_source) {
      CComPtr<IPin> pin;
      HRESULT hr = FindUnconnectedPin(b.audio_source, PINDIR_OUTPUT, &pin);
      if (FAILED(hr))
        ThrowDshow(__LINE__, u"FindUnconnectedPin(audio_source_filter, PINDIR_OUTPUT, &audio_source_pin)", hr);
      // When the format already fits, `pin` is unchanged; otherwise it becomes the resampler's
      // output. The encoder is connected to whichever it is.
      const int32_t resampled = LoadResampler(*audio, pin, b.graph);
      if (resampled != Ok) return resampled;
      QVT_LOG(m_logger, kDebug, kFnInit) << "load audio encoder";
      LoadResult<IBaseFilter> encoder = LoadAudioEncoder(*audio, pin, b.graph);
      if (encoder.second > 200) return encoder.second;
      pins.push_back(
          PinByMajorType(encoder.first, MEDIATYPE_Audio, __LINE__,
                         u"FindPinByMajorType(fsr.first, MEDIATYPE_Audio, PINDIR_OUTPUT, FALSE, &encoder_pin)"));
    } else {
      QVT_LOG(m_logger, kWarning, kFnInit) << "Source media has no audio stream";
      NotePartial(b.partial, SourceHasNoAudio);
    }
  }
  if (const COutputProfile* output = job.GetOutputProfile()) {
    QVT_LOG(m_logger, kDebug, kFnInit) << "\tload writer";
    LoadResult<IBaseFilter> writer = LoadSinkFilter(*output, pins, b.graph, b.play_time);
    if (writer.second > 200) return writer.second;
    b.writers.push_back(writer.first);
    return Ok;
  }
  b.writers.emplace_back();  // keeps the writers in job order
  // Without an output profile each pin ends in a null renderer, which discards the samples. A
  // renderer that cannot be made is skipped and does not fail the job.
  for (const CComPtr<IPin>& pin : pins) {
    CComPtr<IBaseFilter> renderer;
    if (FAILED(CreateFilter(CLSID_NullRenderer, &renderer))) continue;
    b.graph->AddFilter(renderer, nullptr);
    CComPtr<IPin> in;
    if (SUCCEEDED(renderer->FindPin(u"In", &in))) b.graph->ConnectDirect(pin, in, nullptr);
  }
  return Ok;
}

// The job's own decoder (scaling to its size) and, for a turned picture, the transform; `pin`
// becomes the decoded picture.
int32_t CDSTranscoder::DecodeForJob(Build& b, CVideoProfile& profile, CComPtr<IPin>& pin) {
  // The box holds the picture as it is shown: for a quarter turn the decoder, which scales
  // before the turn, fits it into the box turned the other way. Scaling first also leaves the
  // turn the fewest pixels to move.
  if (b.rotate && std::fabs(b.matrix[1]) > std::fabs(b.matrix[0])) {
    // A quarter turn has its weight off the diagonal: with a first row of 0, 1, 0 the test is 1 >
    // 0. A 720 x 1280 box is then given to the decoder as 1280 x 720, and the turn brings the
    // picture back to 720 x 1280. A half turn, with -1 first, keeps the box.
    CVideoProfile::Resize box = profile.GetResize();
    std::swap(box.m_size.cx, box.m_size.cy);
    profile.SetResize(box);
  }
  LoadResult<IPin> decoded = LoadVideoFfdshow(&profile, pin, b.graph);
  if (decoded.second > 200) return decoded.second;
  pin = decoded.first;
  if (b.rotate) {
    LoadResult<IPin> turned =
        LoadVideoTransformer(reinterpret_cast<const double(&)[9]>(*b.matrix.data()), pin, b.graph);
    // A matrix the transform cannot handle ends the build here: its status 347 is above 200.
    if (turned.second > 200) return turned.second;
    pin = turned.first;
    // The decoder wrote back the size from before the turn. It is cleared so that the encoder,
    // which gets this same profile next, does not take it for the size of the turned picture.
    profile.SetResize(CVideoProfile::Resize{});
  }
  return Ok;
}

// Puts the PCM resampler in front of the encoder when the first type is not 16-bit PCM of at
// most two channels at the profile's rate and channel count; `pin` becomes its output.
int32_t CDSTranscoder::LoadResampler(const CAudioProfile& profile, CComPtr<IPin>& pin, IGraphBuilder* graph) {
  // A rate or channel count of 0 in the profile accepts the source's own. With both 0, 16-bit
  // stereo at 48000 Hz passes untouched, but six channels still need the resampler; a profile rate
  // of 44100 needs it for the stereo source too.
  const PcmLayout layout = FirstTypeLayout(pin);
  const bool needed =
      !layout.pcm_subtype || !layout.wave_format || layout.format_tag != 1 || layout.bits_per_sample != 16 ||
      layout.channels > 2 ||
      (profile.GetSampleRate() != 0 && static_cast<uint32_t>(profile.GetSampleRate()) != layout.samples_per_sec) ||
      (profile.GetChannel() != 0 && profile.GetChannel() != layout.channels);
  if (!needed) return Ok;
  QVT_LOG(m_logger, kDebug, kFnInit) << "\tloading Yarrowin";
  CComPtr<IBaseFilter> resampler;
  HRESULT hr = CreateFilter(CLSID_Yarrowin, &resampler);
  if (FAILED(hr)) {
    QVT_LOG(m_logger, kError, kFnInit) << "\tfailed to load Yarrowin=" << int32_t{hr};
    return LoadQviPcmResamplerFailed;
  }
  hr = graph->AddFilter(resampler, u"pcm resampler");
  if (FAILED(hr)) ThrowDshow(__LINE__, u"builder->AddFilter(resampling_filter, L\"pcm resampler\")", hr);
  CComPtr<IYarrowin> settings;
  hr = resampler.QueryInterface(&settings);
  if (FAILED(hr))
    throw CWin32ExceptInfo(kDSTranscoderSource, __LINE__, kFnInitialize,
                           u"resampling_filter->QueryInterface(IID_IYarrowin, (void**)&resampler)",
                           static_cast<uint32_t>(hr));
  // More than two channels (or none known) become stereo: the resampler makes one or two.
  uint32_t channels = profile.GetChannel() > 0 ? static_cast<uint32_t>(profile.GetChannel()) : layout.channels;
  if (channels == 0 || channels > 2) channels = 2;
  // The profile's rate wins, then the source's. When the layout could not be read that is 0, and
  // 48000 is used.
  int32_t rate = profile.GetSampleRate() > 0 ? profile.GetSampleRate() : static_cast<int32_t>(layout.samples_per_sec);
  if (rate <= 0) rate = 48000;
  // The output format is set before the input and the encoder are connected, so that both
  // connections are made with it in place.
  hr = settings->SetOutputFormat(channels, rate);
  if (FAILED(hr)) {
    QVT_LOG(m_logger, kError, kFnInit) << "\tfailed to set the resampler's output= " << channels << "ch " << rate
                                       << "Hz";
    return LoadQviPcmResamplerFailed;
  }
  CComPtr<IPin> in = NamedPin(resampler, u"In", __LINE__, u"resampling_filter->FindPin(L\"In\", &resampler_in_pin)");
  hr = graph->ConnectDirect(pin, in, nullptr);
  if (FAILED(hr)) ThrowDshow(__LINE__, u"builder->ConnectDirect(audio_source_pin, resampler_in_pin, NULL)", hr);
  pin = NamedPin(resampler, u"Out", __LINE__, u"resampling_filter->FindPin(L\"Out\", &resampler_out_pin)");
  return Ok;
}

}  // namespace qvt
