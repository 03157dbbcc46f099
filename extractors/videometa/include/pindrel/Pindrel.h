// Pindrel: the video metadata reader. Plain exports; not re-entrant (one parse at a time).
#pragma once

#include <cstdint>

#define PINDREL_API __attribute__((visibility("default")))

extern "C" {

// 17 slots; texts are NUL-terminated and owned by the record, null when absent.
struct VideoMetaGeneral {
  int32_t unused0;
  char* title;
  char* date;
  char* comment;
  char* duration;  // "hh:mm:ss"
  int32_t unused5;
  char* videoCodec;
  char* audioCodec;
  int32_t width;    // -1 when unknown
  int32_t height;   // -1 when unknown
  int32_t bitRate;  // bits per second, -1 when unknown
  int32_t unused11;
  char* genre;
  char* copyright;
  char* audioChannels;
  int32_t unused15;
  char* author;
};

struct VideoMetaFile {
  int32_t unused0;
  char* text1;
  char* text2;
  char* text3;
  char* fileName;
  char* filePath;
  char* mimeType;
  char* caption;
  char* fileSize;
  int32_t unused9;
  int32_t unused10;
  char* text11;
  void* unused12;
  void* unused13;
  void* unused14;
  int32_t unused15;
  char* modifiedTime;  // "%Y-%m-%d %H:%M:%S" UTC
};

struct VideoMetaRecord {
  VideoMetaGeneral* general;
  VideoMetaFile* file;
};

// 0 when the driver instance was made, 2 when it exists already.
PINDREL_API int VideoMetaInitialize();
// 0 after destroying the driver instance, 2 when there is none.
PINDREL_API int VideoMetaTerminate();
// Reads `path` (UTF-8) and writes its key frame as JPEG to `jpegPath`; null when nothing was read.
PINDREL_API VideoMetaRecord* VideoMetaParse(const char* path, const char* jpegPath);
// 1 after releasing `record` (null accepted), 0 without a driver instance.
PINDREL_API int VideoMetaRelease(VideoMetaRecord* record);
// 2 without a driver instance; 11 otherwise (no caption text reaches the store).
PINDREL_API int SetVideoCaptionInfo(VideoMetaRecord** record);
}
