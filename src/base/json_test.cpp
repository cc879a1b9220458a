/*
 * Pins the JSON writer and reader to exact texts. The records declared first, each tied to its
 * JSON names by a KV_RECORD line or a hand-written descriptor, are fixtures: WritesValues fills
 * them and compares their output in one table, and later tests reuse a few. The tests after it
 * take floats, string quoting, indenting and document trees in turn. The last ones scan strings
 * through ParseJSON and drive JsonReader directly, in the order it needs: Check, Rewind, then the
 * pull steps.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/duration.hpp"
#include "base/json_reader.hpp"

namespace kelvra::base {
// A named namespace: g++ 12 gives the member accessors of records in an
// anonymous namespace weak linkage, so same-named test records of two files
// would share them.
namespace json_cases {

// Host has no omitempty and Port has, so a default Inner writes as {"host":""}. A record that is
// present but zero can thus be told from one that was dropped.
struct Inner {
  std::string Host;
  int32_t Port = 0;
};
KV_RECORD(Inner, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Port, R"(json:"port,omitempty")"));

// Every kind under omitempty: all of them vanish at their zero value except
// the record.
struct Omit {
  bool B = false;
  int64_t I = 0;
  uint8_t U = 0;
  double F = 0;
  std::string S;
  std::vector<std::string> L;
  std::map<std::string, int64_t> M;
  std::optional<int64_t> O;
  std::shared_ptr<Inner> P;
  Error E;
  Any A;
  Inner R;
};
KV_RECORD(Omit, KV_FIELD(B, R"(json:"b,omitempty")"), KV_FIELD(I, R"(json:"i,omitempty")"),
          KV_FIELD(U, R"(json:"u,omitempty")"), KV_FIELD(F, R"(json:"f,omitempty")"),
          KV_FIELD(S, R"(json:"s,omitempty")"), KV_FIELD(L, R"(json:"l,omitempty")"),
          KV_FIELD(M, R"(json:"m,omitempty")"), KV_FIELD(O, R"(json:"o,omitempty")"),
          KV_FIELD(P, R"(json:"p,omitempty")"), KV_FIELD(E, R"(json:"e,omitempty")"),
          KV_FIELD(A, R"(json:"a,omitempty")"), KV_FIELD(R, R"(json:"r,omitempty")"));

// The same kinds without omitempty, plus naming rules.
struct Plain {
  std::vector<std::string> List;
  std::map<std::string, int64_t> Map;
  // An optional list separates null from empty: with no value it writes null, holding an empty
  // vector it writes []. The bare `List` has no null state and writes [] when empty.
  std::optional<std::vector<std::string>> NilList;
  std::optional<Inner> Opt;
  std::shared_ptr<Inner> Ptr;
  Error Err;
  Any Val;
  std::string Skipped;
  // Stays out of the output despite its tag and a set value, as Go leaves out a field whose name
  // starts in lower case.
  std::string hidden;
  // With an empty tag the key is the member's own name. `Empty` has a tag with options but no name
  // before the comma, and falls back the same way.
  int64_t Untagged = 0;
  std::string Empty;
};
KV_RECORD(Plain, KV_FIELD(List, R"(json:"list")"), KV_FIELD(Map, R"(json:"map")"),
          KV_FIELD(NilList, R"(json:"nil_list")"), KV_FIELD(Opt, R"(json:"opt")"), KV_FIELD(Ptr, R"(json:"ptr")"),
          KV_FIELD(Err, R"(json:"err")"), KV_FIELD(Val, R"(json:"val")"), KV_FIELD(Skipped, R"(json:"-")"),
          KV_FIELD(hidden, R"(json:"hidden")"), KV_FIELD(Untagged, ""), KV_FIELD(Empty, R"(json:",omitempty")"));

// The string option wraps a value's JSON text in a JSON string, so 5 becomes "5". A string is
// therefore quoted twice: a"b is first "a\"b" and then "\"a\\\"b\"".
struct Quoted {
  int64_t N = 0;
  bool B = false;
  double F = 0;
  std::string S;
  std::optional<uint16_t> O;
};
KV_RECORD(Quoted, KV_FIELD(N, R"(json:"n,string")"), KV_FIELD(B, R"(json:"b,string")"),
          KV_FIELD(F, R"(json:"f,string")"), KV_FIELD(S, R"(json:"s,string")"), KV_FIELD(O, R"(json:"o,string")"));

// Embedding: Base and Other both promote; the outer "name" wins over
// Base's, and Level, present in both at the same depth, is dropped.
struct Base {
  std::string ID;
  std::string Name;
  int64_t Level = 0;
};
KV_RECORD(Base, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Level, ""));
struct Other {
  std::string Tag;
  int64_t Level = 0;
};
KV_RECORD(Other, KV_FIELD(Tag, R"(json:"tag")"), KV_FIELD(Level, ""));
struct Doc {
  Base base;
  std::string Name;
  std::shared_ptr<Other> other;
};
KV_RECORD(Doc, KV_EMBED(base), KV_FIELD(Name, R"(json:"name")"), KV_EMBED(other));

// A type with its own form: written as "#<n>", empty when n is 0.
struct Color {
  int n = 0;
};
// The descriptor is built on the first call and lives in a static, so the returned pointer stays
// valid. It starts with no fields; the hooks set below give the type its form.
const TypeDesc* kelvra_describe(const Color*) {
  static const TypeDesc d = [] {
    TypeDesc t = RecordType<Color>("Color", {});
    t.encode = [](const void* p, Format) { return Node::String("#" + std::to_string(static_cast<const Color*>(p)->n)); };
    t.decode = [](void* p, const Node& n, Format) -> Result<void> {
      if (n.kind != Node::Kind::String || n.text.empty() || n.text[0] != '#') return Fail(New("bad color " + n.text));
      static_cast<Color*>(p)->n = std::stoi(n.text.substr(1));
      return Ok();
    };
    // Decides what omitempty means for this type: in Paint{{0}, {7}} Fg vanishes and Bg is written
    // as "#7".
    t.is_empty = [](const void* p) { return static_cast<const Color*>(p)->n == 0; };
    return t;
  }();
  return &d;
}
struct Paint {
  Color Fg, Bg;
};
KV_RECORD(Paint, KV_FIELD(Fg, R"(json:"fg,omitempty")"), KV_FIELD(Bg, R"(json:"bg,omitempty")"));

TEST(JSON, WritesValues) {
  Omit zero;
  Omit full;
  full.B = true;
  full.I = -3;
  full.U = 255;
  full.F = 1.5;
  full.S = "x";
  full.L = {"a"};
  full.M = {{"k", 1}};
  // An optional that holds 0 is not empty: omitempty looks at whether there is a value, so "o":0
  // is written. The pointer to a default Inner on the next line is kept likewise.
  full.O = 0;
  full.P = std::make_shared<Inner>();
  full.E = New("boom");
  full.A = Any::Of(std::string("v"));
  Plain plain;
  plain.Skipped = "no";
  plain.hidden = "no";
  Plain filled;
  filled.List = {"a", "b"};
  filled.Map = {{"b", 2}, {"a", 1}};
  filled.NilList = std::vector<std::string>{};
  filled.Opt = Inner{"h", 80};
  filled.Ptr = std::make_shared<Inner>(Inner{"p", 0});
  filled.Err = New("it <broke>");
  filled.Val = Any::Of(Inner{"any", 1});
  filled.Untagged = 7;
  filled.Empty = "e";
  Quoted quoted{5, true, 0.5, "a\"b", 8};
  Doc doc{{"i1", "inner", 3}, "outer", std::make_shared<Other>(Other{"t", 4})};
  // With `other` null its "tag" disappears, yet Base's Level does not come back: the clash of
  // names is settled by the types, not by which pointers are set.
  Doc doc_nil{{"i1", "inner", 3}, "outer", nullptr};
  Paint paint{{0}, {7}};
  // Members come out sorted by the key's text, not its number: the map iterates -1, 9, 10, but the
  // output has "-1", "10", "9".
  std::map<int64_t, std::string> int_keys{{10, "a"}, {9, "b"}, {-1, "c"}};
  std::vector<Any> anys{Any(), Any::Of(int64_t{1}), Any::Of(true)};
  // A Duration is written as a bare count of nanoseconds: 1500 ms gives 1500000000.
  Duration wait(1500 * Duration::Millisecond);

  struct Case {
    Ref value;
    std::string want;
  } cases[] = {
      {RefOf(zero), R"({"r":{"host":""}})"},
      {RefOf(full),
       R"({"b":true,"i":-3,"u":255,"f":1.5,"s":"x","l":["a"],"m":{"k":1},"o":0,"p":{"host":""},"e":"boom",)"
       R"("a":"v","r":{"host":""}})"},
      {RefOf(plain), R"({"list":[],"map":{},"nil_list":null,"opt":null,"ptr":null,"err":null,"val":null,"Untagged":0})"},
      {RefOf(filled),
       R"({"list":["a","b"],"map":{"a":1,"b":2},"nil_list":[],"opt":{"host":"h","port":80},"ptr":{"host":"p"},)"
       R"("err":"it \u003cbroke\u003e","val":{"host":"any","port":1},"Untagged":7,"Empty":"e"})"},
      {RefOf(quoted), R"({"n":"5","b":"true","f":"0.5","s":"\"a\\\"b\"","o":"8"})"},
      {RefOf(doc), R"({"id":"i1","name":"outer","tag":"t"})"},
      {RefOf(doc_nil), R"({"id":"i1","name":"outer"})"},
      {RefOf(paint), R"({"bg":"#7"})"},
      {RefOf(int_keys), R"({"-1":"c","10":"a","9":"b"})"},
      {RefOf(anys), R"([null,1,true])"},
      {RefOf(wait), "1500000000"},
  };
  for (auto& c : cases) EXPECT_EQ(MarshalJSON(c.value), c.want);
}

TEST(JSON, WritesFloatsAsGo) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {100, "100"},         {0.1, "0.1"},       {1e21, "1e+21"},      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},       {1e-6, "0.000001"}, {-0.0, "-0"},         {123456789, "123456789"},
      {1.5e-10, "1.5e-10"}, {5e-324, "5e-324"}, {-2.5e300, "-2.5e+300"},
  };
  for (auto& c : cases) EXPECT_EQ(ToJSON(c.v), c.want) << c.want;
  // A float gets the shortest digits that identify it as a float; widened to double first, it
  // would show 0.10000000149011612.
  EXPECT_EQ(ToJSON(0.1f), "0.1");
  EXPECT_EQ(ToJSON(1e21f), "1e+21");

  double nan = std::numeric_limits<double>::quiet_NaN();
  // ToJSON has no error to return and writes null for a value JSON can't hold; TryMarshalJSON
  // reports it instead, also when it is one element deep in a list.
  EXPECT_EQ(ToJSON(nan), "null");
  auto r = TryMarshalJSON(RefOf(nan));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
  std::vector<double> inf{1, -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(TryMarshalJSON(RefOf(inf)).error().Message(), "json: unsupported value: -Inf");
  EXPECT_EQ(TryMarshalJSON(RefOf(inf[0])).value(), "1");
}

TEST(JSON, QuotesStrings) {
  // Malformed UTF-8 costs one U+FFFD for each byte, not for each sequence: the three bytes of an
  // encoded surrogate give three.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\x01\b\f\n\r\t\"\\/\x7f", "\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\/\x7f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong form
      {"é€😀", "\"é€😀\""},
  };
  for (auto& c : cases) EXPECT_EQ(QuoteJSON(c.in), c.want) << c.want;
  EXPECT_EQ(QuoteJSON("<a&b>", false), R"("<a&b>")");
  std::string html = "<&>";
  EXPECT_EQ(ToJSON(html, {.indent = 0, .escape_html = false}), R"("<&>")");
}

TEST(JSON, Indents) {
  Plain p;
  p.List = {"a"};
  p.Opt = Inner{"h", 0};
  // Empty containers stay on one line even when indenting, as [] here and {} for the map.
  p.Val = Any::Of(std::vector<int64_t>{});
  EXPECT_EQ(ToJSON(p, {.indent = 2}), R"({
  "list": [
    "a"
  ],
  "map": {},
  "nil_list": null,
  "opt": {
    "host": "h"
  },
  "ptr": null,
  "err": null,
  "val": [],
  "Untagged": 0
})");
  EXPECT_EQ(ToJSON(Paint{}, {.indent = 4}), "{}");
}

TEST(JSON, WritesNodesAndEncodes) {
  auto doc = ParseJSON(R"( {"b": 1.50, "a": [true, null, "x\u00e9"], "b": -0, "e": {}} )");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(WriteJSON(*doc), R"({"b":1.50,"a":[true,null,"xé"],"b":-0,"e":{}})");
  Inner in{"h", 8};
  Node n = EncodeJSON(RefOf(in));
  ASSERT_EQ(n.kind, Node::Kind::Map);
  ASSERT_NE(n.Find("port"), nullptr);
  EXPECT_EQ(n.Find("port")->text, "8");
}

// A byte that ends a string's plain run is found wherever it falls in the
// eight-byte words the reader scans: each kind, at every place.
TEST(JsonReader, FindsWhereEveryPlainRunEnds) {
  // Besides the bytes that end a run, the table holds their neighbours, which must not: '!' and
  // '#' beside the quote, '[' and ']' beside the backslash, and space, the first byte above the
  // control range.
  const struct {
    std::string_view written, read;
  } stops[] = {{"\\\"", "\""}, {"\\n", "\n"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"},
               {"\x7f", "\x7f"}, {" ", " "}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"}};
  for (const auto& stop : stops) {
    // Nineteen places reach each offset within an eight-byte word at least twice, wherever the
    // scan's words begin.
    for (size_t at = 0; at < 19; at++) {
      const std::string before(at, 'a'), after(19 - at, 'z');
      const std::string text = "\"" + before + std::string(stop.written) + after + "\"";
      auto doc = ParseJSON(text);
      ASSERT_TRUE(doc) << text;
      EXPECT_EQ(doc->text, before + std::string(stop.read) + after) << text;
    }
  }
  for (size_t at = 0; at < 19; at++) {  // a control byte, refused where it stands
    const std::string text = "\"" + std::string(at, 'a') + "\x01" + "zz\"";
    auto doc = ParseJSON(text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Message(), "invalid character '\\x01' in string literal") << at;
  }
}

// After a check, the walk learns each list's length as it reaches it,
// whether it reads the lists before it item by item, skips them, or reads
// them into a tree; a list the walk meets is counted as the check saw it.
TEST(JsonReader, NamesTheLengthOfEachListTheWalkReaches) {
  // Check counts the lists in the order they open: 3, 2, 0, then 2, 1, 1 inside "b", then 1, 4 for
  // "d" and "e", and 3 for "f".
  JsonReader r(R"({"a":[1,[2,3],[]],"b":{"c":[[4],[5]]},"d":[{"e":[6,7,8,9]}],"f":[10,11,12]})");
  ASSERT_TRUE(r.Check()) << r.err;
  r.Rewind();
  std::string key;
  ASSERT_TRUE(r.FirstMember(key));  // "a"
  EXPECT_EQ(r.Items(), 3u);
  ASSERT_TRUE(r.FirstItem());
  r.Skip();  // 1
  ASSERT_TRUE(r.NextItem());
  EXPECT_EQ(r.Items(), 2u);
  r.Skip();  // [2,3]
  ASSERT_TRUE(r.NextItem());
  EXPECT_EQ(r.Items(), 0u);
  // An empty list is closed by FirstItem itself, so the NextItem that follows already belongs to
  // the outer list and finds its end.
  EXPECT_FALSE(r.FirstItem());  // []
  EXPECT_FALSE(r.NextItem());
  ASSERT_TRUE(r.NextMember(key));  // "b", skipped whole
  // Skipping must still step over the three counts inside "b", or the next Items would answer 2
  // instead of 1.
  r.Skip();
  ASSERT_TRUE(r.NextMember(key));  // "d", read into a tree
  EXPECT_EQ(r.Items(), 1u);
  Node d;
  // Reading the tree passes the counts of "d" and of the nested "e"; otherwise "f" would be given
  // 4.
  ASSERT_TRUE(r.Value(d));
  ASSERT_TRUE(r.NextMember(key));
  EXPECT_EQ(key, "f");
  EXPECT_EQ(r.Items(), 3u);
  ASSERT_TRUE(r.FirstItem());
  std::string_view item;
  ASSERT_TRUE(r.Scalar(item));
  EXPECT_EQ(item, "10");

  // A text never checked has no counts to give.
  JsonReader unchecked("[1,2]");
  EXPECT_EQ(unchecked.Items(), 0u);
}

}  // namespace json_cases
}  // namespace kelvra::base
