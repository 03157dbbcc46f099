// Metadata and user-data boxes (ISO/IEC 14496-12 clause 8.10, 8.11; hint information; XMP).
#pragma once

#include <string>

#include "Box.h"

// Declares the boxes that carry descriptive data in an MP4 file: metadata containers, item tables,
// tags, XML and hint descriptions. An object is built from a box header that was already read and
// is then filled by its ParseBox, so until that call the fields hold just their defaults. The
// bytes come from the reader passed in, and the results stay in public members.
class CMetaBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CUserDataBox : public CBox {
 public:
  // In the initialiser the outer parentType is the member and the inner one the argument. This
  // value replaces the default given at the member's declaration.
  CUserDataBox(const CBox& header, uint32_t parentType = 0) : CBox(header), parentType(parentType) {}
  int ParseBox(CBitStreamReader& r) override;
  // Four-character code of the enclosing box. MovieBoxes.cpp passes moov or trak here; 0 means
  // that the creator named no parent.
  uint32_t parentType = 0;
};

class CMecoBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CMetaboxRelationBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t firstMetaboxHandlerType = 0, secondMetaboxHandlerType = 0, metaboxRelation = 0;
};

class CCopyrightBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t pad = 0;
  // Packed ISO 639-2/T letters, each stored as its character code minus 0x60: "und" is 21, 14, 4.
  uint32_t language[3] = {};
  std::string notice;
};

class CTagBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t Pad = 0;
  uint32_t Language[3] = {};
  std::string TagString;
};

class CXMPMetadataBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  std::string XMPMetadata;
};

class CItemLocationBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  // Has no default initialisers, unlike Item, so create it as Extent{} or set each member before
  // reading it.
  struct Extent {
    uint64_t index, offset, length;
  };
  struct Item {
    uint32_t itemId = 0, reserved = 0, constructionMethod = 0, dataReferenceIndex = 0;
    uint64_t baseOffset = 0;
    uint32_t extentCount = 0;
    std::vector<Extent> extents;
  };
  // In the iloc format the four sizes are byte widths of the variable-length fields that follow,
  // and a width of 0 means that the field is absent.
  uint32_t offsetSize = 0, lengthSize = 0, baseOffsetSize = 0, indexSize = 0, itemCount = 0;
  std::vector<Item> items;
};

class CItemInfoBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t entryCount = 0;
};

class CItemInfoEntry : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t itemId = 0, itemProtectionIndex = 0;
  std::string itemName, contentType, contentEncoding;
  uint32_t extensionType = 0, itemType = 0;
  std::string itemUriType;
};

class CItemInfoExtension : public CBox {
 public:
  using CBox::CBox;
  // Pure virtual, so this type serves as a base only and a concrete extension must bring its own
  // parser.
  int ParseBox(CBitStreamReader& r) override = 0;
};

class CFDItemInfoExtension : public CItemInfoExtension {
 public:
  using CItemInfoExtension::CItemInfoExtension;
  int ParseBox(CBitStreamReader& r) override;
  std::string contentLocation, contentMd5;
  uint64_t contentLength = 0, transferLength = 0;
  uint32_t entryCount = 0;
  std::vector<uint32_t> groupIds;
};

class CXMLBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  std::string xml;
};

class CBinaryXMLBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  std::vector<uint8_t> data;
};

class CIlstBox : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  // The 24 bytes outside the value are six 32-bit words. An item of size 28 therefore has 4 value
  // bytes, and value.size() is 5 because of the added zero.
  struct Tag {
    uint32_t itemSize, itemType, dataSize, dataType, typeIndicator, locale;
    std::vector<uint8_t> value;  // item size - 24 value bytes and a terminating zero
  };
  uint32_t TagCount = 0;
  std::vector<Tag> tags;
};

class CTrackSelectionBox : public CFullBox {
 public:
  using CFullBox::CFullBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t switchGroup = 0;
  std::vector<uint32_t> attributeList;
};

class CMovieHintInformation : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CRtpMovieHintInformation : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  uint32_t descriptionformat = 0;
  std::string sdptext;
};

class CTrackHintInformation : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
};

class CRtpTrackSdpHintInformation : public CBox {
 public:
  using CBox::CBox;
  int ParseBox(CBitStreamReader& r) override;
  std::string sdptext;
};
