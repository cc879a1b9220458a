/*
 * Compares the text that formatting calls give with literal expected strings. Small record types,
 * described to the formatter through KV_RECORD, stand in for a user's own types, with and without
 * a String() form. Most tests build a table of got/want pairs; the whole table is formatted first
 * and then compared in order by Check. The Errorf test looks past the text at the chain of causes,
 * and the last test calls FormatValue and RuneCount without a format string.
 */
#include "base/fmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kelvra::base {
namespace {

struct Endpoint {
  std::string Name;
  int64_t Port = 0;
};
KV_RECORD(Endpoint, KV_FIELD(Name, ""), KV_FIELD(Port, ""));

// A type with its own text form, like a duration: %v and %s use it, %d the number.
struct Seconds {
  int64_t n = 0;
  std::string String() const { return std::to_string(n) + "s"; }
};
KV_RECORD(Seconds, KV_FIELD(n, ""));

// Both fields are described alike, so it is the lower-case first letter that marks the second as
// private: {1} and {2} print as {1s {2}}.
struct Holder {
  Seconds Public;
  Seconds hidden;  // a private member prints without its String()
};
KV_RECORD(Holder, KV_FIELD(Public, ""), KV_FIELD(hidden, ""));

struct Case {
  std::string got, want;
};

// EXPECT rather than ASSERT, so one wrong case doesn't hide the rest. The number in a failure
// counts from 0 within that one table and shifts when a case is inserted.
void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// Width and precision both count runes: "héllo" under %5.2s is cut to "hé", three bytes but two
// runes, and gets three spaces.
TEST(Sprintf, StringsAndPadding) {
  Check({
      {Sprintf("%-34s %s", "dns zone add", "x"), "dns zone add                       x"},
      {Sprintf("  kelvctl %-34s %s", "help", "Show help"), "  kelvctl help                               Show help"},
      {Sprintf("[%5s|%-5s]", "é", "—"), "[    é|—    ]"},
      {Sprintf("[%5.2s]", "héllo"), "[   hé]"},
      {Sprintf("[%05s]", "ab"), "[000ab]"},
      {Sprintf("%s and %v", std::string("a"), std::string_view("b")), "a and b"},
      {Sprintf("%q", "say \"hi\"\n"), R"("say \"hi\"\n")"},
      {Sprintf("%q", "é\x01\xff"), R"("é\x01\xff")"},
      {Sprintf("%+q", "é"), R"("\u00e9")"},
      {Sprintf("%#q", "a\"b"), "`a\"b`"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("% X", "hi"), "68 69"},
      {Sprintf("%#x", "hi"), "0x6869"},
      {Sprintf("%8q", "a"), "     \"a\""},
      {Sprintf("100%%"), "100%"},
  });
}

// A sign counts towards the width, a base prefix under zero padding doesn't: -3 under %05d is
// -0003, five characters, while 255 under %#08x is eight digits after 0x. A negative `*` width
// means left-aligned, and the minus flag cancels zero padding.
TEST(Sprintf, Integers) {
  Check({
      {Sprintf("%d %d", 42, int64_t{-7}), "42 -7"},
      {Sprintf("%+d|% d|%5d|%-5d|%05d", 3, 3, 3, 3, -3), "+3| 3|    3|3    |-0003"},
      {Sprintf("%x %X %o %b", -255, 255, 8, 5), "-ff FF 10 101"},
      {Sprintf("%#x %#o %#b", 255, 8, 5), "0xff 010 0b101"},
      {Sprintf("%#08x", 255), "0x000000ff"},
      {Sprintf("%.3d|%.0d|%6.3d", 7, 0, -7), "007||  -007"},
      {Sprintf("%c%c", 'G', 0x2014), "G—"},
      {Sprintf("%q %U %#U", 'x', 0x1F600, 'x'), "'x' U+1F600 U+0078 'x'"},
      {Sprintf("%v", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%*d|%-*d|%.*d", 4, 1, 3, 2, 2, 3), "   1|2  |03"},
      {Sprintf("%*d", -3, 1), "1  "},
      {Sprintf("%-05d|%0-5s|", 3, "a"), "3    |a    |"},
  });
}

TEST(Sprintf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      {Sprintf("%v %v %v %v", 1.0, 0.1, 1e6, 123456.0), "1 0.1 1e+06 123456"},
      {Sprintf("%v %v", 1e-4, 1e-5), "0.0001 1e-05"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 3.0f), "3"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%5.2f|%08.3f|%-8.1f|%+.1f", 3.14159, -3.14159, 2.5, 2.0), " 3.14|-003.142|2.5     |+2.0"},
      {Sprintf("%f %e %E", 1.5, 1234.5678, 0.00012), "1.500000 1.234568e+03 1.200000E-04"},
      {Sprintf("%g %g %.3g %.3g %G", 100000.0, 1e-7, 1234.0, 0.5, 1e-7), "100000 1e-07 1.23e+03 0.5 1E-07"},
      {Sprintf("%#g %#.3g %#v", 1.0, 2.0, 1.0), "1.00000 2.00 1"},
      {Sprintf("%v %v %+v %v", inf, -inf, inf, std::nan("")), "+Inf -Inf +Inf NaN"},
      {Sprintf("%05v|%6.1f", -inf, 0.0), " -Inf|   0.0"},
      {Sprintf("%x", 1.0), "0x1p+00"},
      {Sprintf("%.0f %.0f", 0.5, 1.5), "0 2"},
  });
}

// A verb is applied to the elements, not to the container. So %d on a record reports the mismatch
// inside the braces, for the string field alone, and still prints 80 for the other.
TEST(Sprintf, Composites) {
  std::vector<int64_t> ints{1, 3};
  std::vector<std::string> strs{"a", "b c"};
  std::map<std::string, int64_t> m{{"b", 2}, {"a", 1}};
  Endpoint ep{"web", 80};
  // One declaration makes two values: opt holds a copy of ep and none stays empty. The next line
  // does the same with a set and a null pointer.
  std::optional<Endpoint> opt = ep, none;
  std::shared_ptr<Endpoint> sp = std::make_shared<Endpoint>(ep), nilp;
  std::vector<Endpoint> eps{ep, {"db", 5432}};
  // Bytes are a list of numbers under %v but one text under %s and %x: [104 105], hi, 6869.
  std::vector<uint8_t> bytes{'h', 'i'};
  std::vector<std::string> empty;
  Check({
      {Sprintf("%v", ints), "[1 3]"},
      {Sprintf("%v|%q|%s", strs, strs, strs), "[a b c]|[\"a\" \"b c\"]|[a b c]"},
      {Sprintf("%v %v", empty, std::map<std::string, int64_t>{}), "[] map[]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%v|%+v", ep, ep), "{web 80}|{Name:web Port:80}"},
      {Sprintf("%#v", ep), "Endpoint{Name:\"web\", Port:80}"},
      {Sprintf("%v %+v %v", opt, sp, none), "&{web 80} &{Name:web Port:80} <nil>"},
      {Sprintf("%v", nilp), "<nil>"},
      {Sprintf("%v", eps), "[{web 80} {db 5432}]"},
      {Sprintf("%d", ep), "{%!d(string=web) 80}"},
      {Sprintf("%v|%s|%x", bytes, bytes, bytes), "[104 105]|hi|6869"},
      {Sprintf("%03d", ints), "[001 003]"},
      {Sprintf("%v", Any()), "<nil>"},
      {Sprintf("%v %T", Any::Of(std::string("x")), Any::Of(int64_t{1})), "x int64"},
  });
}

