/*
 * Exercises the JSON parser and both decoders against fixed texts, and sets the two JSON decoding
 * routes against each other. Each record is a plain struct followed by a KV_RECORD that lists its
 * members and tags; those descriptors, reached through TypeOf, drive the decoding. JSON goes
 * either through ParseJSON into a Node tree or straight from text into the record, while YAML
 * trees are built by hand from Nodes. Inner, Base and Target are reused inside later records, so
 * changing a member or tag there also moves the expectations of other tests.
 */
#include "base/codec.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "base/duration.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace kelvra::base {
// A named namespace: g++ 12 gives the member accessors of records in an
// anonymous namespace weak linkage, so same-named test records of two files
// would share them.
namespace codec_cases {

struct Inner {
  std::string Host;
  int32_t Port = 0;
};
// Carries `json` tags only. YAML therefore falls back to the lower-cased declared names, which
// happen to be the same keys: Host is read from "host" and Port from "port" when Conf holds an
// Inner.
KV_RECORD(Inner, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Port, R"(json:"port,omitempty")"));

// Holds about one member per kind of target the decoder tells apart. The member types show up in
// the expected error texts under their Go names (int32_t as int32, the list as []int64), so
// changing a type here changes those strings too.
struct Target {
  std::string Name;
  int32_t Port = 0;
  uint8_t Small = 0;
  double Ratio = 0;
  bool On = false;
  std::vector<int64_t> List;
  std::map<std::string, int64_t> Map;
  std::map<uint16_t, std::string> Ports;
  std::optional<Inner> Opt;
  std::shared_ptr<Inner> Ptr;
  Inner In;
  Any A;
  int64_t Quoted = 0;
  std::string secret;
};
// `quoted` has the `string` option: the document must write "42", and a bare 5 is an error.
// `secret` is listed without a tag and begins in lower case, which makes it private, so a "secret"
// key in a document is treated as unknown.
KV_RECORD(Target, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Port, R"(json:"port")"),
          KV_FIELD(Small, R"(json:"small")"), KV_FIELD(Ratio, R"(json:"ratio")"), KV_FIELD(On, R"(json:"on")"),
          KV_FIELD(List, R"(json:"list")"), KV_FIELD(Map, R"(json:"map")"), KV_FIELD(Ports, R"(json:"ports")"),
          KV_FIELD(Opt, R"(json:"opt")"), KV_FIELD(Ptr, R"(json:"ptr")"), KV_FIELD(In, R"(json:"in")"),
          KV_FIELD(A, R"(json:"a")"), KV_FIELD(Quoted, R"(json:"quoted,string")"), KV_FIELD(secret, ""));

struct Base {
  std::string ID;
  std::string Name;
};
KV_RECORD(Base, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Name, R"(json:"name")"));
struct Other {
  std::string Tag;
};
KV_RECORD(Other, KV_FIELD(Tag, R"(json:"tag")"));
// Sets up a name clash: Base brings a "name" at depth one while Doc has its own at depth zero, so
// the outer one wins and base.Name can't be reached from a document. `other` is embedded through a
// pointer, which has to be created before its Tag can be filled.
struct Doc {
  Base base;
  std::string Name;
  std::shared_ptr<Other> other;
};
KV_RECORD(Doc, KV_EMBED(base), KV_FIELD(Name, R"(json:"name")"), KV_EMBED(other));

// A Node keeps a number as its source text, so 1E+2 stays "1E+2" and a 23-digit integer loses no
// digits; conversion waits until the target type is known. Members are an ordered list rather than
// a map, which is why the second "n" is found at index 2 instead of replacing the first.
TEST(ParseJSON, KeepsNumberTextOrderAndDuplicates) {
  auto n = ParseJSON("{\"n\": [1.50, -0, 12345678901234567890123, 1E+2],\n \"s\": \"\\ud83d\\ude00\\ud800x\xff\",\n"
                     " \"n\": true}");
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_EQ(n->members.size(), 3u);
  const Node& nums = n->members[0].second;
  ASSERT_EQ(nums.items.size(), 4u);
  EXPECT_EQ(nums.items[0].text, "1.50");
  EXPECT_EQ(nums.items[1].text, "-0");
  EXPECT_EQ(nums.items[2].text, "12345678901234567890123");
  EXPECT_EQ(nums.items[3].text, "1E+2");
  EXPECT_EQ(n->members[1].second.text, "😀\xef\xbf\xbdx\xef\xbf\xbd");
  EXPECT_EQ(n->members[1].second.line, 2);
  EXPECT_EQ(n->members[2].first, "n");
  EXPECT_EQ(n->members[2].second.kind, Node::Kind::Bool);
}

