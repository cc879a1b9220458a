// The base library's Go dialect held against the real Go standard library.
//
// Each test gathers cases of one area (a table of hard cases and seeded random
// ones), has oracle.go answer them with Go's own packages, computes the same
// with ours and compares byte for byte. A difference fails with the input and
// both outputs. The value catalogues here mirror oracle.go's, index by index.
//
// What differs on purpose is left out of the cases, each with its reason where
// it would have been (an error value as its message in JSON and YAML; nil
// lists, which a std::vector cannot be).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/strconv.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "sys/process.hpp"
#include "tmpl/template.hpp"
#include "yaml/yaml.hpp"

// A record described under the name Go gives the same type in package main,
// so that %T and the template error texts compare.
#define ORACLE_RECORD(Type, ...) KV_RECORD_NAMED(Type, "main." #Type, __VA_ARGS__)

namespace oracle {

using kelvra::base::Any;
using kelvra::base::Duration;
using kelvra::base::Time;
namespace base = kelvra::base;

struct Inner {
  std::string A;
  int64_t B = 0;
};
ORACLE_RECORD(Inner, KV_FIELD(A, ""), KV_FIELD(B, ""));

// The data of the template test. Its fields are what random_operand and the hand-written templates
// name, so a field renamed here turns those templates into error cases instead of value cases.
// records() gives one filled and one default-made copy.
struct Rec {
  std::string Name;
  int64_t N = 0;
  uint64_t U = 0;
  double F = 0;
  float F32 = 0;
  bool OK = false;
  Duration D;
  Time T;
  std::vector<std::string> L;
  std::vector<int64_t> E;
  std::map<std::string, Any> M;
  std::map<std::string, std::string> MS;
  std::optional<Inner> P, Q;
  Inner I;
  Any Any_;
  base::Error Err;
  std::vector<Duration> Ds;
  std::vector<std::vector<std::string>> Ls;
  std::map<std::string, int64_t> Mi;
  std::string Empty;
  std::string priv;
};
// Any_ goes through MakeField because its listed name differs from the member's: templates say
// .Any, and in this namespace Any is already the name of a type.
ORACLE_RECORD(Rec, KV_FIELD(Name, ""), KV_FIELD(N, ""), KV_FIELD(U, ""), KV_FIELD(F, ""), KV_FIELD(F32, ""),
              KV_FIELD(OK, ""), KV_FIELD(D, ""), KV_FIELD(T, ""), KV_FIELD(L, ""), KV_FIELD(E, ""), KV_FIELD(M, ""),
              KV_FIELD(MS, ""), KV_FIELD(P, ""), KV_FIELD(Q, ""), KV_FIELD(I, ""),
              ::kelvra::base::MakeField<decltype(&kv_self::Any_)>("Any", "", KV_MEMBER_PTR(Any_)),
              KV_FIELD(Err, ""), KV_FIELD(Ds, ""), KV_FIELD(Ls, ""), KV_FIELD(Mi, ""), KV_FIELD(Empty, ""),
              KV_FIELD(priv, ""));

// Covers the JSON tag forms under test: a new name, omitempty, string, a dash that hides the
// field, and no tag at all. values() holds a mostly filled copy, which the marshal test writes
// out.
struct JRec {
  std::string Name;
  // N stays 0 in the copy that the marshal test writes, so omitempty drops it, while S has the
  // string option and its -7 is written in quotes.
  int64_t N = 0, S = 0;
  double F = 0;
  float F32 = 0;
  std::vector<std::string> L, E;
  std::optional<std::vector<std::string>> Opt;
  std::map<std::string, Any> M;
  Duration D;
  Time T;
  std::string Skip, Plain;
  std::map<std::string, std::string> MS;
};
ORACLE_RECORD(JRec, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(N, R"(json:"n,omitempty")"),
              KV_FIELD(S, R"(json:"s,string")"), KV_FIELD(F, R"(json:"f")"), KV_FIELD(F32, R"(json:"f32")"),
              KV_FIELD(L, R"(json:"l")"), KV_FIELD(E, R"(json:"e")"), KV_FIELD(Opt, R"(json:"opt")"),
              KV_FIELD(M, R"(json:"m,omitempty")"), KV_FIELD(D, R"(json:"d")"), KV_FIELD(T, R"(json:"t")"),
              KV_FIELD(Skip, R"(json:"-")"), KV_FIELD(Plain, ""), KV_FIELD(MS, R"(json:"ms")"));

struct YInner {
  std::string Key;
  std::vector<std::string> List;
};
ORACLE_RECORD(YInner, KV_FIELD(Key, R"(yaml:"key")"), KV_FIELD(List, R"(yaml:"list,omitempty")"));

// The YAML counterpart of JRec, held by values() in a filled and a default-made copy. None, NoMap
// and Absent stay empty in both, which shows how an empty list, an empty map and an unset value
// are written when the tag has no omitempty.
struct YRec {
  std::string Name;
  int64_t Count = 0;
  double Ratio = 0;
  bool On = false;
  std::string Text;
  std::vector<std::string> Items, None;
  std::optional<std::string> Absent, Maybe;
  std::map<std::string, std::string> Labels, NoMap;
  YInner Inner_;
  std::vector<YInner> Inners;
  std::string Skipped, Untag;
  std::vector<std::vector<int64_t>> Matrix;
  Time When;
};
ORACLE_RECORD(YRec, KV_FIELD(Name, R"(yaml:"name")"), KV_FIELD(Count, R"(yaml:"count")"),
              KV_FIELD(Ratio, R"(yaml:"ratio")"), KV_FIELD(On, R"(yaml:"on")"), KV_FIELD(Text, R"(yaml:"text")"),
              KV_FIELD(Items, R"(yaml:"items")"), KV_FIELD(None, R"(yaml:"none")"),
              KV_FIELD(Absent, R"(yaml:"absent")"), KV_FIELD(Maybe, R"(yaml:"maybe,omitempty")"),
              KV_FIELD(Labels, R"(yaml:"labels")"), KV_FIELD(NoMap, R"(yaml:"nomap")"),
              ::kelvra::base::MakeField<decltype(&kv_self::Inner_)>("Inner", R"(yaml:"inner")",
                                                                    KV_MEMBER_PTR(Inner_)),
              KV_FIELD(Inners, R"(yaml:"inners")"), KV_FIELD(Skipped, R"(yaml:"skipped,omitempty")"),
              KV_FIELD(Untag, ""), KV_FIELD(Matrix, R"(yaml:"matrix")"), KV_FIELD(When, R"(yaml:"when")"));

// The string option makes Go expect the value inside a JSON string: {"N":"12"} fills N with 12,
// and {"N":12} is an error. The leading comma leaves the name empty, so a field keeps its own. U
// is 8 bits wide, so "300" is a number that does not fit.
struct StringTags {
  int64_t N = 0;
  std::string S;
  bool B = false;
  double F = 0;
  uint8_t U = 0;
};
// Go names a struct without its package in decoding errors.
KV_RECORD(StringTags, KV_FIELD(N, R"(json:",string")"), KV_FIELD(S, R"(json:",string")"),
              KV_FIELD(B, R"(json:",string")"), KV_FIELD(F, R"(json:",string")"), KV_FIELD(U, R"(json:",string")"));

namespace {

// 2024-01-02T15:04:05.5Z: 1704153600 is that day's midnight, and the other 54245 seconds are 15
// hours, 4 minutes and 5 seconds. The half second makes fractions show in printed times.
const Time kT0 = Time::Unix(1704207845, 500000000);
Time cet(Time t) { return t.In(3600, "CET"); }
Duration ms(int64_t n) { return Duration(n * Duration::Millisecond); }

// The index is the number a template case carries to both programs: 0 is the filled record, 1 the
// default-made one. The list is built once, on first use, and callers get a reference to it.
const std::vector<Rec>& records() {
  static const std::vector<Rec> r = [] {
    Rec a;
    a.Name = "web01";
    a.N = -42;
    a.U = 42;
    a.F = 2.5;
    // 0.1f widened to double is 0.10000000149011612, so the output shows whether a float is
    // printed by its own shortest digits or as a double.
    a.F32 = 0.1f;
    a.OK = true;
    a.D = ms(1500);
    a.T = kT0;
    a.L = {"a", "b c", "<d>"};
    // The key nil holds an empty Any, which is not the same case as .M.missing, a key that is not
    // there. The duration and the time are held behind Any, so .M.d.Seconds and .M.t.Hour must
    // find the type inside.
    a.M = {{"k", Any::Of(1.5)},
           {"s", Any::Of(std::string("str"))},
           {"d", Any::Of(Duration(90 * Duration::Second))},
           {"nil", Any()},
           {"list", Any::Of(std::vector<std::string>{"x"})},
           {"t", Any::Of(cet(kT0))}};
    a.MS = {{"b", "2"}, {"a", "1"}};
    a.Q = Inner{"q", 7};
    a.I = Inner{"i", 3};
    a.Any_ = Any::Of(Duration(2 * Duration::Hour));
    a.Err = base::New("boom");
    a.Ds = {Duration(Duration::Second), Duration(2 * Duration::Minute), Duration(0), Duration(-Duration::Microsecond)};
    a.Ls = {{"a"}, {}};
    a.Mi = {{"one", 1}, {"two", 2}};
    a.priv = "p";
    return std::vector<Rec>{a, Rec{}};
  }();
  return r;
}

// The position in this list is the contract: a case sends the number alone, oracle.go looks it up
// in its own list, and the tests leave out or pick values by number. Inserting one in the middle
// shifts those numbers, so a new value goes at the end, on both sides.
const std::vector<Any>& values() {
  static const std::vector<Any> v = [] {
    std::vector<Any> x;
    x.push_back(Any::Of(int64_t{-42}));
    x.push_back(Any::Of(uint64_t{42}));
    x.push_back(Any::Of(3.25));
    x.push_back(Any::Of(0.1f));
    x.push_back(Any::Of(std::string("h\xC3\xA9llo\n\x01\xFF")));
    x.push_back(Any::Of(true));
    x.push_back(Any::Of(ms(1500)));
    x.push_back(Any::Of(kT0));
    x.push_back(Any::Of(cet(kT0)));
    x.push_back(Any::Of(std::vector<std::string>{"a", "b c"}));
    x.push_back(Any::Of(std::vector<int64_t>{}));
    x.push_back(Any::Of(std::map<std::string, int64_t>{{"b", 2}, {"a", 1}}));
    x.push_back(Any::Of(Inner{"x", 1}));
    x.push_back(Any::Of(std::make_shared<Inner>(Inner{"y", 2})));
    x.push_back(Any::Of(base::New("boom")));
    // Index 15 has no type at all, like a nil interface in Go. The empty shared_ptr<Inner> at
    // index 24 is also nil but still has a type, as %T shows.
    x.push_back(Any());
    x.push_back(Any::Of(std::vector<uint8_t>{'h', 'i', 0}));
    x.push_back(Any::Of(std::map<std::string, Any>{{"k", Any::Of(1.5)},
                                                   {"d", Any::Of(Duration(Duration::Minute))},
                                                   {"n", Any()},
                                                   {"big", Any::Of(std::ldexp(1.0, 60))}}));
    x.push_back(Any::Of(std::vector<Duration>{Duration(Duration::Second), Duration(2 * Duration::Minute), Duration(3)}));
    x.push_back(Any::Of(std::numeric_limits<int64_t>::max()));
    x.push_back(Any::Of(-0.0));
    x.push_back(Any::Of(1e21));
    x.push_back(Any::Of(std::nan("")));
    x.push_back(Any::Of(-std::numeric_limits<double>::infinity()));
    x.push_back(Any::Of(std::shared_ptr<Inner>()));
    x.push_back(Any::Of(Duration(0)));
    x.push_back(Any::Of(Duration(-90 * Duration::Minute - 5 * Duration::Millisecond)));
    x.push_back(Any::Of(uint8_t{200}));
    x.push_back(Any::Of(int32_t{'x'}));
    x.push_back(Any::Of(Time()));
    // An instant in the year -5, 3 hours 30 minutes west, with no zone name, so that a negative
    // year and a bare offset are printed.
    x.push_back(Any::Of(Time::Unix(-62319597833, 8).In(-(3 * 3600 + 1800), "")));
    x.push_back(Any::Of(std::vector<Any>{Any::Of(1.0), Any::Of(std::string("a")), Any(), Any::Of(int64_t{3}),
                                         Any::Of(std::vector<std::string>{})}));
    x.push_back(Any::Of(std::map<std::string, std::string>{}));
    JRec j;
    j.Name = "n<&>";
    j.S = -7;
    j.F = 1e-7;
    j.F32 = 3e10f;
    j.L = {"a"};
    // The keys are given as z, a and come out sorted as a, z. The text is U+2028, which Go's JSON
    // writes as an escape, as it does with the <, > and & in Name.
    j.M = {{"z", Any::Of(int64_t{1})}, {"a", Any::Of(std::string("\xE2\x80\xA8"))}};
    j.D = Duration(Duration::Second);
    j.T = cet(kT0);
    j.Skip = "x";
    j.Plain = "p";
    x.push_back(Any::Of(j));
    JRec j2;
    j2.Opt = std::vector<std::string>{};
    x.push_back(Any::Of(j2));
    x.push_back(Any::Of(std::ldexp(1.0, 60)));
    x.push_back(Any::Of(3e10f));
    x.push_back(Any::Of(5e-324));
    x.push_back(Any::Of(123456789.0));
    // One past 2 to the 24th does not fit a float, so this constant is already 16777216 when it is
    // stored.
    x.push_back(Any::Of(16777217.0f));
    YRec y;
    y.Name = "web";
    y.Count = 3;
    y.Ratio = 0.5;
    y.On = true;
    y.Text = "line one\nline two\n";
    // Written bare in YAML these could read back as a boolean, a number and, for the last two,
    // null, so each needs quotes to stay text.
    y.Items = {"yes", "1.0", "~", ""};
    y.Labels = {{"z", "last"}, {"a", "first"}, {"tab", "a\tb"}};
    y.Inner_.Key = "k";
    y.Inners = {YInner{"a", {"x", "y"}}, YInner{"null", {}}};
    y.Untag = "u";
    y.Matrix = {{1, 2}, {}};
    y.When = kT0;
    y.Maybe = "set";
    x.push_back(Any::Of(y));
    x.push_back(Any::Of(YRec{}));
    x.push_back(Any::Of(std::map<std::string, Any>{{"nested", Any::Of(std::map<std::string, Any>{})},
                                                   {"list", Any::Of(std::vector<Any>{})},
                                                   {"n", Any()},
                                                   {"s", Any::Of(std::string("  lead"))},
                                                   {"i", Any::Of(int64_t{5})},
                                                   {"f", Any::Of(1.5)},
                                                   {"b", Any::Of(false)}}));
    // Mostly texts that open with a YAML indicator or look like a number, date, boolean or null,
    // where the writer must choose between plain and quoted. The text with a zero byte is given
    // its length, since it would otherwise end at that byte. The byte order mark stands in a
    // literal of its own, because the b of bom would be read as part of the hex escape.
    x.push_back(Any::Of(std::vector<std::string>{
        "- x",  "a: b", "#c",    "x #y",  "@at",  "`bt",   "'q'",        "\"dq\"", "%p",   "!t",
        "&a",   "*a",   "|p",    ">f",    "{x}",  "[x]",   "?",          ",",      "a,b",  "0x1F",
        "1e3",  "0o17", ".inf",  "-.Inf", ".NaN", "2024-01-02", "12:30", "Yes",   "OFF",  "y",
        "n",    "NULL", "Null",  "-",     "--- x", "...",  "\xC3\xA9",   "\xC2\xA0sp", "trail ",
        std::string("a\0b", 3), "\x7F", "\xE2\x80\xA8", "\xEF\xBB\xBF" "bom", "+1", "1_000", "0b101", "08", "3.",
        ".5"}));
    // Not "\nlead" nor " lead\nx": double-quoted on purpose (yaml.hpp).
    x.push_back(Any::Of(std::vector<std::string>{"multi\nline", "trailing\n\n", "tab\n\tx",
                                                 "a\r\nb", "end space \nx", "x\n ", [] {
                                                   std::string s;
                                                   for (int i = 0; i < 10; i++) s += "long words here ";
                                                   return s;
                                                 }()}));
    x.push_back(Any::Of(int64_t{-1}));
    x.push_back(Any::Of(std::map<std::string, Any>{{"t", Any::Of(Time::Unix(981173106, 0))},
                                                   {"d", Any::Of(Duration(3 * Duration::Second))}}));
    // Number keys sort in two ways: Go's fmt orders them as numbers, -1, 2, 10, and its JSON as
    // texts, -1, 10, 2.
    x.push_back(Any::Of(std::map<int64_t, std::string>{{10, "b"}, {-1, "a"}, {2, "c"}}));
    x.push_back(Any::Of(std::map<uint8_t, bool>{{7, true}, {200, false}}));
    return x;
  }();
  return v;
}

// ---- the exchange with oracle.go ---------------------------------------------

std::string hex(std::string_view s) {
  // Arguments travel as hex because a tab separates them and a line break ends the case, and both
  // occur in the test texts. The digits are in lower case, which unhex relies on.
  static constexpr char k[] = "0123456789abcdef";
  std::string o;
  o.reserve(s.size() * 2);
  for (unsigned char c : s) {
    o += k[c >> 4];
    o += k[c & 15];
  }
  return o;
}

// Undoes hex: c3 gives 12 * 16 + 3 = 195, the byte 0xC3. Digits are taken to be 0-9 and a-f
// without a check, and an odd last digit is dropped.
std::string unhex(std::string_view s) {
  std::string o;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) o += static_cast<char>(v(s[i]) * 16 + v(s[i + 1]));
  return o;
}

// One question to both programs. The area selects what oracle.go computes, and the function given
// to Compare has to build its answer from args in the same format. Without arguments the line is
// the area alone.
struct Case {
  std::string area;
  std::vector<std::string> args;
};

// The fixture builds the Go program once for the suite. Each test then hands its cases to Compare,
// which runs that program once over the whole batch and sets its answers beside ours.
class Oracle : public ::testing::Test {
 protected:
  static std::string binary_;
  // Empty after a good build. The failure is kept as text rather than reported at once, so that
  // Compare can stop with it in the test that needed the program.
  static std::string build_error_;

