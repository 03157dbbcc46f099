#include "decoder.h"
#include "dshow/graph.h"
#include "http.h"
#include "mp4writer.h"
#include "readers.h"
#include "renderer.h"
#include "source.h"
#include "subtitles.h"
#include "standin/filters.h"
#include "tee.h"

void StandInRegisterFilters() {
  DShowRegisterClasses();
  CoRegisterClassFactory(CLSID_LAVSource, &CAvSource::CreateInstance, u"LAV Splitter Source");
  CoRegisterClassFactory(CLSID_LAVAudioDecoder, &CAudioDecoder::CreateInstance, u"LAV Audio Decoder");
  CoRegisterClassFactory(CLSID_FfdshowVideoDecoder, &CVideoDecoder::CreateInstance, u"ffdshow Video Decoder");
  CoRegisterClassFactory(CLSID_InfTee, &CInfTee::CreateInstance, u"Infinite Pin Tee Filter");
  CoRegisterClassFactory(CLSID_NullRenderer, &CNullRenderer::CreateInstance, u"Null Renderer");
  CoRegisterClassFactory(CLSID_LAVSplitter, &CAvSplitter::CreateLav, u"LAV Splitter");
  CoRegisterClassFactory(CLSID_VorlickSplitter, &CAvSplitter::CreateVorlick, u"Vorlick Splitter");
  CoRegisterClassFactory(CLSID_HttpSource, &CHttpSource::CreateInstance, u"HTTP Source");
  CoRegisterClassFactory(CLSID_DirectVobSub, &CVobSubFilter::CreateInstance, u"DirectVobSub");
  CoRegisterClassFactory(CLSID_UmcMp4Writer, &CMp4Writer::CreateInstance, u"UMC MP4 Writer");
  CoRegisterClassFactory(CLSID_RtpReader, &CRtpReader::CreateInstance, u"RTP Reader");
  CoRegisterClassFactory(CLSID_WMAsfReader, &CAsfReader::CreateInstance, u"ASF Reader");
}