// Syntax errors carry no "json: " prefix, unlike type errors. The message names the first byte
// that can't continue and the state the parser was in: in "01" the 0 is already a whole number, so
// the 1 is reported as coming after the top-level value. Text that merely stops short gives the
// same "unexpected end" message whether it ends in a list, in a string or before any value.
TEST(ParseJSON, ReportsGoSyntaxErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"01", "invalid character '1' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (auto& c : cases) {
    auto n = ParseJSON(c.in);
    ASSERT_FALSE(n) << c.in;
    EXPECT_EQ(n.error().Message(), c.want) << c.in;
  }
}

TEST(DecodeJSON, FillsRecords) {
  Target t;
  // Opt and secret start out filled so that the checks can tell "cleared by null" and "left alone"
  // from a member that was empty all along.
  t.Opt = Inner{"old", 1};
  t.secret = "kept";
  auto r = UnmarshalJSON(R"({"NAME":"n","name":"exact","port":8080,"small":255,"ratio":1e-3,"on":true,
      "list":[1,2],"map":{"a":1,"a":2},"ports":{"80":"http"},"opt":null,"ptr":{"host":"p"},
      "in":{"host":"h"},"in":{"port":9},"a":{"x":[1,"s",true,null]},"quoted":"42","secret":"no","zz":1})",
                         t);
  ASSERT_TRUE(r) << r.error().Message();
  // "NAME" matches this member case-insensitively and stores "n" first; the later "name" then
  // overwrites it.
  EXPECT_EQ(t.Name, "exact");
  EXPECT_EQ(t.Port, 8080);
  EXPECT_EQ(t.Small, 255);
  EXPECT_DOUBLE_EQ(t.Ratio, 0.001);
  EXPECT_TRUE(t.On);
  EXPECT_EQ(t.List, (std::vector<int64_t>{1, 2}));
  // Repeated keys inside a map are applied in document order, so the 2 replaces the 1.
  EXPECT_EQ(t.Map.at("a"), 2);
  EXPECT_EQ(t.Ports.at(80), "http");
  EXPECT_FALSE(t.Opt);
  ASSERT_TRUE(t.Ptr);
  EXPECT_EQ(t.Ptr->Host, "p");
  EXPECT_EQ(t.In.Host, "h");  // a repeated key decodes into the same record
  EXPECT_EQ(t.In.Port, 9);
  EXPECT_EQ(t.Quoted, 42);
  EXPECT_EQ(t.secret, "kept");
  auto* m = t.A.Get<std::map<std::string, Any>>();
  ASSERT_NE(m, nullptr);
  auto* list = m->at("x").Get<std::vector<Any>>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 4u);
  // With no target type to go by, a JSON number in an Any becomes a double even when written as 1.
  // The YAML test below expects int64_t for a plain 5.
  EXPECT_EQ(*(*list)[0].Get<double>(), 1.0);
  EXPECT_EQ(*(*list)[1].Get<std::string>(), "s");
  EXPECT_EQ(*(*list)[2].Get<bool>(), true);
  EXPECT_FALSE((*list)[3].HasValue());

  // null leaves scalars and records alone and empties the rest.
  ASSERT_TRUE(UnmarshalJSON(R"({"name":null,"in":null,"list":null,"map":null,"ptr":null,"a":null})", t));
  EXPECT_EQ(t.Name, "exact");
  EXPECT_EQ(t.In.Host, "h");
  EXPECT_TRUE(t.List.empty());
  EXPECT_TRUE(t.Map.empty());
  EXPECT_FALSE(t.Ptr);
  EXPECT_FALSE(t.A.HasValue());

  Doc d;
  ASSERT_TRUE(UnmarshalJSON(R"({"id":"i","name":"outer","tag":"t"})", d));
  EXPECT_EQ(d.base.ID, "i");
  // The document's single "name" went to the outer member; the embedded one must stay empty
  // instead of receiving a copy.
  EXPECT_EQ(d.base.Name, "");
  EXPECT_EQ(d.Name, "outer");
  ASSERT_TRUE(d.other);
  EXPECT_EQ(d.other->Tag, "t");
}