  static void SetUpTestSuite() {
    const std::string dir = ORACLE_BINARY_DIR;
    binary_ = dir + "/oracle-go";
    // Debian's packaged yaml.v3 lives in a GOPATH tree; the build works
    // offline and keeps its cache in the build directory.
    kelvra::sys::Command go;
    go.program = "go";
    go.args = {"build", "-o", binary_, std::string(ORACLE_SOURCE_DIR) + "/oracle.go"};
    // GO111MODULE=off makes go look up imports in the GOPATH tree, the empty GOFLAGS drops flags
    // from the caller's environment, and CGO_ENABLED=0 builds without a C compiler.
    go.env = kelvra::sys::MergeEnv(kelvra::sys::Environ(), {"GOPATH=/usr/share/gocode", "GO111MODULE=off", "GOFLAGS=",
                                                            "GOCACHE=" + dir + "/gocache", "CGO_ENABLED=0"});
    go.out = kelvra::sys::Stream::Capture;
    go.err = kelvra::sys::Stream::Merge;
    go.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto done = kelvra::sys::Execute(go);
    if (done.err)
      build_error_ = "go build of the oracle failed (golang-go and golang-gopkg-yaml.v3-dev are installed by "
                     "scripts/install-deps.sh): " + done.err.Message() + "\n" + done.out;
  }

