/*
 * Formats printf-style text into a fixed UTF-16 buffer. FormatWide parses each conversion into a
 * Spec, then hands numbers to PutNumber, which lets snprintf do the work, and text to PutText,
 * which applies width and precision itself. All output passes through one Sink, which drops what
 * does not fit and ends the buffer with a zero. Arguments are read strictly in format order, so
 * every conversion must take exactly the type that the caller passed.
 */
#include "wformat.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "vxl/text/Utf.h"

namespace vxl {

namespace {

class Sink {
 public:
  Sink(VXLChar* out, int cap) : out_(out), cap_(cap) {}
  void Put(VXLChar c) {
    // One unit stays free for the final zero: a cap of 4 stores three characters. With a cap of 0
    // or less nothing is written.
    if (n_ + 1 < cap_) out_[n_++] = c;
  }
  void PutAscii(const char* s, size_t len) {
    for (size_t i = 0; i < len; ++i) Put(static_cast<unsigned char>(s[i]));
  }
  void Pad(int count, VXLChar c) {
    for (int i = 0; i < count; ++i) Put(c);
  }
  // Returns the number of units stored, not the length the full text would need, so this differs
  // from snprintf when output was cut.
  int Finish() {
    if (cap_ > 0) out_[n_] = 0;
    return n_;
  }