// In the expected texts the record named is the innermost one, but the path runs from the
// outermost: a bad port inside `in` reads Inner.in.port. An integer target quotes the offending
// literal ("number 300"), a string target only says "number". The last case has two bad members,
// port and small, and only the first is reported.
TEST(DecodeJSON, ReportsGoTypeErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"port":"80"})", "json: cannot unmarshal string into Go struct field Target.port of type int32"},
      {R"({"small":300})", "json: cannot unmarshal number 300 into Go struct field Target.small of type uint8"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into Go struct field Target.small of type uint8"},
      {R"({"port":1.0})", "json: cannot unmarshal number 1.0 into Go struct field Target.port of type int32"},
      {R"({"port":2147483648})",
       "json: cannot unmarshal number 2147483648 into Go struct field Target.port of type int32"},
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Target.name of type string"},
      {R"({"on":"yes"})", "json: cannot unmarshal string into Go struct field Target.on of type bool"},
      {R"({"in":{"port":"x"}})", "json: cannot unmarshal string into Go struct field Inner.in.port of type int32"},
      {R"({"opt":{"port":[]}})", "json: cannot unmarshal array into Go struct field Inner.opt.port of type int32"},
      {R"({"list":[1,"a"]})", "json: cannot unmarshal string into Go struct field Target.list of type int64"},
      {R"({"list":{}})", "json: cannot unmarshal object into Go struct field Target.list of type []int64"},
      {R"({"ports":{"x":"a"}})", "json: cannot unmarshal number x into Go struct field Target.ports of type uint16"},
      {R"({"quoted":5})", "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64"},
      {R"({"quoted":"x"})", R"(json: invalid use of ,string struct tag, trying to unmarshal "x" into int64)"},
      {R"("x")", "json: cannot unmarshal string into Go value of type Target"},
      {R"({"port":"a","name":"n","small":300})",
       "json: cannot unmarshal string into Go struct field Target.port of type int32"},
  };
  for (auto& c : cases) {
    // A fresh record for each case, so nothing decoded before an error carries over into the next
    // one.
    Target t;
    auto r = UnmarshalJSON(c.in, t);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
  Target t;  // decoding carries on past a type error, as Go does
  ASSERT_FALSE(UnmarshalJSON(R"({"port":"a","name":"n"})", t));
  EXPECT_EQ(t.Name, "n");

  // Outside any record there is no member to name, so the text says "Go value of type" instead of
  // "Go struct field".
  int32_t top = 0;
  EXPECT_EQ(UnmarshalJSON("true", top).error().Message(), "json: cannot unmarshal bool into Go value of type int32");
  EXPECT_EQ(UnmarshalJSON("{", top).error().Message(), "unexpected end of JSON input");
}

// Decoding a text straight into a value and decoding the tree ParseJSON
// builds of it give the same value and the same error, for good texts and
// for every kind of bad one; a malformed text changes nothing.
struct Wide {
  Target T;
  Doc D;
  // Bad times appear among the fatal documents further down: decoding ends at them, whereas a
  // wrong type in a member such as T.Port lets later keys still be filled.
  Time When;
  std::optional<Time> Seen;
  std::map<std::string, Time> Times;
  std::vector<Time> Stamps;
  Error Err;
  // Read from base64 text, so "aGVsbG8=" gives the five bytes of hello; "!!!" and the JSON list
  // [1,2] are among the failing documents.
  std::vector<uint8_t> Bytes;
  // std::vector<bool> packs its elements, so there is no bool object to point at as with other
  // lists. The documents reflect that: an empty list is among the good texts, [true,false] among
  // the fatal ones.
  std::vector<bool> Flags;
  std::vector<std::vector<Inner>> Grid;
  // Map keys are parsed as int8_t, whose range is -128 to 127: "127" is a good key, while "128"
  // and "-129" are type errors.
  std::map<int8_t, std::vector<std::string>> ByNum;
  std::optional<bool> Maybe;
  std::optional<double> Frac;
  float F32 = 0;
  // 18446744073709551615 is the largest uint64_t and would be rounded if it passed through a
  // double. 1e3 is listed as an error, since an integer needs an integral literal even when the
  // value is whole.
  uint64_t Big = 0;
  std::string Text;
  std::optional<std::string> QuotedText;
  std::vector<Any> Loose;
};
KV_RECORD(Wide, KV_FIELD(T, R"(json:"t")"), KV_FIELD(D, R"(json:"d")"), KV_FIELD(When, R"(json:"when")"),
          KV_FIELD(Seen, R"(json:"seen")"), KV_FIELD(Times, R"(json:"times")"),
          KV_FIELD(Stamps, R"(json:"stamps")"), KV_FIELD(Err, R"(json:"err")"),
          KV_FIELD(Bytes, R"(json:"bytes")"), KV_FIELD(Flags, R"(json:"flags")"), KV_FIELD(Grid, R"(json:"grid")"),
          KV_FIELD(ByNum, R"(json:"by_num")"), KV_FIELD(Maybe, R"(json:"maybe,string")"),
          KV_FIELD(Frac, R"(json:"frac,string")"), KV_FIELD(F32, R"(json:"f32")"), KV_FIELD(Big, R"(json:"big")"),
          KV_FIELD(Text, R"(json:"text")"), KV_FIELD(QuotedText, R"(json:"qtext,string")"),
          KV_FIELD(Loose, R"(json:"loose")"));