  // Answers of Go for the cases, in order. The cases are also left in the
  // build directory, to run the oracle on them by hand.
  static std::vector<std::string> AskGo(const std::vector<Case>& cases, const std::string& tag) {
    // The input has one line per case: the area, then a tab and hex digits for each argument. The
    // area quote with the argument a becomes quote, a tab and 61.
    std::string in;
    for (auto& c : cases) {
      in += c.area;
      for (auto& a : c.args) in += '\t' + hex(a);
      in += '\n';
    }
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // oracle starts, and it remains if the run fails. The tag keeps the batches of different
    // Compare calls apart.
    std::ofstream(std::string(ORACLE_BINARY_DIR) + "/cases-" + tag + ".txt", std::ios::binary) << in;
    kelvra::sys::Command run;
    run.program = binary_;
    run.input = in;
    run.out = kelvra::sys::Stream::Capture;
    // Kept apart from the answers: a message on stderr mixed into them would be taken for an
    // answer and shift those behind it.
    run.err = kelvra::sys::Stream::Capture;
    run.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto done = kelvra::sys::Execute(run);
    std::vector<std::string> answers;
    if (done.err) {
      ADD_FAILURE() << "the oracle failed: " << done.err.Message() << "\n" << done.errout;
      return answers;
    }
    // Answers are matched by position, so an empty answer still takes a line: getline yields an
    // empty text for it and the count stays right.
    std::istringstream lines(done.out);
    std::string line;
    while (std::getline(lines, line)) answers.push_back(unhex(line));
    return answers;
  }

  // A record holding a set pointer prints its address, which differs from
  // run to run: with mask_pointers_, "0x" and eight or more hex digits read
  // "0xPTR" on both sides.
  bool mask_pointers_ = false;
  // Copies the text and replaces long hex numbers: 0xc000012345 has ten digits and becomes 0xPTR,
  // while 0x1f has two and is copied unchanged. Compare applies it to both answers, so the rest of
  // the text is still compared exactly.
  static std::string MaskPointers(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      size_t j = i + 2;
      if (s.compare(i, 2, "0x") == 0) {
        while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) j++;
        if (j - i - 2 >= 8) {
          out += "0xPTR";
          i = j;
          continue;
        }
      }
      out += s[i++];
    }
    return out;
  }

  // Compares Go's answers with ours; reports up to 25 differences.
  template <class Fn>
  void Compare(const std::vector<Case>& cases, Fn ours, const std::string& tag) {
    // A fatal assertion leaves Compare only. A test that calls it twice goes on to its second
    // batch even when the first could not be compared.
    ASSERT_TRUE(build_error_.empty()) << build_error_;
    auto go = AskGo(cases, tag);
    // The loop below indexes go with the numbers of cases, so unequal sizes must end here, as
    // after a failed run, which gives no answers.
    ASSERT_EQ(go.size(), cases.size()) << "the oracle did not answer every case";
    int shown = 0, diffs = 0;  // NOLINT
    std::string report;
    for (size_t i = 0; i < cases.size(); i++) {
      std::string mine = ours(cases[i].args);
      if (mask_pointers_) {
        mine = MaskPointers(mine);
        go[i] = MaskPointers(go[i]);
      }
      if (mine == go[i]) continue;
      diffs++;
      if (shown++ >= 25) continue;
      std::string in;
      for (auto& a : cases[i].args) in += (in.empty() ? "" : " ") + base::Quote(a);
      report += "\n" + cases[i].area + " " + in + "\n   go: " + base::Quote(go[i]) + "\n  ours: " + base::Quote(mine);
    }
    EXPECT_EQ(diffs, 0) << diffs << " of " << cases.size() << " cases differ:" << report;
  }
};

std::string Oracle::binary_;
std::string Oracle::build_error_;

// Seeded, so that a run repeats; ORACLE_SEED picks other cases by hand.
std::mt19937_64& rng() {
  // The tests of a process share this one sequence. With the same seed, running a single test by
  // filter can therefore give it other cases than a full run does, and adding a draw to one test
  // changes the cases of those after it. To repeat a failure, keep both the seed and the selection
  // of tests.
  static std::mt19937_64 r(std::getenv("ORACLE_SEED") ? std::strtoull(std::getenv("ORACLE_SEED"), nullptr, 10)
                                                      : 20261215);
  return r;
}
// Gives 0 to n - 1. n must not be 0, as the remainder would be undefined.
uint64_t rnd(uint64_t n) { return rng()() % n; }

std::string errs(const base::Result<void>& r) { return r ? "ok" : "error: " + r.error().Message(); }

std::vector<Case> with_area(const std::string& area, const std::vector<std::vector<std::string>>& args) {
  std::vector<Case> c;
  for (auto& a : args) c.push_back({area, a});
  return c;
}

// Passes a double by its bits, so that -0, NaN and the last digit survive the trip: 1.0 is
// 3ff0000000000000 and -0.0 is 8000000000000000. float_of turns it back.
std::string float_hex(double f) {
  uint64_t u;
  std::memcpy(&u, &f, 8);
  char b[20];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(u));
  return b;
}
double float_of(const std::string& h) {
  uint64_t u = std::stoull(h, nullptr, 16);
  double f;
  std::memcpy(&f, &u, 8);
  return f;
}

// A random text from pieces that stress quoting: ASCII, controls, stray
// bytes, and runes from every plane (often unassigned ones).
std::string random_text(int max_pieces) {
  std::string s;
  int n = static_cast<int>(rnd(max_pieces + 1));
  for (int i = 0; i < n; i++) {
    switch (rnd(6)) {
      case 0: s += static_cast<char>(0x20 + rnd(95)); break;
      case 1: s += static_cast<char>(rnd(0x20)); break;
      // A single byte from 0x80 to 0xFF, which is broken UTF-8 unless its neighbours happen to
      // complete it.
      case 2: s += static_cast<char>(0x80 + rnd(0x80)); break;
      case 3: base::utf8::AppendRune(s, static_cast<char32_t>(0x80 + rnd(0x10000 - 0x80))); break;
      case 4: base::utf8::AppendRune(s, static_cast<char32_t>(0x10000 + rnd(0x100000))); break;
      default: base::utf8::AppendRune(s, static_cast<char32_t>(0x1F000 + rnd(0x1000))); break;
    }
  }
  return s;
}

}  // namespace

