// Parsers of outside input without I/O: the configuration file, image headers and the first bytes
// of media files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace arlenth {

// "key=value" lines; '#' starts a comment line; blanks around keys and values are trimmed.
// Lines without '=' and keys outside the known set are ignored.
std::map<std::string, std::string> ParseConfig(const std::string& text);

// Width and height from the first bytes of a JPEG (SOFn), PNG (IHDR), GIF or BMP file; false
// when the bytes are none of these or are cut short.
bool ImageSize(const uint8_t* data, size_t size, int* width, int* height);

// Whether a file starts with a File Type box (ISO/IEC 14496-12 4.3: size, "ftyp", major_brand)
// whose brand is one of an MP4, QuickTime or 3GPP audio or video file.
bool IsMediaFileType(const uint8_t* data, size_t size);

// The length of the ID3v2 tag at the start of data, header and footer included; 0 when none
// starts there. As FFmpeg's ff_id3v2_match and ff_id3v2_tag_len (ID3v2.4, 3.1: a syncsafe size
// after the flags; a footer when flag 0x10 is set).
size_t Id3TagLength(const uint8_t* data, size_t size);

// The size in bytes of the MPEG audio Layer III frame whose header is `header` (ISO/IEC 11172-3
// 2.4.2.3, ISO/IEC 13818-3 2.4.2.3 and its 2.5 extension), as FFmpeg's
// avpriv_mpegaudio_decode_header gives it; 0 for anything else, free format included.
int Layer3FrameSize(uint32_t header);

// Whether `size` bytes, as FFmpeg's MP3 probe looks at its buffer (mp3_read_probe's first run),
// start with `frames` whole MPEG audio Layer III frames of valid headers, none holding more than
// two copies of its header: past an ID3v2 tag as its probe skips one (when more than 16 bytes
// follow it) and any zero bytes. *first: the first frame's header; *alike: whether all the frames
// are of its sample rate and channels (mono or not).
bool MpegAudioRun(const uint8_t* data, size_t size, int frames, uint32_t* first, bool* alike);

}  // namespace arlenth