// Gives both decoding routes the same non-empty start. On a blank record, a null that clears, a
// repeated key that merges and a malformed text that changes something would be much harder to
// see.
Wide seeded() {
  Wide w;
  w.T.Name = "seed";
  w.T.List = {7};
  w.T.Map = {{"k", 1}};
  w.T.Opt = Inner{"o", 1};
  w.T.In = Inner{"i", 2};
  w.T.secret = "kept";
  w.D.Name = "doc";
  w.When = Time::Unix(1700000000, 5);
  w.Times = {{"old", Time::Unix(1, 0)}};
  w.Err = New("before");
  w.Grid = {{{"g", 1}}};
  w.ByNum = {{1, {"one"}}};
  w.Text = "text";
  return w;
}

// Runs `body` on a thread of its own with a 256 MiB stack: the 10,001-deep
// text below recurses 10,000 times in the tree parser, which a sanitized
// build's frames, several times the plain build's, take past the 8 MiB of
// the main thread.
void onLargeStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // 256 << 20 is 268,435,456 bytes. The size has to be set on the attributes before pthread_create
  // reads them; it can't be changed for a running thread.
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, size_t{256} << 20), 0);
  pthread_t thread;
  // Has no captures, so it converts to the plain function pointer pthread_create takes; the
  // function to run comes in through the void* instead.
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  // The const_cast only gets the pointer through the void* parameter, and the thread casts it back
  // to const. Passing the caller's object by address works because the join below keeps it alive
  // until the thread has finished.
  ASSERT_EQ(::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

TEST(DecodeJSONText, GivesWhatTheTreeWalkGives) {
  std::string deep_ok = std::string(500, '[') + std::string(500, ']');
  std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  // No expected results are written down: the tree route serves as the reference, so a text can be
  // added here without further work. The group headings are for the reader only, as every entry
  // runs through the same checks. An entry with a NUL byte has to be joined from std::string
  // pieces, because a conversion from a plain literal would end at the NUL.
  std::vector<std::string> docs = {
      // good texts
      R"({})",
      R"({"t":{"NAME":"n","name":"exact","port":8080,"small":255,"ratio":1e-3,"on":true,"list":[1,2],
          "map":{"a":1,"a":2},"ports":{"80":"http"},"opt":null,"ptr":{"host":"p"},"in":{"host":"h"},
          "in":{"port":9},"a":{"x":[1,"s",true,null,{"y":-0}]},"quoted":"42","secret":"no","zz":1}})",
      R"({"t":{"name":null,"in":null,"list":null,"map":null,"ptr":null,"a":null,"opt":{"port":3}}})",
      R"({"d":{"id":"i","name":"outer","tag":"t","Tag":"u"}})",
      R"({"when":"2024-02-29T12:30:45.123456789+02:00","seen":"2020-01-01T00:00:00Z",
          "times":{"a":"2021-05-06T07:08:09Z","old":null},"err":"boom","bytes":"aGVsbG8=","flags":[],
          "grid":[[{"host":"a"},{"port":2}],[],null],"by_num":{"-5":["x","y"],"1":null,"127":[]}})",
      R"({"maybe":"true","frac":"0.25","f32":3.5e38,"big":18446744073709551615,"text":"a\"\\\/\b\f\n\r\t\u00e9",
          "qtext":"\"q\\u0041\"","loose":[1.5,"s",{"k":[null]},false]})",
      R"({"text":"\ud83d\ude00 \ud800 \udc00x \ud800\u0041 )" "\xff\xc3\x28 \xe2\x82\xac" R"(","err":null,"when":null})",
      "{\n \"t\" : { \"port\" :\t1 } ,\r\n \"text\":\"\"\n}\n",
      R"({"TEXT":"upper","Text":"mixed","text":"exact","T":{"PoRt":5}})",
      R"({"t\u0065xt":"escaped key","t":{"n\u0061me":"n","\"":1},"by_num":{"\u0031":["k"],"2":["\u006b"]}})",
      R"({"loose":)" + deep_ok + "}",
      R"({"zz":{"deep":[[[{"a":[1,2,{"b":"c"}]}]]],"n":-1.5e-7},"text":"after"})",
      R"({"seen":"2020-01-01T00:00:00Z","seen":null,"t":{"opt":{"host":"a"},"opt":{"port":2}}})",
      // type errors: decoding carries on past them
      R"({"t":{"port":"80","name":"n","small":300}})",
      R"({"t":{"small":-1},"big":-1,"text":5})",
      R"({"t":{"port":1.0,"ratio":"x"},"f32":3.5e39})",
      R"({"t":{"port":2147483648,"list":[1,"a",3]},"text":"kept going"})",
      R"({"t":{"on":"yes","in":{"port":"x"},"opt":{"port":[]}}})",
      R"({"t":{"list":{},"map":[],"ports":{"x":"a","81":"b"}}})",
      R"({"t":{"quoted":5},"maybe":"yes","frac":"x"})",
      R"({"t":{"quoted":"x"},"qtext":"unquoted"})",
      R"({"t":{"quoted":" 1"},"qtext":5})",
      R"({"by_num":{"128":["x"],"-129":[],"a":[]},"text":"t"})",
      R"({"bytes":"!!!","grid":[{"host":"x"}],"text":"t"})",
      R"({"err":5,"bytes":[1,2],"grid":"s","t":"s","d":7})",
      R"({"big":1e3,"f32":-1e39,"frac":"1e400"})",
      R"({"t":{"ratio":1e400},"loose":[1e400]})",
      R"("x")",
      R"([1,2])",
      R"(5)",
      R"(null)",
      // fatal errors: decoding stops there
      R"({"text":"first","when":"yesterday","t":{"port":"x"},"text":"second","grid":[[{"host":"z"}]]})",
      R"({"t":{"port":"a"},"when":5,"text":"no"})",
      R"({"grid":[[{"host":"a"}],[{"host":"b"}]],"flags":[true,false],"text":"no","by_num":{"1":["a"]}})",
      R"({"times":{"a":"2021-05-06T07:08:09Z","b":"bad","c":"2021-05-06T07:08:09Z"},"text":"no"})",
      R"({"stamps":["2021-05-06T07:08:09Z",[],"2021-05-06T07:08:09Z"],"text":"no"})",
      R"({"grid":[[],[],[{"host":"x"}]],"seen":"never","grid":[[]]})",
      // syntax errors: nothing changes
      "",
      " ",
      R"({"text":"a")",
      R"({"text":"a",})",
      R"({"text":"a"}})",
      R"({"text":"a"} x)",
      R"({"t":{"port":"80"},"text":x})",
      R"({"when":"2020-01-01T00:00:00Z","text":"changed",)",
      R"({"when":"bad","text":"a" "b"})",
      "{\"text\":\"a\tb\"}",
      R"({"text":"\x"})",
      R"({"text":"\u12g4"})",
      R"({"text":"\u12)",
      R"({"t":{"port":01}})",
      R"({"t":{"port":-}})",
      R"({"t":{"ratio":1.}})",
      R"({"t":{"ratio":1e}})",
      R"({"t":{"on":tru}})",
      R"({"t":{"on":nul}})",
      R"({"text" "a"})",
      R"({,})",
      R"({"grid":[[],]})",
      R"({"grid":[[] []]})",
      "{\"text\":\"\xff\"" + std::string(1, '\0') + "}",
  };
  // ThreadSanitizer's runtime keeps each thread's calls on a stack of its own
  // of 65,536 frames, which the tree parser's 10,001 levels outgrow; the other
  // builds check that both refuse the text alike.