// ---- strconv -------------------------------------------------------------------

TEST_F(Oracle, QuoteAndFormatTexts) {
  // Besides plain texts and escapes, the table has UTF-8 that a decoder must refuse: an overlong
  // zero (C0 80), a surrogate (ED A0 80), a value past the last rune (F4 90 80 80) and a rune cut
  // short (E2 82).
  std::vector<std::vector<std::string>> a = {
      {""}, {"abc"}, {std::string("\0", 1)}, {"\a\b\f\n\r\t\v"}, {"\x7F"}, {"\xC2\xA0"}, {"\xC2\xAD"},
      {"\xCD\xB8"}, {"\xF0\x90\x80\x8C"}, {"\xEF\xBB\xBF"}, {"\xF4\x8F\xBF\xBF"}, {"\xFF"}, {"\xC0\x80"},
      {"\xED\xA0\x80"}, {"\xF4\x90\x80\x80"}, {"\xE2\x82"}, {"`"}, {"\""}, {"\\"}, {"'"}, {"\xE2\x80\xA8"},
      {"\xC3\xA9"}, {"\xE6\x97\xA5\xE6\x9C\xAC"}, {"\xF0\x9F\x98\x80"}, {"\xE2\x80\x8B"}, {"\xEE\x80\x80"},
      {"\xF3\xA0\x80\x81"}, {"\xF3\xA0\x84\x80"}, {"a\tb"}, {"<&>"}, {"\xF0\xB1\x8D\x8A"}, {"\xE0\xA1\x9F"},
      {"\xF0\x9F\xAB\xB8"}, {"\xE3\x80\x80"}, {"\xE1\x9A\x80"}};
  for (int i = 0; i < 4000; i++) a.push_back({random_text(8)});
  // The answer joins several results with bars, and oracle.go must join them in the same order, so
  // one case checks all of them. In %8.2q the precision cuts the text to two runes before quoting,
  // and the width then pads the quoted result.
  Compare(with_area("quote", a),
          [](const std::vector<std::string>& x) {
            const std::string& s = x[0];
            return base::Quote(s) + "|" + base::QuoteToASCII(s) + "|" +
                   base::Sprintf("%q|%+q|%#q|%x|% X|%.3s|%8.2q|%-8s|", s, s, s, s, s, s, s, s) + "|" +
                   base::QuoteJSON(s) + "|" + (base::CanBackquote(s) ? "true" : "false") + "|" +
                   (base::utf8::Valid(s) ? "true" : "false");
          },
          "quote");
}

TEST_F(Oracle, Runes) {
  std::vector<int64_t> runes = {0,      7,       0x1F,    ' ',     '~',     0x7F,    0x80,    0xA0,    0xAD,
                                0x378,  0x2028,  0xD800,  0xDFFF,  0xE000,  0xFEFF,  0xFFFD,  0xFFFE,  0x1000C,
                                0x1F600, 0x1FFFF, 0x2A6DF, 0x2A6E0, 0x30000, 0x3134A, 0x3134B, 0xE0001, 0xE0100,
                                0xF0000, 0x10FFFF, 0x110000, -1,     0x0605,  0x08BE,  0x1AC0,  0x1E000, 0x16FE4};
  for (int i = 0; i < 3000; i++) runes.push_back(static_cast<int64_t>(rnd(0x110000)));
  std::vector<std::vector<std::string>> a;
  for (auto r : runes) a.push_back({std::to_string(r)});
  // A case without arguments, last in the list so that cases.back() below finds it and gives it
  // the area isprint.
  a.push_back({});
  auto cases = with_area("rune", a);
  cases.back().area = "isprint";
  Compare(cases,
          [](const std::vector<std::string>& x) -> std::string {
            if (x.empty()) {
              std::string s;
              bool in = false;
              char32_t lo = 0;
              // Walks all runes and writes the unprintable ones as ranges, starting with 0-1F and
              // then 7F-A0. The loop goes one step past MaxRune, where np is false, so that a
              // range still open at the end is written out.
              for (char32_t r = 0; r <= base::utf8::MaxRune + 1; r++) {
                bool np = r <= base::utf8::MaxRune && !base::IsPrint(r);
                if (np && !in) {
                  lo = r;
                  in = true;
                } else if (!np && in) {
                  s += base::Sprintf("%X-%X,", static_cast<int64_t>(lo), static_cast<int64_t>(r - 1));
                  in = false;
                }
              }
              return s;
            }
            // Go's rune is a signed 32-bit number, so the verbs get r with its sign, and -1 stays
            // -1 there. The quoting functions take c, the same bits as char32_t.
            auto r = static_cast<int32_t>(std::stoll(x[0]));
            auto c = static_cast<char32_t>(r);
            return base::QuoteRune(c) + "|" + base::QuoteRuneToASCII(c) + "|" +
                   (base::IsPrint(c) ? "true" : "false") + "|" + base::Sprintf("%c|%q|%U|%#U|%+q|%x", r, r, r, r, r, r);
          },
          "rune");
}

TEST_F(Oracle, FormatFloat) {
  // Values where digits or form change: the smallest subnormal, the two neighbours at the border
  // to normal numbers, the largest double, and the limits of float, which are 2^-149, 2^-126 and
  // 3.4028234663852886e38.
  const double hard[] = {0,
                         -0.0,
                         1,
                         1.5,
                         0.1,
                         5e-324,
                         2.2250738585072014e-308,
                         2.225073858507201e-308,
                         1.7976931348623157e308,
                         9007199254740992.0,
                         std::ldexp(1.0, 60),
                         1e21,
                         1e-7,
                         123456789,
                         0.000001,
                         1e23,
                         3e10,
                         0.5,
                         2.5,
                         0.95,
                         999.9999,
                         1.9999999999999998,
                         std::ldexp(1.0, -149),
                         std::ldexp(1.0, -126),
                         3.4028234663852886e38,
                         std::nan(""),
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()};
  const char fmts[] = {'e', 'E', 'f', 'g', 'G', 'x', 'X', 'b'};
  // -1 asks for the fewest digits that read back as the same number.
  const int precs[] = {-1, 0, 1, 2, 3, 5, 17};
  std::vector<std::vector<std::string>> a;
  for (double f : hard)
    for (char c : fmts)
      for (int p : precs)
        for (int bits : {64, 32}) a.push_back({float_hex(f), std::string(1, c), std::to_string(p), std::to_string(bits)});
  for (int i = 0; i < 10000; i++) {
    uint64_t u = rng()();
    // Clears the exponent and keeps sign and fraction. Random bits alone have a zero exponent
    // about once in 2048 draws, so a quarter of the draws are made subnormal here.
    if (i % 4 == 0) u &= 0x800FFFFFFFFFFFFFull;  // subnormals
    double f;
    std::memcpy(&f, &u, 8);
    a.push_back({float_hex(f), std::string(1, fmts[rnd(8)]), std::to_string(static_cast<int>(rnd(20)) - 1),
                 rnd(3) == 0 ? "32" : "64"});
  }
  Compare(with_area("ffmt", a),
          [](const std::vector<std::string>& x) {
            double f = float_of(x[0]);
            int bits = std::stoi(x[3]);
            if (bits == 32) f = static_cast<float>(f);
            return base::FormatFloat(f, x[1][0], std::stoi(x[2]), bits);
          },
          "ffmt");
}

TEST_F(Oracle, FloatVerbs) {
  const char* verbs[] = {"%v",   "%.3v", "%e",   "%.0e",   "%f",  "%.2f",   "%g",    "%.3g",    "%x",  "%.2x",
                         "%X",   "%b",   "%+.1e", "%#g",   "%#.3x", "%08.3f", "%-10g|", "% .2f", "%#v", "%10.4x",
                         "%.0x", "%#.0f", "%+v", "%010.3e", "%-+8.2f|"};
  const double vals[] = {0, -0.0, 1, 1.5, 0.1, 5e-324, 1e21, 1e-7, 123456.789, 3e10, 2.5, -7.25e-9,
                         std::nan(""), std::numeric_limits<double>::infinity(), 1e100, 0.000123};
  std::vector<std::vector<std::string>> a;
  for (auto v : verbs)
    for (double f : vals) a.push_back({float_hex(f), v});
  for (int i = 0; i < 500; i++) {
    uint64_t u = rng()();
    double f;
    std::memcpy(&f, &u, 8);
    a.push_back({float_hex(f), verbs[rnd(std::size(verbs))]});
  }
  Compare(with_area("fverb", a),
          [](const std::vector<std::string>& x) {
            double f = float_of(x[0]);
            float g = static_cast<float>(f);
            // The same verb runs on a double and on a float, since the type decides the digits:
            // for 0.1, %x writes 0x1.999999999999ap-04 as a double and 0x1.99999ap-04 as a float.
            const base::Arg af[] = {base::Arg(f)}, ag[] = {base::Arg(g)};
            return base::Vsprintf(x[1], af) + "|" + base::Vsprintf(x[1], ag);
          },
          "fverb");
}

