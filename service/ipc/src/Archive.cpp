/*
 * Extends Boost's text archives with a raw UTF-16 string form and with length checks on reading. A
 * wide string is saved as a unit count, one separator and two bytes per unit, low byte first. The
 * loaders read the count, hold it against remaining() and only then allocate, so an impossible
 * length ends in an input_stream_error exception. Values must be loaded in the order they were
 * saved, since raw bytes carry no type marker.
 */
#include "vxlipc/Archive.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/basic_text_oarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/archive/impl/text_oarchive_impl.ipp>

namespace boost {
namespace archive {
// Boost's own library holds these templates only for its own archive classes. The .ipp headers
// above supply the bodies, and these lines emit them for the two derived archives; without them
// the link fails.
template class detail::archive_serializer_map<vxlipc::DmsOArchive>;
template class basic_text_oarchive<vxlipc::DmsOArchive>;
template class text_oarchive_impl<vxlipc::DmsOArchive>;
template class detail::archive_serializer_map<vxlipc::DmsIArchive>;
template class basic_text_iarchive<vxlipc::DmsIArchive>;
template class text_iarchive_impl<vxlipc::DmsIArchive>;
}  // namespace archive
}  // namespace boost

namespace vxlipc {

DmsOArchive::DmsOArchive(std::ostream& os, unsigned int flags) : base(os, flags) {
  // Writer and reader must agree on no_header: otherwise the reader takes the first value for the
  // header, or the header for a value.
  if ((flags & boost::archive::no_header) == 0) init();
}

void DmsOArchive::save(const std::u16string& text) {
  const std::size_t units = text.size();
  *this->This() << units;
  // Puts out the single space that load() drops with is.get(), also for an empty text. Example:
  // the units 0041 20AC become "2", a space and the bytes 41 00 AC 20.
  this->This()->newtoken();
  std::string bytes;
  bytes.reserve(units * 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xff));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

DmsIArchive::DmsIArchive(std::istream& is, std::size_t payloadBytes, unsigned int flags)
    : base(is, flags), payloadBytes_(payloadBytes) {
  if ((flags & boost::archive::no_header) == 0) init();
}

std::size_t DmsIArchive::remaining() const {
  // in_avail() counts what the stream buffer already holds, so the payload should be in memory
  // before loading. payloadBytes_ is a fixed upper cap and is not reduced as values are read.
  const std::streamsize avail = is.rdbuf() ? is.rdbuf()->in_avail() : 0;
  if (avail <= 0) return 0;
  const auto left = static_cast<std::size_t>(avail);
  return left < payloadBytes_ ? left : payloadBytes_;
}

void DmsIArchive::load(std::u16string& text) {
  std::size_t units = 0;
  *this->This() >> units;
  // One separating space, then two bytes per unit: a length beyond that fails before allocating.
  const std::size_t left = remaining();
  // Dividing avoids the overflow that units * 2 could have. With 5 bytes left, 2 units pass: one
  // space and four bytes.
  if (left == 0 || units > (left - 1) / 2) {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
  }
  is.get();
  std::string bytes(units * 2, '\0');
  is.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::size_t>(is.gcount()) != bytes.size()) {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
  }
  text.resize(units);
  for (std::size_t i = 0; i < units; ++i) {
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended into the
    // other half of the unit.
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
}

void DmsIArchive::load(std::string& text) {
  std::size_t size = 0;
  *this->This() >> size;
  const std::size_t left = remaining();
  if (size > 0 && (left == 0 || size > left - 1)) {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
  }
  text.resize(size);
  // The separator of an empty string stays unread; the next formatted read skips it as white
  // space.
  if (size == 0) return;
  is.get();
  is.read(text.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::size_t>(is.gcount()) != size) {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
  }
}

void DmsIArchive::load_override(boost::serialization::collection_size_type& count) {
  base::load_override(count);
  // Every element takes at least one token and its separator: two bytes.
  if (static_cast<std::size_t>(count) > remaining() / 2) {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
  }
}

}  // namespace vxlipc
