/*
 * Ties each filter's CLSID to the static function that builds it and to a display name, so that
 * the filters can be created by CLSID. It has to run before the first such creation.
 */
#include "decoder.h"
#include "dshow/graph.h"
#include "encoders.h"
#include "http.h"
#include "mp4writer.h"
#include "readers.h"
#include "renderer.h"
#include "rtpwriter.h"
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
  // One class serves both splitter CLSIDs. A creator function is given only the outer unknown and
  // the result pointer, not the CLSID asked for, so each CLSID needs a creator of its own.
  CoRegisterClassFactory(CLSID_LAVSplitter, &CAvSplitter::CreateLav, u"LAV Splitter");
  CoRegisterClassFactory(CLSID_VorlickSplitter, &CAvSplitter::CreateVorlick, u"Vorlick Splitter");
  CoRegisterClassFactory(CLSID_HttpSource, &CHttpSource::CreateInstance, u"HTTP Source");
  CoRegisterClassFactory(CLSID_DirectVobSub, &CVobSubFilter::CreateInstance, u"DirectVobSub");
  CoRegisterClassFactory(CLSID_UmcMp4Writer, &CMp4Writer::CreateInstance, u"UMC MP4 Writer");
  CoRegisterClassFactory(CLSID_QviRtpWriter, &CQviRtpWriter::CreateInstance, u"QVI RTP Writer");
  CoRegisterClassFactory(CLSID_RtpReader, &CRtpReader::CreateInstance, u"RTP Reader");
  CoRegisterClassFactory(CLSID_WMAsfReader, &CAsfReader::CreateInstance, u"ASF Reader");
  // The four encoders share CAvEncoder in the same way: a further variant needs its own creator as
  // well as a line here.
  CoRegisterClassFactory(CLSID_QviH264V4Encoder, &CAvEncoder::CreateV4, u"QVI H264V4 Encoder");
  CoRegisterClassFactory(CLSID_QviIppH264Encoder, &CAvEncoder::CreateIpp, u"QVI IPP H264V2 Encoder");
  CoRegisterClassFactory(CLSID_UmcMpeg2Encoder, &CAvEncoder::CreateMpeg2, u"QVI MPEG2 Encoder");
  CoRegisterClassFactory(CLSID_IppAacEncoder, &CAvEncoder::CreateIppAac, u"QVI AAC Encoder");
}