TEST_F(Oracle, ParseNumbers) {
  // Each text goes to all five parsers, so a number is also a case for ParseBool and a quoted text
  // one for ParseFloat, and their error texts are compared too. The integers sit on both sides of
  // the 32- and 64-bit limits, as 4294967295 and 4294967296.
  std::vector<std::string> in = {
      "1_000.5", "1_000",  "0x1p-2", "0x_1p0", "0_1",  "1__0",   "_1",  "1_",    "0x1.8p1", "1e",  "1e+",
      "inf",     "+Inf",   "-infinity", "nan", "NaN",  "+nan",   ".5",  "5.",    ".",       "1e400", "-1e400",
      "1e-400",  "0x1p-1080", "4.9e-324", "00012", "0b101", "0o17", "017", "1_2_3", "1.5_0", "0x1_0p0",
      "0X1P+2",  "0x.8p1", "1e1_0", "",     "+",    "-",      "true", "T",   "yes",   "\"a\\tb\"", "'x'",
      "`raw`",   "\"\\u00e9\"", "\"bad", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "4294967295", "4294967296", "+5", "-0", "0x", "0x1", "0xp1", "1e-", "0.1e+0_1",
      "0b1.1", "0o1p1", "0x1P1_0", "0_x1p0", "1.e5", "00.5", "'\\''", "'ab'", "\"\\x41\\101\\u0041\"", "`a\rb`",
      "0x1.fffffffffffff8p1023", "0x1.fffffffffffff7p1023", "2.4703282292062328e-324", "0X_1P0", "1_e5", "1._5"};
  const std::string alphabet = "0123456789_.eE+-xXpPnbo";
  for (int i = 0; i < 2500; i++) {
    std::string s;
    int n = 1 + static_cast<int>(rnd(8));
    // The first character comes from the first 12 of the alphabet, a digit, an underscore or a
    // dot, so the text begins much like a number and the parsers get further than its first
    // character.
    for (int k = 0; k < n; k++) s += alphabet[rnd(k == 0 ? 12 : alphabet.size())];
    if (rnd(4) == 0) s = "0x" + s;
    in.push_back(s);
  }
  std::vector<std::vector<std::string>> a;
  for (auto& s : in) a.push_back({s});
  Compare(with_area("pfloat", a),
          [](const std::vector<std::string>& x) {
            const std::string& s = x[0];
            std::string out;
            auto f = base::ParseFloat(s);
            out += f ? base::FormatFloat(*f, 'g', -1) : f.error().Message();
            auto i = base::ParseInt(s);
            out += "|" + (i ? std::to_string(*i) : i.error().Message());
            auto u = base::ParseUint(s, 32);
            out += "|" + (u ? std::to_string(*u) : u.error().Message());
            auto b = base::ParseBool(s);
            out += "|" + (b ? std::string(*b ? "true" : "false") : b.error().Message());
            auto q = base::Unquote(s);
            out += "|" + (q ? base::Quote(*q) : q.error().Message());
            return out;
          },
          "pfloat");
}

// ---- durations and times ---------------------------------------------------------

TEST_F(Oracle, Durations) {
  std::vector<int64_t> ns = {0,          1,           999,        1000,       1500,       1000000,
                             1500000,    1000000000,  1500000000, 60000000000, 3600000000000, 90061001001001,
                             -1,         -1500,       std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min(), 59999999999, 3599999999999, 86400000000000};
  for (int i = 0; i < 800; i++) {
    // The random shift spreads the sizes from 64 bits down to one; unshifted numbers would nearly
    // all be years long.
    int64_t v = static_cast<int64_t>(rng()() >> rnd(64));
    ns.push_back(rnd(2) ? v : -v);
  }
  std::vector<std::vector<std::string>> a;
  for (auto n : ns) a.push_back({std::to_string(n)});
  Compare(with_area("dur", a),
          [](const std::vector<std::string>& x) {
            Duration d(std::stoll(x[0]));
            return base::Sprintf("%s|%v|%d|%q|%8s", d, d, d, d, d) + "|" + base::ToJSON(d);
          },
          "dur");

  // The largest duration is 2562047h47m16.854775807s. One nanosecond more overflows, but with a
  // minus sign that same number is the smallest int64 and valid. The micro unit comes in both
  // spellings, U+00B5 and U+03BC.
  std::vector<std::string> texts = {"1h", "1.5h", "-1.5h", "300ms", "1\xC2\xB5s", "1\xCE\xBCs", "1us", "1ns",
                                    "2h45m", "1d", "", "0", "1", ".5s", "5.s", "+3s", "-0", "1h2m3s4ms5us6ns",
                                    "9223372036854775807ns", "9223372036854775808ns", "2562047h47m16.854775807s",
                                    "2562048h", "1.0000000000000000000001s", "0.0000000001s", "1e3s", "--1s", "1s1",
                                    "abc", "-", "+", ".s", "1.s", "3m-2s", "0.5m", "2562047h47m16.854775808s",
                                    "-2562047h47m16.854775808s", "1.5\xC2\xB5s", "100000000000000000000ns"};
  const std::string alphabet = "0123456789.hmsun+-";
  for (int i = 0; i < 800; i++) {
    std::string s;
    int n = 1 + static_cast<int>(rnd(7));
    for (int k = 0; k < n; k++) s += alphabet[rnd(alphabet.size())];
    texts.push_back(s);
  }
  std::vector<std::vector<std::string>> b;
  for (auto& s : texts) b.push_back({s});
  Compare(with_area("pdur", b),
          [](const std::vector<std::string>& x) {
            auto d = base::ParseDuration(x[0]);
            if (!d) return d.error().Message();
            return std::to_string(d->ns) + "|" + d->String();
          },
          "pdur");
}

TEST_F(Oracle, Times) {
  struct Zone {
    const char* name;
    int off;
  };
  // Offsets in seconds: -12600 is -03:30 and 50400 is +14:00. An empty name leaves Go to print the
  // offset instead, and X at 0 is a named zone that agrees with UTC in offset but not in name.
  const Zone zones[] = {{"UTC", 0}, {"CET", 3600}, {"", -12600}, {"", 19800}, {"EST", -18000}, {"X", 0}, {"", 50400}};
  // Edges of the calendar: -62135596800 is the first second of year 1, Go's zero time, and the
  // next entry lies one second before it; 253402300799 is the last second of 9999; 951782400 is 29
  // February 2000.
  const int64_t secs[] = {0, 1704207845, -62135596800, -62135596801, 253402300799, 253402300800, 951782400,
                          -1, 4102444800, -30610224000, 1000000000000};
  std::vector<std::vector<std::string>> a;
  for (auto s : secs)
    for (auto& z : zones)
      for (int64_t ns : {0, 5, 500000000, 999999999, 120000000})
        a.push_back({std::to_string(s), std::to_string(ns), z.name, std::to_string(z.off)});
  for (int i = 0; i < 600; i++) {
    int64_t s = static_cast<int64_t>(rnd(320000000000ull)) - 62135596800;
    auto& z = zones[rnd(std::size(zones))];
    // About a third of the fractions are whole milliseconds, which leaves zeros at the end for
    // RFC3339Nano to drop: 120000000 is written as .12.
    a.push_back({std::to_string(s), std::to_string(rnd(3) ? rnd(1000000000) : rnd(1000) * 1000000), z.name,
                 std::to_string(z.off)});
  }
  Compare(with_area("time", a),
          [](const std::vector<std::string>& x) {
            Time t = Time::Unix(std::stoll(x[0]), std::stoll(x[1]));
            int off = std::stoi(x[3]);
            if (x[2] != "UTC" || off != 0) t = t.In(off, x[2]);
            // The JSON part is a dash for years outside 0 to 9999, which Go's marshaller refuses;
            // the other parts are still compared.
            return t.String() + "|" + t.RFC3339() + "|" + t.RFC3339Nano() + "|" + base::Sprintf("%v|%#v", t, t) +
                   "|" + (t.Year() < 0 || t.Year() > 9999 ? "-" : base::ToJSON(t)) + "|" +
                   base::Sprintf("%d %d %d %d %d %d %d %d %d %t", t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(),
                                 t.Second(), t.Nanosecond(), t.Weekday(), t.Unix(), t.IsZero());
          },
          "time");

  std::vector<std::string> texts = {
      "2024-01-02T15:04:05Z",      "2024-01-02T15:04:05.123456789Z", "2024-01-02T15:04:05+01:00",
      "2024-01-02T15:04:05.5-03:30", "2024-13-02T15:04:05Z",         "2024-02-30T15:04:05Z",
      "2024-01-02T25:04:05Z",      "2024-01-02 15:04:05Z",           "2024-01-02T15:04:05",
      "2024-01-02T15:04:05.Z",     "2024-01-02t15:04:05z",           "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z", "2024-01-02T15:04:05+24:00", "x",
      "2024-02-29T00:00:00Z",      "2023-02-29T00:00:00Z",           "2024-01-02T15:04:60Z",
      "2024-01-02T1:04:05Z",       "2024-01-02T15:04:05.1234567891Z", "2024-01-02T15:04:05+0100",
      "2024-01-02T15:04:05-00:00", ""};
  std::vector<std::vector<std::string>> b;
  for (auto& s : texts) b.push_back({s});
  Compare(with_area("ptime", b),
          [](const std::vector<std::string>& x) {
            auto t = base::ParseRFC3339(x[0]);
            if (!t) return t.error().Message();
            return t->String() + "|" + t->RFC3339Nano();
          },
          "ptime");
}