#ifndef __SANITIZE_THREAD__
  docs.push_back(R"({"loose":)" + too_deep + "}");
#endif
  onLargeStack([&] {
    for (const std::string& doc : docs) {
      // Two separate records, both seeded anew for each text, so one route can't see what the
      // other or an earlier text left behind.
      Wide tree = seeded(), text = seeded();
      auto node = ParseJSON(doc);
      // When parsing fails there is no tree to decode, so the parse error itself stands as this
      // route's result and `tree` keeps its seed.
      Result<void> by_tree = node ? DecodeJSON(*node, &tree, TypeOf<Wide>()) : Result<void>(Fail(node.error()));
      Result<void> by_text = DecodeJSONText(doc, &text, TypeOf<Wide>());
      // The nested texts run to 1,000 characters and more, over 20,000 for the deepest, so failure
      // output shows only the first 200.
      const std::string shown = doc.size() > 200 ? doc.substr(0, 200) + "..." : doc;
      // Must come before the error comparison, which reads by_text.error() and needs both routes
      // to have failed. A mismatch returns from the lambda, so the remaining texts are not tried.
      ASSERT_EQ(by_text.has_value(), by_tree.has_value()) << shown;
      if (!by_tree) {
        EXPECT_EQ(by_text.error().Message(), by_tree.error().Message()) << shown;
      }
      // Encoding both records compares their public members in one go, without an equality
      // operator for each type. A new member of Wide is covered once it is listed in KV_RECORD.
      EXPECT_EQ(MarshalJSON(RefOf(text)), MarshalJSON(RefOf(tree))) << shown;
      // Private members are left out of the encoded JSON, so this one needs a check of its own.
      EXPECT_EQ(text.T.secret, tree.T.secret) << shown;
      EXPECT_EQ(text.Flags, tree.Flags) << shown;
      // For malformed text, matching the other route isn't the whole rule: the value must still
      // equal the seed, even if good members came before the error, as in {"text":"a",}.
      if (!node) {
        EXPECT_EQ(MarshalJSON(RefOf(text)), MarshalJSON(RefOf(seeded()))) << shown;
      }
    }
  });
}

