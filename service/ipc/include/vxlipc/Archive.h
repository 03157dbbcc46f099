#pragma once
// Text archives of the IPC records. Wide text travels as UTF-16 code units, two bytes each, low
// byte first; the stock text archives would write the platform's 4-byte wchar_t, so these derived
// archives carry their own save and load of std::u16string.
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/level.hpp>
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

// Wide strings are archive primitives (no class information), like std::wstring in Boost.
BOOST_CLASS_IMPLEMENTATION(std::u16string, boost::serialization::primitive_type)

namespace vxlipc {

class DmsOArchive : public boost::archive::text_oarchive_impl<DmsOArchive> {
  using base = boost::archive::text_oarchive_impl<DmsOArchive>;
  friend class boost::archive::detail::interface_oarchive<DmsOArchive>;
  friend class boost::archive::detail::common_oarchive<DmsOArchive>;
  friend class boost::archive::basic_text_oarchive<DmsOArchive>;
  friend class boost::archive::save_access;

 public:
  explicit DmsOArchive(std::ostream& os, unsigned int flags = 0);
  ~DmsOArchive() override = default;

 protected:
  template <class T>
  void save(const T& t) {
    base::save(t);
  }
  void save(const std::u16string& text);
};

class DmsIArchive : public boost::archive::text_iarchive_impl<DmsIArchive> {
  using base = boost::archive::text_iarchive_impl<DmsIArchive>;
  friend class boost::archive::detail::interface_iarchive<DmsIArchive>;
  friend class boost::archive::detail::common_iarchive<DmsIArchive>;
  friend class boost::archive::basic_text_iarchive<DmsIArchive>;
  friend class boost::archive::load_access;

 public:
  // `payloadBytes` bounds every length the archive announces: a string or list can never hold
  // more than the payload it came in, so nothing is allocated for a hostile length.
  DmsIArchive(std::istream& is, std::size_t payloadBytes, unsigned int flags = 0);
  ~DmsIArchive() override = default;

 protected:
  template <class T>
  void load(T& t) {
    base::load(t);
  }
  void load(std::u16string& text);
  // The archive's own signature is a narrow string: bounded like every other length.
  void load(std::string& text);

  template <class T>
  void load_override(T& t) {
    base::load_override(t);
  }
  void load_override(boost::serialization::collection_size_type& count);

 private:
  std::size_t remaining() const;
  std::size_t payloadBytes_;
};

}  // namespace vxlipc