// ---- fmt -------------------------------------------------------------------------

TEST_F(Oracle, Sprintf) {
  // A case passes exactly one value, so %v %v lacks its second argument, %[2]v asks for one that
  // is not there, and %*d takes the value for its width. The texts Go puts in place of such errors
  // are compared as well.
  const char* formats[] = {"%v", "%+v", "%#v", "%s", "%d", "%q", "%x", "%T", "%t", "%f", "%6.2v", "%-5v|",
                           "%05d", "%e", "%c", "%U", "%w", "%10s|", "%.1s", "%X", "%o", "%b", "%v %v", "%!", "%[2]v",
                           "%*d", "%.*f", "%z", "%08.3v", "% d", "%+q", "%#x", "%#o"};
  std::vector<std::vector<std::string>> a;
  for (auto f : formats)
    for (size_t i = 0; i < values().size(); i++) {
      // Records holding a set pointer print its address.
      if (i == 34 || i == 40) continue;
      // A time under a verb that is not one of text prints {} on purpose,
      // where Go prints its private fields; nil lists cannot be told from
      // empty ones (%#v).
      std::string_view verb = f;
      bool text_verb = verb == "%v" || verb == "%+v" || verb == "%s" || verb == "%q" || verb == "%x" ||
                       verb == "%X" || verb == "%T" || verb == "%10s|" || verb == "%.1s" || verb == "%-5v|" ||
                       verb == "%6.2v" || verb == "%+q" || verb == "%#x" || verb == "%v %v" || verb == "%[2]v";
      // The indices in values() that are or contain a time: 7, 8, 29 and 30 directly, 33 and 41 as
      // a record field, 46 in a map. 40 has one too but was skipped above.
      bool has_time = i == 7 || i == 8 || i == 29 || i == 30 || i == 33 || i == 41 || i == 46;
      if (has_time && !text_verb) continue;
      if (i == 41 && verb == "%#v") continue;
      a.push_back({f, std::to_string(i)});
    }
  Compare(with_area("fmt", a),
          [](const std::vector<std::string>& x) {
            const Any& v = values()[std::stoul(x[1])];
            const base::Arg args[] = {base::Arg::FromRef(base::RefOf(v))};
            return base::Vsprintf(x[0], args);
          },
          "fmt");
}

// ---- JSON ------------------------------------------------------------------------

TEST_F(Oracle, JsonMarshal) {
  std::vector<std::vector<std::string>> a;
  for (size_t i = 0; i < values().size(); i++) {
    // On purpose: an error value is written as its message (Go writes {});
    // lists and maps are never nil (34, 41: Go's zero values are); a time
    // outside the years 0..9999 is written (30: Go refuses it).
    if (i == 14 || i == 30 || i == 34 || i == 41) continue;
    a.push_back({std::to_string(i)});
  }
  Compare(with_area("jmarshal", a),
          [](const std::vector<std::string>& x) {
            base::Ref r = base::RefOf(values()[std::stoul(x[0])]);
            auto one = base::TryMarshalJSON(r);
            auto ind = base::TryMarshalJSON(r, {.indent = 2});
            return (one ? *one : "error: " + one.error().Message()) + "|" +
                   (ind ? *ind : "error: " + ind.error().Message());
          },
          "jmarshal");

  std::vector<std::vector<std::string>> b;
  // Includes pairs around Go's switch of notation: 9.999999999999999e20 is still written in digits
  // and 1e21 with an exponent, 1e-6 in digits and 9.99999e-7 with an exponent.
  const double hard[] = {std::ldexp(1.0, 53), std::ldexp(1.0, 60), 3e10, 1e20, 1e21, 9.999999999999999e20, 1e-6,
                         9.99999e-7, 123456789012345678.0, 0.1, -0.0, 5e-324, 1.7976931348623157e308, 16777217,
                         std::ldexp(1.0, 24), 100, 1e-7, 12345678.9};
  for (double f : hard) b.push_back({float_hex(f)});
  for (int i = 0; i < 3000; i++) {
    double f;
    if (i % 2) {
      uint64_t u = rng()();
      std::memcpy(&f, &u, 8);
    } else {
      // 53 random bits, which a double holds exactly, scaled by 2^-60 to 2^19. The results stay
      // below 2^72, about 4.7e21, so this branch gives numbers of ordinary size, which the
      // arbitrary bits of the other branch rarely do.
      f = std::ldexp(static_cast<double>(rng()() >> 11), static_cast<int>(rnd(80)) - 60);
    }
    b.push_back({float_hex(f)});
  }
  Compare(with_area("jfloat", b),
          [](const std::vector<std::string>& x) {
            double f = float_of(x[0]);
            float g = static_cast<float>(f);
            auto d = base::TryMarshalJSON(base::RefOf(f)), s = base::TryMarshalJSON(base::RefOf(g));
            return (d ? *d : "error: " + d.error().Message()) + "|" + (s ? *s : "error: " + s.error().Message());
          },
          "jfloat");
}

struct Bytes {
  std::vector<uint8_t> B;
};
KV_RECORD(Bytes, KV_FIELD(B, ""));