 private:
  VXLChar* out_;
  int cap_;
  int n_ = 0;
};

// A width or precision of -1 means not given, which keeps it apart from an explicit 0.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  bool leftAlign = false;
  enum Size { kInt, kChar, kShort, kLong, kLongLong, kSizeT, kLongDouble } size = kInt;
  bool narrowText = false;  // h or S: narrow text / character
  bool wideText = false;    // l or w: UTF-16 text / character
};

// Width and precision count UTF-16 units, and padding is always spaces. For "%-5.2s" with "abc",
// len becomes 2 and pad 3, giving "ab" and three spaces.
void PutText(Sink& sink, const Spec& sp, const VXLChar* text, int len) {
  if (sp.precision >= 0 && len > sp.precision) len = sp.precision;
  int pad = sp.width > len ? sp.width - len : 0;
  if (!sp.leftAlign) sink.Pad(pad, u' ');
  for (int i = 0; i < len; ++i) sink.Put(text[i]);
  if (sp.leftAlign) sink.Pad(pad, u' ');
}

// Numbers go through the C library with a narrow copy of the conversion spec.
void PutNumber(Sink& sink, const Spec& sp, char conv, va_list& args) {
  // Since args is a reference, each va_arg below also moves FormatWide on to its next argument.
  std::string f = "%" + sp.flags;
  if (sp.width >= 0) f += std::to_string(sp.width);
  if (sp.precision >= 0) f += "." + std::to_string(sp.precision);
  char buf[512];
  int n = 0;
  switch (conv) {
    case 'd':
    case 'i': {
      long long v;
      if (sp.size == Spec::kLongLong)
        v = va_arg(args, long long);
      else if (sp.size == Spec::kSizeT)
        v = va_arg(args, intptr_t);
      else
        v = va_arg(args, int);
      // Short and char arguments arrive promoted to int, so they are cut back here: 70000 with
      // "%hd" prints 4464.
      if (sp.size == Spec::kShort) v = static_cast<short>(v);
      if (sp.size == Spec::kChar) v = static_cast<signed char>(v);
      // The value has been widened to long long, so one "lld" conversion serves every size.
      n = snprintf(buf, sizeof buf, (f + "lld").c_str(), v);
      break;
    }
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      unsigned long long v;
      if (sp.size == Spec::kLongLong)
        v = va_arg(args, unsigned long long);
      else if (sp.size == Spec::kSizeT)
        v = va_arg(args, uintptr_t);
      else
        v = va_arg(args, unsigned int);
      if (sp.size == Spec::kShort) v = static_cast<unsigned short>(v);
      // The unsigned cast drops the upper bits, so -1 with "%hhx" prints ff.
      if (sp.size == Spec::kChar) v = static_cast<unsigned char>(v);
      // For "%08I64X", f is "%08" and the final spec becomes "%08llX".
      n = snprintf(buf, sizeof buf, (f + "ll" + conv).c_str(), v);
      break;
    }
    case 'p':
      n = snprintf(buf, sizeof buf, (f + "p").c_str(), va_arg(args, void*));
      break;
    default: {  // f F e E g G a A
      if (sp.size == Spec::kLongDouble) {
        n = snprintf(buf, sizeof buf, (f + "L" + conv).c_str(), va_arg(args, long double));
      } else {
        n = snprintf(buf, sizeof buf, (f + conv).c_str(), va_arg(args, double));
      }
      break;
    }
  }
  if (n < 0) return;
  // snprintf returns the full length even when it cut the text, so the count is limited to the 511
  // characters that buf can hold.
  sink.PutAscii(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

int FormatWide(VXLChar* out, int cap, const VXLChar* format, va_list argsIn) {
  Sink sink(out, cap);
  if (!format) return sink.Finish();
  va_list args;
  // Reading from a copy leaves the caller's va_list where it was.
  va_copy(args, argsIn);
  static const VXLChar kNull[] = u"(null)";
  const VXLChar* p = format;
  while (*p) {
    if (*p != u'%') {
      sink.Put(*p++);
      continue;
    }
    ++p;
    if (*p == u'%') {
      sink.Put(*p++);
      continue;
    }
    Spec sp;
    while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
      if (*p == u'-') sp.leftAlign = true;
      sp.flags += static_cast<char>(*p++);
    }
    if (*p == u'*') {
      sp.width = va_arg(args, int);
      // A negative width argument means left alignment: -5 acts like "%-5". The flag is also added
      // to the text because PutNumber rebuilds the spec from flags.
      if (sp.width < 0) {
        sp.leftAlign = true;
        sp.flags += '-';
        sp.width = -sp.width;
      }
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (*p++ - u'0');
    }
    if (*p == u'.') {
      ++p;
      // A dot without digits means precision 0, so "%.s" prints no text.
      sp.precision = 0;
      if (*p == u'*') {
        // A negative argument counts as no precision, because later code tests for values of 0 or
        // more.
        sp.precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') sp.precision = sp.precision * 10 + (*p++ - u'0');
      }
    }
    // Length modifiers, the original platform's included (I64, I32, I, w).
    for (bool more = true; more;) {
      switch (*p) {
        case u'h':
          // A second h narrows from short to char; in the same way a second l below widens to long
          // long.
          sp.size = (sp.size == Spec::kShort) ? Spec::kChar : Spec::kShort;
          sp.narrowText = true;
          ++p;
          break;
        case u'l':
          sp.size = (sp.size == Spec::kLong) ? Spec::kLongLong : Spec::kLong;
          sp.wideText = true;
          ++p;
          break;
        case u'w':
          // Affects only text and characters; the size of a number stays as it was.
          sp.wideText = true;
          ++p;
          break;
        case u'L':
          sp.size = Spec::kLongDouble;
          ++p;
          break;
        case u'q':
        case u'j':
          sp.size = Spec::kLongLong;
          ++p;
          break;
        case u'z':
        case u't':
          sp.size = Spec::kSizeT;
          ++p;
          break;
        case u'I':
          if (p[1] == u'6' && p[2] == u'4') {
            sp.size = Spec::kLongLong;
            p += 3;
          } else if (p[1] == u'3' && p[2] == u'2') {
            sp.size = Spec::kInt;
            p += 3;
          } else {
            sp.size = Spec::kSizeT;
            ++p;
          }
          break;
        default:
          more = false;
      }
    }
    // From here "%ld" reads an int, so a 64-bit value needs ll, I64, q or j.
    if (sp.size == Spec::kLong) sp.size = Spec::kInt;  // long was 32 bits on the original platform
    const VXLChar conv = *p;
    // The format ended inside a conversion, so that unfinished part prints nothing.
    if (conv == 0) break;
    ++p;
    switch (conv) {
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o':
      case u'p':
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'a':
      case u'A':
        PutNumber(sink, sp, static_cast<char>(conv), args);
        break;
      case u'c':
      case u'C': {
        int v = va_arg(args, int);
        // Lowercase c is wide and capital C is narrow unless a modifier says otherwise; s and S
        // below follow the same rule.
        bool narrow = (conv == u'C' && !sp.wideText) || (conv == u'c' && sp.narrowText);
        VXLChar c = narrow ? static_cast<VXLChar>(static_cast<unsigned char>(v)) : static_cast<VXLChar>(v);
        PutText(sink, sp, &c, 1);
        break;
      }
      case u's':
      case u'S': {
        bool narrow = (conv == u'S' && !sp.wideText) || (conv == u's' && sp.narrowText);
        if (narrow) {
          const char* s = va_arg(args, const char*);
          if (!s) {
            // 6 is the length of "(null)", which precision can still shorten.
            PutText(sink, sp, kNull, 6);
          } else {
            // Narrow text is read as UTF-8 and converted whole before precision applies, so it
            // must end in a zero even when a precision is given.
            std::u16string w = vxl::text::Utf8ToUtf16(std::string_view(s, strlen(s)));
            PutText(sink, sp, w.data(), static_cast<int>(w.size()));
          }
        } else {
          const VXLChar* s = va_arg(args, const VXLChar*);
          if (!s) s = kNull;
          int len = 0;
          // Only look as far as the precision allows: the text need not be terminated then.
          while ((sp.precision < 0 || len < sp.precision) && s[len]) ++len;
          PutText(sink, sp, s, len);
        }
        break;
      }
      // The argument is still taken, so that later conversions read their own.
      case u'n':
        (void)va_arg(args, void*);  // never written through: a format must not write memory
        break;
      default:
        // An unknown conversion is echoed without its flags, width or modifiers and takes no
        // argument of its own: "%5k" prints "%k".
        sink.Put(u'%');
        sink.Put(conv);
        break;
    }
  }
  va_end(args);
  return sink.Finish();
}

}  // namespace vxl