// ---- YAML: nodes as the YAML reader hands them over ----

struct Conf {
  std::string Name;
  int32_t Port = 0;
  bool On = false;
  double Ratio = 0;
  uint16_t Mode = 0;
  std::vector<std::string> Tags;
  std::optional<int64_t> Max;
  int64_t ListenPort = 0;
  Inner Peer;
  Base base;
  Any Extra;
  Duration Wait;
};
// Untagged members get lower-cased keys, so ListenPort needs its tag to be read from "listen_port"
// and not "listenport"; the "lp" next to it is for JSON only. `base` is inlined: its ID is
// promoted to "id", but its Name loses to the outer Name.
KV_RECORD(Conf, KV_FIELD(Name, ""), KV_FIELD(Port, ""), KV_FIELD(On, ""), KV_FIELD(Ratio, ""), KV_FIELD(Mode, ""),
          KV_FIELD(Tags, R"(yaml:"tags,flow")"), KV_FIELD(Max, R"(yaml:"max,omitempty")"),
          KV_FIELD(ListenPort, R"(yaml:"listen_port" json:"lp")"), KV_FIELD(Peer, ""),
          KV_FIELD(base, R"(yaml:",inline")"), KV_FIELD(Extra, ""), KV_FIELD(Wait, ""));

// Every scalar starts as a string node, numbers and bools included, because YAML text gets its
// type from the target. `quoted` decides whether that is allowed: plain 83 can become an int,
// quoted "83" can't.
Node scalar(std::string text, int line, bool quoted = false) {
  Node n = Node::String(std::move(text));
  n.quoted = quoted;
  n.line = line;
  return n;
}

Node yaml_map(std::vector<std::pair<std::string, Node>> members) {
  Node n = Node::Map();
  n.members = std::move(members);
  return n;
}