TEST_F(Oracle, JsonParse) {
  std::vector<std::string> docs = {"tru",   "nul",    "fals",  "-",      "1.",     "1e",   "1e+",  "t",     "n",
                                   "f",     "\"abc",  "[1,",   "{\"a\"", "{\"a\":", "[",    "{",    "",      " ",
                                   "0",     "-0",     "01",    "1.5e",   "[1 2]",  "{\"a\" 1}", "truex", "nulll",
                                   "\"\\u12\"", "\"\\x\"", "[1,]", "{,}",  "{\"a\":1,}", "\"\t\"", "1e5", "-.5", "+1",
                                   "\xEF\xBB\xBF{}", "[\"\xFF\"]", "{\"a\":1}x", "  {} ", "[[[[", "\"\\ud800\"",
                                   "1.0e-", "-01", "[-]", "{\"a\":tru}", "[nul]", "[1e]", "[1.]", "{\"a\":-}"};
  // Every prefix of a few documents: a cut anywhere inside a literal,
  // number, string or container.
  for (std::string d : {"{\"a\":[true,false,null,-12.5e+3,\"x\\u00e9y\"]}", "[1.25E-2,{\"k\":\"v\"}]"})
    for (size_t n = 0; n <= d.size(); n++) docs.push_back(d.substr(0, n));
  std::vector<std::vector<std::string>> a;
  for (auto& d : docs) a.push_back({d});
  Compare(with_area("jparse", a),
          [](const std::vector<std::string>& x) {
            auto n = base::ParseJSON(x[0]);
            return n ? std::string("ok") : "error: " + n.error().Message();
          },
          "jparse");

  // For S the text in quotes must itself be a quoted JSON string. Others probe blanks beside a
  // number, null in quotes, and numbers out of range: 300 for the 8-bit U, 9223372036854775808 for
  // N and 1e400 for F.
  std::vector<std::string> tagged = {
      R"({"N":"12"})",   R"({"N":" 12"})", R"({"N":"12 "})", R"({"N":"1x"})",  R"({"N":""})",     R"({"N":12})",
      R"({"N":"null"})", R"({"N":null})", R"({"N":"-"})",   R"({"N":"1.5"})", R"({"N":"\"12\""})", R"({"S":"\"a\""})",
      R"({"S":"a"})",    R"({"S":"\"a"})", R"({"S":" \"a\""})", R"({"B":"true"})", R"({"B":"tru"})", R"({"B":" true"})",
      R"({"B":true})",   R"({"F":"1e3"})", R"({"F":"inf"})", R"({"U":"300"})", R"({"U":"-1"})",   R"({"N":"nul"})",
      R"({"S":"null"})", R"({"N":"9223372036854775808"})", R"({"F":"1e400"})", R"({"N":"+1"})", R"({"N":"0x10"})"};
  std::vector<std::vector<std::string>> b;
  for (auto& d : tagged) b.push_back({d});
  std::vector<std::vector<std::string>> c;
  // Base64 with too little padding, too much or in the wrong place, and characters outside the
  // alphabet. The \\n reaches the parser as a JSON escape, so the decoder gets a line break inside
  // its text.
  for (const char* d : {"", "aGkA", "aGk=", "aGk", "a", "a===", "aG=k", "aGkA\\naGkA", "aGkA=", "!!!!", "aGkAaGk=", "YQ==",
                        "YQ=", "YQ", "Y", "AAAA", "////", "aGkA aGkA"})
    c.push_back({std::string(R"({"B":")") + d + "\"}"});
  c.push_back({R"({"B":null})"});
  c.push_back({R"({"B":[1,2]})"});
  Compare(with_area("jbytes", c),
          [](const std::vector<std::string>& x) {
            // The bytes are shown even when an error is returned, so what a failed decode leaves
            // in the field is compared too.
            Bytes v;
            auto r = base::UnmarshalJSON(x[0], v);
            std::string s(v.B.begin(), v.B.end());
            return errs(r) + "|" + base::Quote(s);
          },
          "jbytes");
  Compare(with_area("jstring", b),
          [](const std::vector<std::string>& x) {
            StringTags v;
            auto r = base::UnmarshalJSON(x[0], v);
            return errs(r) + "|" + base::Sprintf("%+v", v);
          },
          "jstring");
}

// ---- templates --------------------------------------------------------------------

namespace {

// A random pipeline over the record: functions, fields, variables and literals.
std::string random_operand(int depth) {
  // Besides plain fields there are missing keys, a key holding nil and steps through a pointer.
  // $.N starts at the data the template was started with, so it still works where a range or with
  // has moved the dot.
  static const char* fields[] = {".Name", ".N", ".U", ".F", ".F32", ".OK", ".D", ".T", ".L", ".E", ".M", ".MS",
                                 ".P", ".Q", ".I", ".Any", ".Err", ".Ds", ".Ls", ".Mi", ".Empty", ".M.k", ".M.d",
                                 ".M.nil", ".M.missing", ".MS.a", ".I.A", ".Q.B", "$.N", ".M.t", ".M.list"};
  static const char* literals[] = {"1", "-1", "0", "1.5", "\"s\"", "\"\"", "true", "false", "nil", "'a'", "0x10",
                                   "1e3", "\"<&>\"", "2", "-0"};
  // Calls nest at most two deep: an operand at depth 0 may be a call, its arguments at depth 1
  // too, and at depth 2 a field or literal must follow, which ends the recursion.
  if (depth < 2 && rnd(4) == 0) {
    static const char* fns[] = {"eq", "ne", "lt", "le", "gt", "ge", "and", "or", "not", "len", "index", "print",
                                "printf \"%v-%s\"", "html", "js", "urlquery", "println", "slice"};
    std::string s = "(" + std::string(fns[rnd(std::size(fns))]);
    // One to three arguments whatever the function takes, so wrong counts and types come up and
    // their errors are compared.
    int n = static_cast<int>(rnd(3));
    for (int i = 0; i <= n; i++) s += " " + random_operand(depth + 1);
    return s + ")";
  }
  if (rnd(3) == 0) return literals[rnd(std::size(literals))];
  return fields[rnd(std::size(fields))];
}

// Statements nested up to three deep: if/else if, range with break and
// continue, with, variables declared and assigned, define and template.
std::string random_body(int depth) {
  std::string body;
  int n = 1 + static_cast<int>(rnd(3));
  for (int i = 0; i < n; i++) {
    std::string op = random_operand(0);
    // Recursion stops at depth 3, where the inner body is always {{.}}; before that it goes deeper
    // in about half of the cases.
    std::string inner = depth < 3 && rnd(2) ? random_body(depth + 1) : "{{.}}";
    switch (rnd(depth < 3 ? 9 : 5)) {
      case 0: body += "{{if " + op + "}}y" + inner + "{{else if " + random_operand(1) + "}}e{{else}}n{{end}}"; break;
      case 1: {
        // Ranging over an integer is newer Go's (1.22), which the engine follows.
        static const char* ranged[] = {".L", ".E", ".M", ".MS", ".Ds", ".Ls", ".Mi", ".M.list", "(slice .L 1)",
                                       ".Name", ".I", ".Err", ".P", ".M.missing", "(index .Ls 0)"};
        std::string r = ranged[rnd(std::size(ranged))];
        // The form with two variables ends after the first item when it draws a break, before the
        // closing bracket; the other ends its body with a continue, which skips the closing >.
        if (rnd(2))
          body += "{{range $i, $e := " + r + "}}[{{$i}}={{$e}}" + (rnd(3) == 0 ? "{{break}}" : "") + "]{{else}}none{{end}}";
        else
          body += "{{range " + r + "}}<" + inner + (rnd(3) == 0 ? "{{continue}}" : "") + ">{{end}}";
        break;
      }
      case 2: body += "{{with " + op + "}}<" + inner + ">{{end}}"; break;
      case 3: body += "{{$v := " + op + "}}{{$v}}{{$v = " + random_operand(1) + "}}{{$v}}"; break;
      case 4: body += "{{" + op + "}}"; break;
      // The name depends on the depth alone, so two blocks at the same depth define one template
      // twice, and the body that each engine then uses is compared.
      case 5: body += "{{block \"b" + std::to_string(depth) + "\" " + op + "}}" + inner + "{{end}}"; break;
      case 6: body += "{{- " + op + " -}}"; break;
      case 7: body += "{{/* c */}}{{" + op + " | print}}"; break;
      default: body += "{{template \"missing\"}}"; break;
    }
    body += ";";
  }
  return body;
}

std::string random_template() {
  std::string t = random_body(0);
  // Now and then a fault the parser must name as Go's does.
  if (rnd(8) == 0) {
    // The body is never empty, as random_body ends each statement with a semicolon, so rnd gets at
    // least 1. The piece goes in front of an existing character and may land in plain text, where
    // it can be harmless.
    size_t at = rnd(t.size());
    static const char* junk[] = {"{{", "}}", "{{end}}", "{{else}}", "(", ")", "\"", "{{$u}}", "{{break}}", "|", ":="};
    t.insert(at, junk[rnd(std::size(junk))]);
  }
  return t;
}

}  // namespace