TEST(Sprintf, StringerAndErrors) {
  Seconds s{5};
  Holder h{{1}, {2}};
  std::optional<Seconds> os = s, nos;
  Error err = New("boom");
  // A default-constructed Error is the nil error; it has no type either, so %T prints <nil> too.
  Error nil;
  Check({
      {Sprintf("%v %s %d %q", s, s, s, s), "5s 5s {5} \"5s\""},
      {Sprintf("%v", h), "{1s {2}}"},
      {Sprintf("%v %v", os, nos), "5s <nil>"},
      {Sprintf("%v|%s|%q", err, err, err), "boom|boom|\"boom\""},
      {Sprintf("%v %d", nil, nil), "<nil> %!d(<nil>)"},
      {Sprintf("%T %T %T", err, nil, s), "*errors.errorString <nil> Seconds"},
      {Sprintf("%T %T %T %T", "x", std::vector<int64_t>{}, 1.5, true), "string []int64 float64 bool"},
      {Sprintf("%w", err), "%!w(*errors.errorString=&{boom})"},
      {Sprintf("%w", "x"), "%!w(string=x)"},
  });
}

// An int literal is reported as int32, the type it has here. A `*` argument that is no integer is
// still consumed, so in the BADWIDTH case "x" is used up and 1 goes to %d. After an explicit
// index, unused arguments are not reported as EXTRA.
TEST(Sprintf, GoErrorForms) {
  Check({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int32=5)"},
      {Sprintf("%s %s", "a"), "a %!s(MISSING)"},
      {Sprintf("%s", "a", 1, "b"), "a%!(EXTRA int32=1, string=b)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", "x", 1), "%!(BADPREC)1"},
      {Sprintf("%z", 1.5), "%!z(float64=1.5)"},
      {Sprintf("%5z", 1), "%!z(int32=    1)"},
      {Sprintf("%t", 1), "%!t(int32=1)"},
      {Sprintf("%[2]s %[1]s", "a", "b"), "b a"},
      {Sprintf("%[3]s", "a"), "%!s(BADINDEX)"},
      {Sprintf("%é", 1), "%!é(int32=1)"},
  });
}