TEST(DecodeYAML, ResolvesPlainScalarsByTarget) {
  const auto& fields = CodecFields(TypeOf<Conf>(), Format::YAML);
  std::vector<std::string> names;
  for (auto& f : fields) names.push_back(f.name);
  // Twelve keys for twelve members: the inlined Base stands at its own position but adds only
  // "id". The order matters, as fields[5] below relies on "tags" being sixth.
  EXPECT_EQ(names, (std::vector<std::string>{"name", "port", "on", "ratio", "mode", "tags", "max", "listen_port",
                                             "peer", "id", "extra", "wait"}));
  EXPECT_TRUE(fields[5].flow);

  Node tags = Node::List();
  tags.items = {scalar("a", 7), scalar("true", 7)};
  Node doc = yaml_map({{"name", scalar("123", 1)},
                       {"port", scalar("0x1F", 2)},
                       {"on", scalar("True", 3)},
                       {"ratio", scalar("1e3", 4)},
                       {"mode", scalar("0o755", 5)},
                       {"Port", scalar("9", 6)},  // keys match exactly only
                       {"tags", tags},
                       {"max", scalar("~", 8)},
                       {"listen_port", scalar("1.9", 9)},
                       {"peer", yaml_map({{"host", scalar("h", 10, true)}, {"port", scalar("+8_0", 11)}})},
                       {"id", scalar("i", 12)},
                       {"extra", scalar("5", 13)},
                       {"wait", scalar("1m30s", 14, true)}});
  Conf c;
  // Set beforehand so that the "~" in the document has something to clear.
  c.Max = 3;
  auto r = Decode(doc, &c, TypeOf<Conf>(), Format::YAML);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(c.Name, "123");
  // 0x1F is 31. The later "Port" with 9 doesn't match "port" and is ignored, where JSON would have
  // accepted it case-insensitively.
  EXPECT_EQ(c.Port, 31);
  EXPECT_TRUE(c.On);
  EXPECT_EQ(c.Ratio, 1000);
  // "0o755" is octal, 493 in decimal, the same value as the C++ literal 0755.
  EXPECT_EQ(c.Mode, 0755);
  EXPECT_EQ(c.Tags, (std::vector<std::string>{"a", "true"}));
  EXPECT_FALSE(c.Max);
  // A float written into an integer is truncated, so 1.9 becomes 1; JSON refuses even 1.0.
  EXPECT_EQ(c.ListenPort, 1);
  EXPECT_EQ(c.Peer.Host, "h");
  // "+8_0" shows that a leading sign and underscores between digits are accepted.
  EXPECT_EQ(c.Peer.Port, 80);
  EXPECT_EQ(c.base.ID, "i");
  ASSERT_NE(c.Extra.Get<int64_t>(), nullptr);
  EXPECT_EQ(*c.Extra.Get<int64_t>(), 5);
  EXPECT_EQ(c.Wait.ns, 90 * Duration::Second);
}

// Unlike JSON, which returns the first error, YAML gathers all of them, in document order with
// their lines. The tag shown comes from the scalar itself, not the target: quoted 83 is !!str,
// while plain 70000 is a valid !!int that exceeds the uint16 maximum of 65535. Long text is cut to
// seven characters and "...", and a list shows its tag without a value.
TEST(DecodeYAML, CollectsErrorsAsYamlV3) {
  Node list = Node::List();
  list.line = 4;
  Node doc = yaml_map({{"port", scalar("83", 3, true)},
                       {"ratio", list},
                       {"on", scalar("maybe-perhaps", 5)},
                       {"mode", scalar("70000", 6)},
                       {"name", scalar("fine", 7)},
                       {"wait", scalar("30", 8)}});
  Conf c;
  auto r = Decode(doc, &c, TypeOf<Conf>(), Format::YAML);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "yaml: unmarshal errors:\n"
            "  line 3: cannot unmarshal !!str `83` into int32\n"
            "  line 4: cannot unmarshal !!seq into float64\n"
            "  line 5: cannot unmarshal !!str `maybe-p...` into bool\n"
            "  line 6: cannot unmarshal !!int `70000` into uint16\n"
            "  line 8: cannot unmarshal !!int `30` into time.Duration");
  // "name" sits between the failing mode and wait, so this shows that members after an error are
  // still filled.
  EXPECT_EQ(c.Name, "fine");
}

}  // namespace codec_cases
}  // namespace kelvra::base