TEST_F(Oracle, Templates) {
  // The number beside a template picks its data: 0 and 1 are the records of that index, and -1
  // runs it on an empty Ref, without data.
  std::vector<std::pair<std::string, int>> t = {
      {"{{.D}} {{print .D}} {{html .D}} {{printf \"%v\" .D}} {{.Any}} {{.M.d}}", 0},
      {"{{range .Ds}}{{.}},{{end}} {{range $k, $v := .M}}{{$k}}={{$v}};{{end}}", 0},
      {"{{.T}} {{.T.Year}} {{.T.Month}} {{.T.Day}} {{.T.Hour}} {{.T.Minute}} {{.T.Second}} {{.T.Weekday}}", 0},
      {"{{.T.Unix}} {{.T.UTC}} {{.T.IsZero}} {{.T.Nanosecond}} {{.T.YearDay}} {{.M.t.Hour}}", 0},
      {"{{.D.Seconds}} {{.D.Minutes}} {{.D.Hours}} {{.D.Milliseconds}} {{.D.Microseconds}} {{.D.Nanoseconds}}", 0},
      {"{{.D.String}} {{.T.String}} {{.Err.Error}} {{.Err}} {{.T.Format \"2006-01-02\"}}", 0},
      {"{{.T.Bogus}}", 0},
      {"{{.D.Bogus}}", 0},
      {"{{.T.Year 1}}", 0},
      {"{{html \"<\" 1 .n}}", -1},
      {"{{html .n}}|{{js .n}}|{{urlquery .n}}|{{print .n}}|{{html nil}}|{{js \"a\" nil 2}}", -1},
      {"{{html .M.missing}}|{{js .M.nil}}|{{urlquery .M.missing \"x y\"}}|{{html .P}}", 0},
      {"{{eq .I .I}}", 0},
      {"{{eq .L .L}}", 0},
      {"{{eq .M .M}}", 0},
      {"{{eq .I .Q}}", 0},
      {"{{eq .Ls .Ls}}", 0},
      {"{{eq .D .D}} {{eq .T .T}} {{eq .Err .Err}} {{eq .P nil}}", 0},
      {"{{len .N}}", 0},
      {"{{len .Err}}", 0},
      {"{{range .Err}}x{{end}}", 0},
      {"{{range .F}}{{.}}{{end}}", 0},
      {"{{range .I}}{{.}}{{end}}", 0},
      {"{{index .Err 0}}", 0},
      {"{{.Nope}}", 0},
      {"{{.priv}}", 0},
      {"{{.M.missing}} {{.MS.zz}} {{.Mi.zz}} {{index .Mi \"zz\"}} {{index .M \"zz\"}}", 0},
      {"{{.P.A}}", 0},
      {"{{.Q.A}} {{.Q}}", 0},
      {"{{.Name.X}}", 0},
      {"{{template \"x\"}}", 0},
      {"{{define \"x\"}}{{.}}{{end}}{{template \"x\" .D}}", 0},
      {"{{if}}", 0},
      {"{{range}}", 0},
      {"{{end}}", 0},
      {"{{.N | printf \"%d\" | len}}", 0},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", 0},
      {"{{range $i, $e := .L}}{{if eq $i 1}}{{break}}{{end}}{{$e}}{{end}}", 0},
      {"{{range .L}}{{if eq . \"a\"}}{{continue}}{{end}}{{.}}{{end}}", 0},
      {"{{lt .N .U}} {{lt .F 3}} {{le 1 1.0}} {{eq .N -42}} {{eq .U 42}} {{gt .Name \"a\"}}", 0},
      {"{{lt .OK true}}", 0},
      {"{{eq .N \"a\"}}", 0},
      {"{{slice .Name 1 3}} {{slice .L 1}} {{index .L 2}} {{index .Ls 0 0}}", 0},
      {"{{index .L 5}}", 0},
      {"{{printf \"%5.1f|%q|%v|%T\" .F .Name .L .M}}", 0},
      {"{{.}}", 1},
      {"{{.T}} {{.D}} {{.Err}} {{.Any}} {{.P}} {{.M}} {{.Mi}}", 1},
      {"{{.Err.Error}}", 1},
      {"{{call .Name}}", 0},
      {"{{nil}}", 0},
      {"{{.N 1}}", 0},
      {"{{1 2}}", 0},
      {"{{\"x\" | not 1}}", 0},
      {"{{/* c */}}a {{- 1 -}} b", 0},
      {"{{.M}} {{.MS}} {{.I}} {{.L}} {{.Ds}} {{.E}} {{.Ls}}", 0},
      {"{{print .N .Name .F .OK nil .D}}", 0},
      {"{{println .N \"x\" .D}}", 0},
      {"{{js \"\\u2028<a href='x'>\\\"é\\u0001\"}} {{urlquery \"a b&c=d/é\"}}", 0},
      {"{{not .Err}} {{not .P}} {{and .N .Empty}} {{or .Empty .N}} {{and}}", 0},
      {"{{.Any.Hours}}", 0},
      {"{{.M.d.Seconds}}", 0},
      {"{{range .Ds}}{{.Seconds}} {{end}}", 0},
      {"{{.T.Add 5}}", 0},
      {"{{.D.Round 1000000000}} {{.D.Truncate 1000000000}}", 0},
      {"{{.T.Format}}", 0},
      {"{{.T.Format 1}}", 0},
      {"{{.T.Format \"Mon Jan _2 15:04:05.000 MST 2006 -07:00 PM pm 01/02/06 .999999999 ,000\"}}", 0},
      {"{{.M.t.Format \"Monday January 2 3:4:5 pm Z07:00 -0700 -07 Z0700 002 __2 _2006 Jant Mond .0000\"}}", 0},
      {"{{\"\xF0\x90\x80\x8C\xCD\xB8\xE2\x80\x8B\xF0\x9F\x98\x80\" | js}} {{printf \"%q\" \"\xCD\xB8\"}}", 0},
      {"{{ \xCD\xB8 }}", 0},
      {"{{.\xC3\xA9t\xC3\xA9}}", 0},
      {"{{$\xD9\xA3x := 1}}{{$\xD9\xA3x}}", 0},
      {"{{template \"\xCD\xB8\"}}", 0},
  };
  for (int i = 0; i < 4000; i++) t.push_back({random_template(), static_cast<int>(rnd(2))});
  // Q is set in the filled record, and printing the whole record shows its address. gtest makes a
  // new fixture for each test, so the flag does not reach the others.
  mask_pointers_ = true;
  std::vector<std::vector<std::string>> a;
  for (auto& [text, data] : t) a.push_back({text, std::to_string(data)});
  Compare(with_area("tmpl", a),
          [](const std::vector<std::string>& x) -> std::string {
            // Go's error texts contain the template's name, so oracle.go has to use the name t
            // too.
            auto t = kelvra::tmpl::Template::Parse("t", x[0]);
            if (!t) return "parse: " + t.error().Message();
            int i = std::stoi(x[1]);
            std::string out;
            // out is compared along with the error, so an execution that fails halfway must have
            // written the same text as Go up to that point.
            auto r = i < 0 ? t->Execute(out, base::Ref{}) : t->Execute(out, records()[i]);
            return out + "|" + errs(r);
          },
          "tmpl");
}

// ---- YAML -------------------------------------------------------------------------

TEST_F(Oracle, YamlMarshal) {
  std::vector<std::vector<std::string>> a;
  // The indices are listed by hand, so unlike the fmt and JSON tests this one does not pick up a
  // value added to values().
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 18, 19, 20, 21, 22, 23, 25, 27, 29, 31, 32, 35, 40,
                   41, 42, 43, 44, 45, 46, 47, 48})
    a.push_back({std::to_string(i)});
  Compare(with_area("yaml", a),
          [](const std::vector<std::string>& x) {
            auto y = kelvra::yaml::Marshal(base::RefOf(values()[std::stoul(x[0])]));
            return y ? *y : "error: " + y.error().Message();
          },
          "yaml");

  // Maps of random keys and values made of the characters that steer quoting.
  const std::vector<std::string> pieces = {"a", "b", "1", "0", ".", "-", " ", ":", "#", "'", "\"", "\n", "\t",
                                           "yes", "no", "null", "~", "true", "e", "x", "[", "{", "&", "*", "!",
                                           "|", ">", "%", "@", "`", ",", "?", "\xC3\xA9", "\xC2\x85", "\\", "_", "+",
                                           "0x", "inf", "nan", "\r", "=", "\xE2\x80\xA8", "\xEF\xBB\xBF",
                                           "\xF0\x9F\x98\x80", "1", "10", "2", "a1", "a01", "\xD9\xA3", "\0"};
  // Not "<<": it is quoted on purpose, where yaml.v3 writes it plain and its
  // own reader then takes it for a merge key.
  std::vector<std::vector<std::string>> b;
  for (int i = 0; i < 2000; i++) {
    std::vector<std::string> kv;
    int n = 1 + static_cast<int>(rnd(3));
    for (int k = 0; k < 2 * n; k++) {
      std::string s;
      int m = static_cast<int>(rnd(5));
      for (int j = 0; j < m; j++) s += pieces[rnd(pieces.size())];
      // A multi-line text that starts with a blank or a break is
      // double-quoted on purpose, where yaml.v3's literal would not read back.
      if (s.find('\n') != std::string::npos && (s[0] == ' ' || s[0] == '\n' || s[0] == '\r' ||
                                                s.starts_with("\xC2\x85") || s.starts_with("\xE2\x80\xA8")))
        s.insert(0, "x");
      kv.push_back(s);
    }
    b.push_back(kv);
  }
  Compare(with_area("ymap", b),
          [](const std::vector<std::string>& x) {
            std::map<std::string, std::string> m;
            // The arguments alternate key and value, and a key drawn twice keeps its last value.
            // std::map holds the keys in byte order, 10 before 2, so any other order in the output
            // is the marshaller's work.
            for (size_t i = 0; i + 1 < x.size(); i += 2) m[x[i]] = x[i + 1];
            auto y = kelvra::yaml::Marshal(base::RefOf(m));
            return y ? *y : "error: " + y.error().Message();
          },
          "ymap");
}

}  // namespace oracle