TEST(Errorf, WrapsTheFirstErrorArgument) {
  const Error root = New("connection refused");
  Error e = Errorf("renew against %s: %w", "10.0.0.1", root);
  EXPECT_EQ(e.Message(), "renew against 10.0.0.1: connection refused");
  EXPECT_EQ(e.get()->TypeName(), "*fmt.wrapError");
  EXPECT_EQ(e.Unwrap(), root);
  EXPECT_TRUE(Is(e, root));
  Error outer = Errorf("task: %w", e);
  // root is two steps down, behind e, so Is has to follow the whole chain.
  EXPECT_TRUE(Is(outer, root));
  // The outermost error already is an ErrorValue, so As stops there and returns that very object.
  EXPECT_EQ(As<ErrorValue>(outer), outer.get());

  Error plain = Errorf("no cause %d", 1);
  EXPECT_EQ(plain.Message(), "no cause 1");
  EXPECT_EQ(plain.get()->TypeName(), "*errors.errorString");
  EXPECT_FALSE(plain.Unwrap());
  EXPECT_FALSE(Is(plain, root));

  // %v keeps no cause; %w of a non-error prints Go's form and keeps none.
  EXPECT_FALSE(Errorf("x: %v", root).Unwrap());
  Error bad = Errorf("x: %w", "text");
  EXPECT_EQ(bad.Message(), "x: %!w(string=text)");
  EXPECT_FALSE(bad.Unwrap());
  EXPECT_EQ(Errorf("x: %w", Error()).Message(), "x: %!w(<nil>)");

  // Two %w: the first is the cause, both are found by Is.
  const Error other = New("disk full");
  // Unwrap gives one error only, so a plain walk along it would miss `other`; Is has to look at
  // the later %w arguments as well.
  Error both = Errorf("%w; %w", root, other);
  EXPECT_EQ(both.Unwrap(), root);
  EXPECT_TRUE(Is(both, other));
  EXPECT_EQ(Sprintf("%T", both), "*fmt.wrapError");
}

TEST(FormatValue, DefaultForms) {
  Endpoint ep{"a", 1};
  EXPECT_EQ(FormatValue(RefOf(ep)), "{a 1}");
  // The temporary lives until the end of this statement, which is long enough for the call; a Ref
  // to it kept in a variable would dangle.
  EXPECT_EQ(FormatValue(RefOf(2.5)), "2.5");
  Any a;
  EXPECT_EQ(FormatValue(RefOf(a)), "<nil>");
  // Seven bytes, four runes: two bytes for é, three for the dash, one for x and one invalid. The
  // next line shows that neighbouring invalid bytes are not merged.
  EXPECT_EQ(RuneCount("é—x\xff"), 4u);
  EXPECT_EQ(RuneCount("é—x\xff" + std::string("\xff")), 5u);
}

}  // namespace
}  // namespace kelvra::base
