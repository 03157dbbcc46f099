/*
 * Pins down what a VXLString does at its limits: which arguments it refuses, what each call
 * returns and how large the buffer is afterwards. Most checks compare the text through the ASCII
 * helper, and the length or capacity next to it, because an edit can give the right text in a
 * buffer of the wrong size. Capacity counts the terminator, so an exact fit for "ab" is 3. The Cds
 * calls follow other rules for capacity and empty patterns and are tested apart. At the end,
 * seeded random edits run against a std::u16string that serves as the reference.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "test_util.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"

using vxltest::Ascii;

TEST(VXLString, ConstructionLimits) {
  EXPECT_EQ(VXLString(0).GetBuffer(), nullptr);
  EXPECT_EQ(VXLString(-1).GetCapacity(), 0);
  EXPECT_EQ(VXLString(VXLString::kMaxCapacity).GetBuffer(), nullptr);
  VXLString big(VXLString::kMaxCapacity - 1);
  EXPECT_EQ(big.GetCapacity(), VXLString::kMaxCapacity - 1);
  VXLString def;
  EXPECT_EQ(def.GetCapacity(), 1);
  EXPECT_EQ(def.GetLength(), 0);
  // The cast picks the text pointer constructor among the overloads. A string without a buffer
  // must still answer: Compare gives 1, a search gives -1, and ToInt also gives -1, which a caller
  // can't tell from a parsed -1.
  VXLString none(static_cast<const VXLChar*>(nullptr));
  EXPECT_EQ(none.GetBuffer(), nullptr);
  EXPECT_EQ(none.Compare(u"x"), 1);
  EXPECT_EQ(none.Find(u"x"), -1);
  EXPECT_EQ(none.ToInt(), -1);
  VXLString cap(10);
  cap.Assign(u"abc");
  // Assign has cut the capacity to 4, so Reserve is needed to get back to 10. The copy must then
  // take over the 10 and not the exact fit of its text.
  cap.Reserve(10);
  VXLString copy(&cap);
  EXPECT_EQ(copy.GetCapacity(), 10);
  EXPECT_EQ(Ascii(&copy), "abc");
}

TEST(VXLString, ExactFitGrowth) {
  VXLString s(u"a");
  EXPECT_EQ(s.GetCapacity(), 2);
  s.Append(u"b");
  EXPECT_EQ(Ascii(&s), "ab");
  EXPECT_EQ(s.GetCapacity(), 3);
  s.Append(u"c");
  EXPECT_EQ(s.GetCapacity(), 4);
  // Assign fits the buffer to the new text even when that shrinks it: 100 becomes 2, one character
  // and the terminator.
  VXLString big(100);
  big.Assign(u"x");
  EXPECT_EQ(big.GetCapacity(), 2);
  EXPECT_EQ(big.Append(static_cast<const VXLChar*>(nullptr)), 0);
  EXPECT_EQ(big.Assign(static_cast<const VXLChar*>(nullptr)), 0);
  EXPECT_EQ(big.Assign(&big), 0);  // never from itself
  // appending its own text through the buffer pointer
  VXLString self(u"ab");
  // The source lies in the very buffer that has to grow from 3 to 5, so the old text must stay
  // readable until it has been copied.
  self.Append(self.GetBuffer());
  EXPECT_EQ(Ascii(&self), "abab");
}

TEST(VXLString, RefusalTable) {
  struct Case {
    const char* what;
    int result;
    int expect;
    const char* text;
  };
  VXLString a(u"abcd"), b(u"abcd"), c(u"hello"), d(u"xy"), e(u"abcd"), f(u"abcd");
  // The calls run while this array is filled, in the order written, so rows on one string build on
  // each other. String a must survive three refusals before AssignN(u"xyz", 1, 2) turns it into
  // "yz". The loop below only compares the results collected here.
  Case cases[] = {
      {"AssignN count 0", a.AssignN(u"xyz", 0, 0), 0, "abcd"},
      {"AssignN past end", a.AssignN(u"xyz", 2, 2), 0, "abcd"},
      {"AssignN empty", a.AssignN(u"", 0, 1), 0, "abcd"},
      {"AssignN ok", a.AssignN(u"xyz", 1, 2), 1, "yz"},
      {"AppendN negative pos", b.AppendN(u"xyz", -1, 1), 0, "abcd"},
      {"Remove past end", b.Remove(3, 2), 0, "abcd"},
      {"Remove ok", b.Remove(0, 2), 1, "cd"},
      {"DropLeft too many", c.DropLeft(6), 0, "hello"},
      {"DropLeft 0", c.DropLeft(0), 1, "hello"},
      {"DropLeft 2", c.DropLeft(2), 1, "llo"},
      {"OverwriteAt beyond", d.OverwriteAt(1, 2, u"zz"), 0, "xy"},
      {"OverwriteAt ok", d.OverwriteAt(1, 1, u"z"), 1, "xz"},
      {"AppendInt", e.AppendInt(-7), 1, "abcd-7"},
      {"SetFromInt radix 1", f.SetFromInt(5, 1), 0, "abcd"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.result, k.expect) << k.what;
  }
  EXPECT_EQ(Ascii(&a), "yz");
  EXPECT_EQ(a.GetCapacity(), 3);
  EXPECT_EQ(Ascii(&b), "cd");
  // The five units of "abcd" and its terminator become three once two characters are gone.
  EXPECT_EQ(b.GetCapacity(), 3);  // shrinks by the removed count
  EXPECT_EQ(Ascii(&c), "llo");
  EXPECT_EQ(Ascii(&d), "xz");
  EXPECT_EQ(Ascii(&e), "abcd-7");
}

TEST(VXLString, Trims) {
  VXLString three(u"   ");
  three.TrimRight();
  // TrimRight never removes the first character, so three blanks leave one, whereas Trim empties
  // the same text. The model in the random test copies this rule.
  EXPECT_EQ(Ascii(&three), " ");
  VXLString three2(u"   ");
  three2.Trim();
  EXPECT_EQ(three2.GetLength(), 0);
  VXLString left(u"  ab");
  int cap = left.GetCapacity();
  left.TrimLeft();
  EXPECT_EQ(Ascii(&left), "ab");
  // Removing two leading blanks must also give back two units of capacity, here from 5 to 3.
  EXPECT_EQ(left.GetCapacity(), cap - 2);
  VXLString right(u"ab  ");
  right.TrimRight();
  EXPECT_EQ(right.GetCapacity(), 3);
  VXLString tabs(u"\tab\t");
  tabs.Trim();  // only U+0020 is a space here
  EXPECT_EQ(tabs.GetLength(), 4);
}

TEST(VXLString, CompareAndSearch) {
  VXLString h10(u"HTTP/1.0 200 OK"), h11(u"HTTP/1.1 200 OK"), h1(u"HTTP/1");
  EXPECT_NE(h10.CompareN(u"HTTP/1.1", 0, 8), 0);
  EXPECT_EQ(h11.CompareN(u"HTTP/1.1", 0, 8), 0);
  // Six characters can't supply the eight asked for, so the result is 1 although all six match.
  EXPECT_EQ(h1.CompareN(u"HTTP/1.1", 0, 8), 1);
  EXPECT_EQ(h11.CompareN(u"HTTP", 0, 8), 1);  // text shorter than count
  EXPECT_EQ(h11.CompareNoCase(u"http/1.1 200 ok"), 0);
  EXPECT_NE(h11.Compare(u"HTTP/1.1 200 ok"), 0);
  VXLString cl(u"Content-Length: 5");
  EXPECT_EQ(cl.FindNoCase(u"CONTENT-LENGTH"), 0);
  EXPECT_EQ(cl.FindNoCase(u"length"), 8);
  // An empty pattern and the character 0 are never found by these searches. FindCds and
  // FindCharCds below answer differently.
  EXPECT_EQ(cl.Find(u""), -1);
  EXPECT_EQ(cl.FindChar(0), -1);
  EXPECT_EQ(cl.FindChar(u'e'), 4);
  EXPECT_EQ(cl.FindCharReverse(u'e'), 9);
  // The arguments are pattern, start and count: only "t-" of the pattern is used, and it stands at
  // index 6. With start 7 the next "t" is at 12, and start 17 is the length of the text, where
  // nothing is left to match.
  EXPECT_EQ(cl.FindN(u"t-x", 0, 2), 6);
  EXPECT_EQ(cl.FindN(u"t", 7, 1), 12);
  EXPECT_EQ(cl.FindN(u"t", 17, 1), -1);
  EXPECT_EQ(cl.SpanExcluding(u":"), 14);
  VXLString num(u"  -42abc");
  EXPECT_EQ(num.ToInt(), -42);
  // The value doesn't fit in 32 bits, so a parser that went through int would fail here.
  VXLString big(u"99999999999");
  EXPECT_EQ(big.ToInt64(), 99999999999LL);
}

TEST(VXLString, MidAndExtract) {
  VXLString s(u"abcdef");
  std::unique_ptr<VXLString> m(s.Mid(2, 3));
  EXPECT_EQ(Ascii(m.get()), "cde");
  // Three characters from index 4 would end at 7, past the length of 6. Mid refuses this with null
  // and doesn't return the shorter "ef".
  EXPECT_EQ(s.Mid(4, 3), nullptr);
  VXLString path(u"C:\\x\\config\\dev.xml"), cfg(u"config"), xml(u"xml");
  // A null marker leaves that side open: without the second the result runs to the end of the
  // text, without the first it starts at the beginning.
  std::unique_ptr<VXLString> both(path.ExtractBetween(&cfg, &xml));
  std::unique_ptr<VXLString> after(path.ExtractBetween(&cfg, nullptr));
  std::unique_ptr<VXLString> before(path.ExtractBetween(nullptr, &xml));
  EXPECT_EQ(Ascii(both.get()), "\\dev.");
  EXPECT_EQ(Ascii(after.get()), "\\dev.xml");
  EXPECT_EQ(Ascii(before.get()), "C:\\x\\config\\dev.");
  VXLString ab(u"ab"), a(u"a"), b(u"b");
  EXPECT_EQ(ab.ExtractBetween(&a, &b), nullptr);  // never an empty result
}

TEST(VXLString, SetFromIntAndTruncate) {
  VXLString s(u"x");
  s.SetFromInt(255, 16);
  EXPECT_EQ(Ascii(&s), "ff");
  EXPECT_EQ(s.GetCapacity(), 3);
  s.SetFromInt(-255, 16);
  // In radix 16 a negative value is written as its 32-bit two's complement, 0x100000000 - 0xff =
  // 0xffffff01. Radix 10 keeps the minus sign.
  EXPECT_EQ(Ascii(&s), "ffffff01");
  s.SetFromInt(-255, 10);
  EXPECT_EQ(Ascii(&s), "-255");
  VXLString n(u"n=");
  n.AppendInt(-7);
  EXPECT_EQ(Ascii(&n), "n=-7");
  VXLString w(32);
  const char16_t hw[] = u"hello world";
  // The characters go straight into the buffer and no terminator is written, so Truncate has to
  // end the text itself. Eleven characters fit in the 32 reserved units.
  for (int i = 0; i < 11; ++i) w.GetBuffer()[i] = hw[i];
  w.Truncate(5);
  EXPECT_EQ(Ascii(&w), "hello");
  EXPECT_EQ(w.GetLength(), 5);
  w.Clear();
  EXPECT_EQ(w.GetLength(), 0);
  // Clear drops the text but keeps the buffer, unlike Assign.
  EXPECT_EQ(w.GetCapacity(), 32);
}

TEST(VXLString, FormatTable) {
  struct Case {
    const char* expect;
    int len;
  };
  VXLString s;
  const VXLChar* wide = u"w\u00e9";
  // The result is the number of characters written: fields of 2, 5, 4 and 5 plus three bars make
  // 19.
  EXPECT_EQ(s.Format(u"%d|%5d|%-4d|%05d", 42, -3, 7, 12), 19);
  EXPECT_EQ(Ascii(&s), "42|   -3|7   |00012");
  s.Format(u"%s=%ls", u"name", wide);
  EXPECT_EQ(s.GetLength(), 7);
  EXPECT_EQ(s.GetBuffer()[6], u'\u00e9');
  // %S and %hs take narrow text. The bytes c3 a9 are one UTF-8 character, so "caf" and they give
  // four units, and the total is 6 + 1 + 4 = 11.
  s.Format(u"%S|%hs", "narrow", "caf\xc3\xa9");
  EXPECT_EQ(s.GetLength(), 11);
  EXPECT_EQ(s.GetBuffer()[10], u'\u00e9');
  s.Format(u"%x %X %02X %08x %0.2x", 255, 255, 10, 0xabc, 5);
  EXPECT_EQ(Ascii(&s), "ff FF 0A 00000abc 05");
  s.Format(u"%I64d %lld %I64u %llu", -5000000000LL, 5000000000LL, 18446744073709551615ULL, 1ULL);
  EXPECT_EQ(Ascii(&s), "-5000000000 5000000000 18446744073709551615 1");
  // The l modifier means 32 bits here, which is why the arguments are an int and an unsigned int.
  s.Format(u"%ld %lu %u", -1, 4000000000u, 7u);
  EXPECT_EQ(Ascii(&s), "-1 4000000000 7");
  s.Format(u"%0.3lf %1.1f %c%%", 1.23456, 2.0, static_cast<int>(u'Z'));
  EXPECT_EQ(Ascii(&s), "1.235 2.0 Z%");
  s.Format(u"[%5s][%-3s][%.2s]", u"ab", u"c", u"xyz");
  EXPECT_EQ(Ascii(&s), "[   ab][c  ][xy]");
  s.Format(u"%s", static_cast<const VXLChar*>(nullptr));
  EXPECT_EQ(Ascii(&s), "(null)");
  // Output beyond the scratch area is cut, never overrun.
  std::u16string longText(40000, u'a');
  EXPECT_EQ(s.Format(u"%s", longText.c_str()), VXLString::kFormatScratch - 1);
}

TEST(VXLString, CdsVariants) {
  std::unique_ptr<VXLString> d(VXLString::VXLStringCds());
  EXPECT_EQ(d->GetCapacity(), 4);
  std::unique_ptr<VXLString> big(VXLString::VXLStringCds(2000000));
  EXPECT_EQ(big->GetCapacity(), 2000000);
  std::unique_ptr<VXLString> c100(VXLString::VXLStringCds(100));
  // AssignCds keeps the 100 units where Assign would shrink them to 2.
  c100->AssignCds(u"x");
  EXPECT_EQ(c100->GetCapacity(), 100);
  EXPECT_EQ(c100->GetLength(), 1);
  VXLString empty(u"");
  c100->AssignCds(&empty);
  EXPECT_EQ(c100->GetLength(), 0);
  VXLString abc(u"abc");
  EXPECT_EQ(abc.FindCds(u""), 0);
  // FindCharCds can match the terminator, so looking for 0 gives the length, 3.
  EXPECT_EQ(abc.FindCharCds(0), 3);
  // With a count of 0 there is nothing to compare, and the start position itself comes back.
  EXPECT_EQ(abc.FindNCds(u"zz", 1, 0), 1);
  EXPECT_EQ(abc.FindNoCaseNCds(u"B", 0, 2), -1);  // pattern shorter than count
  EXPECT_EQ(abc.FindNoCaseCds(u""), 0);
  EXPECT_EQ(abc.FindNoCase(u""), -1);
  VXLString sp(u"ab   ");
  int cap = sp.GetCapacity();
  sp.TrimRightCds();
  EXPECT_EQ(Ascii(&sp), "ab");
  EXPECT_EQ(sp.GetCapacity(), cap);
  VXLString n(u"1");
  n.SetFromIntCds(255, 16);
  // "ff" would need 3 units, but SetFromIntCds leaves a capacity of 65 whatever the length of the
  // digits.
  EXPECT_EQ(n.GetCapacity(), 65);
  n.SetFromUInt64(18446744073709551615ULL);
  EXPECT_EQ(Ascii(&n), "18446744073709551615");
}

// Random edits checked against std::u16string: text, length and the exact-fit capacity.
TEST(VXLString, RandomEditsMatchAModel) {
  // The fixed seed makes a failing round come back on every run.
  std::mt19937 rng(12345);
  const std::u16string alphabet = u"ab \u00e9\u3042";
  auto randomText = [&](int maxLen) {
    std::u16string t;
    int n = static_cast<int>(rng() % static_cast<unsigned>(maxLen + 1));
    for (int i = 0; i < n; ++i) t += alphabet[rng() % alphabet.size()];
    return t;
  };
  for (int round = 0; round < 200; ++round) {
    std::u16string model = randomText(6);
    VXLString s(model.c_str());
    for (int step = 0; step < 30; ++step) {
      std::u16string t = randomText(4);
      int len = static_cast<int>(model.size());
      // Positions run from -1 to 6 and counts from -1 to 3, so refused arguments turn up as often
      // as they should. The model is changed only when the call is expected to succeed.
      int pos = static_cast<int>(rng() % 8) - 1;
      int count = static_cast<int>(rng() % 5) - 1;
      switch (rng() % 6) {
        case 0:
          s.Append(t.c_str());
          model += t;
          ASSERT_EQ(s.GetCapacity(), static_cast<int>(model.size()) + 1);
          break;
        case 1:
          s.Assign(t.c_str());
          model = t;
          ASSERT_EQ(s.GetCapacity(), static_cast<int>(model.size()) + 1);
          break;
        case 2: {
          int r = s.Remove(pos, count);
          bool ok = count > 0 && pos >= 0 && pos + count <= len;
          ASSERT_EQ(r, ok ? 1 : 0);
          if (ok) model.erase(static_cast<size_t>(pos), static_cast<size_t>(count));
          break;
        }
        case 3: {
          int found = s.Find(t.c_str());
          // std::u16string finds an empty pattern at 0, but Find must give -1, so that case is
          // mapped to npos by hand.
          size_t m = t.empty() ? std::u16string::npos : model.find(t);
          ASSERT_EQ(found, m == std::u16string::npos ? -1 : static_cast<int>(m));
          break;
        }
        case 4: {
          int r = s.AppendN(t.c_str(), pos, count);
          bool ok = !t.empty() && count > 0 && pos >= 0 && pos + count <= static_cast<int>(t.size());
          ASSERT_EQ(r, ok ? 1 : 0);
          if (ok) model += t.substr(static_cast<size_t>(pos), static_cast<size_t>(count));
          break;
        }
        default: {
          s.TrimRight();
          size_t end = model.size();
          while (end > 1 && model[end - 1] == u' ') --end;
          model.resize(end);
          break;
        }
      }
      // Comparing by length and not up to the first 0 also catches a wrong GetLength. The
      // terminator is checked separately below.
      ASSERT_EQ(std::u16string(s.GetBuffer(), static_cast<size_t>(s.GetLength())), model);
      ASSERT_EQ(s.GetBuffer()[s.GetLength()], 0);
    }
  }
}
