/*
 * Runs template texts from parse to output and compares what is written, or the error message,
 * with what is expected. A table drives most of it: a row's text is parsed, executed over a
 * default Data record or a small map, and judged by its ok flag. The tests after the table cover
 * what one row cannot show: repeated and concurrent runs of one parsed template, named templates,
 * bounded recursion, growing output and functions supplied by the caller. Templates reach the
 * sample records through their KV_RECORD descriptors, so struct members, descriptors and expected
 * texts have to change together.
 */
#include "tmpl/template.hpp"

#include "base/fmt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::tmpl {
namespace {

using base::Any;

// Data holds this record by value, in an optional, behind a shared pointer and in a list, so the
// same two fields are reached by different routes. The type's name is part of expected messages,
// such as "in type Inner" and "*Inner.Name", so renaming it breaks rows of the table.
struct Inner {
  std::string Name;
  int64_t N = 0;
};
// The order shows when a whole record is printed: {{.OptSet}} gives {set 1}, the name before the
// number.
KV_RECORD(Inner, KV_FIELD(Name, ""), KV_FIELD(N, ""));

// The table runs on a default-constructed Data, so these initial values are its expected output.
// Changing one means going through the rows that print, count or compare it.
struct Data {
  std::string Str = "hello";
  int64_t Int = 7;
  // The same number as Int but unsigned, so {{eq .Int .Uint}} has to compare by value across
  // signedness. {{lt -1 .Uint}} must be true too, which it would not be if -1 were converted to a
  // huge unsigned number first.
  uint64_t Uint = 7;
  double Float = 1.5;
  bool True = true, False = false;
  // "b" stands in the middle so that break and continue differ: stopping there prints "a",
  // skipping it prints "ac". The length of 3 matters as well, since index 3, just past the end,
  // and index 5 are expected to fail with different messages. Empty stays empty to reach the else
  // branches of range and with.
  std::vector<std::string> List = {"a", "b", "c"}, Empty;
  // An absent key of a map of strings reads in two ways: {{.Map.missing}} prints <no value>, while
  // {{index .Map "zz"}} yields the empty string, seen in the "index" row as two spaces in a row.
  std::map<std::string, std::string> Map = {{"k1", "v1"}, {"k2", "v2"}};
  // The key "nil" is present and holds an empty Any, unlike "none", which is absent. Both print
  // <no value>, but asking the present one for a field, {{.AnyMap.nil.X}}, is an error.
  std::map<std::string, Any> AnyMap = {{"x", Any::Of(int64_t{1})}, {"s", Any::Of(std::string("str"))}, {"nil", Any()}};
  Inner In{"inner", 3};
  // Left empty to act as Go's nil pointer: {{.Opt}} prints <nil>, and {{.Opt.Name}} fails with
  // "nil pointer evaluating *Inner.Name".
  std::optional<Inner> Opt;
  std::optional<Inner> OptSet = Inner{"set", 1};
  // A null shared pointer must behave like the empty optional: reading a field gives the same kind
  // of error, and {{eq .Nil .Opt}} is true although the two C++ types differ.
  std::shared_ptr<Inner> Nil;
  // An empty Any prints <no value>, not the <nil> of an empty optional, and its field error speaks
  // of interface {} instead of a pointer type.
  Any AnyNil;
  Any AnyInt = Any::Of(int64_t{5});
  // The small first letter is the point of this field. It is listed in the descriptor like its
  // neighbours, yet {{.lower}} must fail as an unexported field, a different message from that for
  // a name which does not exist.
  std::string lower = "private";
  std::vector<Inner> Items = {{"x", 1}, {"y", 2}};
  // The order written here has no effect: std::map keeps its keys sorted, so a range gives a:1 b:2
  // c:3.
  std::map<std::string, int64_t> Counts = {{"b", 2}, {"a", 1}, {"c", 3}};
};
// Templates look fields up by the names given here, so a member added to Data needs an entry
// before a row can use it. The record's name appears in expected errors as "in type Data".
KV_RECORD(Data, KV_FIELD(Str, ""), KV_FIELD(Int, ""), KV_FIELD(Uint, ""), KV_FIELD(Float, ""), KV_FIELD(True, ""),
          KV_FIELD(False, ""), KV_FIELD(List, ""), KV_FIELD(Empty, ""), KV_FIELD(Map, ""), KV_FIELD(AnyMap, ""),
          KV_FIELD(In, ""), KV_FIELD(Opt, ""), KV_FIELD(OptSet, ""), KV_FIELD(Nil, ""), KV_FIELD(AnyNil, ""),
          KV_FIELD(AnyInt, ""), KV_FIELD(lower, ""), KV_FIELD(Items, ""), KV_FIELD(Counts, ""));

// One row of the table. The flag ok decides how the two expected texts are read: want is the
// output when ok is true and the complete error message otherwise.
struct Case {
  const char* name;
  // The test compares with 'd' alone, so any other letter selects the map.
  char data;  // 'd': a Data record, 'm': a map of text keys
  const char* text;
  bool ok;
  const char* want;  // output, or the error's text
  // Compared in failing rows only; in succeeding rows it repeats want and is not read. It is empty
  // for parse errors, as nothing has run by then, and for an execution error it holds the text
  // already written: "before{{.Nope}}after" leaves "before".
  const char* out;   // what was written, also before an error
};

// Expected texts are those of Go's text/template for the same data.
const Case kCases[] = {
    {"text", 'd', "plain text", true, "plain text", "plain text"},
    {"field", 'd', "{{.Str}} {{.Int}} {{.Uint}} {{.True}} {{.False}}", true, "hello 7 7 true false", "hello 7 7 true false"},
    {"float", 'd', "{{.Float}}", true, "1.5", "1.5"},
    {"chain", 'd', "{{.In.Name}}-{{.In.N}}", true, "inner-3", "inner-3"},
    {"mapkey", 'd', "{{.Map.k1}}/{{.Map.missing}}", true, "v1/<no value>", "v1/<no value>"},
    {"anymap", 'd', "{{.AnyMap.x}} {{.AnyMap.s}} {{.AnyMap.nil}} {{.AnyMap.none}}", true, "1 str <no value> <no value>", "1 str <no value> <no value>"},
    {"topmap", 'm', "{{.Name}} {{.Port}} {{.Missing}} {{.Missing.Deeper}}", true, "site 80 <no value> <no value>", "site 80 <no value> <no value>"},
    {"missingfield", 'd', "{{.Nope}}", false, "template: t:1:2: executing \"t\" at <.Nope>: can't evaluate field Nope in type Data", ""},
    {"missingchain", 'd', "a{{.In.Nope}}", false, "template: t:1:6: executing \"t\" at <.In.Nope>: can't evaluate field Nope in type Inner", "a"},
    {"unexported", 'd', "{{.lower}}", false, "template: t:1:2: executing \"t\" at <.lower>: lower is an unexported field of struct type Data", ""},
    {"optnil", 'd', "{{.Opt}}", true, "<nil>", "<nil>"},
    {"optfield", 'd', "{{.Opt.Name}}", false, "template: t:1:6: executing \"t\" at <.Opt.Name>: nil pointer evaluating *Inner.Name", ""},
    {"optset", 'd', "{{.OptSet.Name}} {{.OptSet}}", true, "set {set 1}", "set {set 1}"},
    {"ptrnil", 'd', "{{.Nil.Name}}", false, "template: t:1:6: executing \"t\" at <.Nil.Name>: nil pointer evaluating *Inner.Name", ""},
    {"anynil", 'd', "[{{.AnyNil}}] {{.AnyInt}}", true, "[<no value>] 5", "[<no value>] 5"},
    {"anynilfield", 'd', "{{.AnyNil.X}}", false, "template: t:1:9: executing \"t\" at <.AnyNil.X>: nil pointer evaluating interface {}.X", ""},
    {"anymapnilfield", 'd', "{{.AnyMap.nil.X}}", false, "template: t:1:9: executing \"t\" at <.AnyMap.nil.X>: nil pointer evaluating interface {}.X", ""},
    {"trim", 'd', "a  {{- .Str -}}  b", true, "ahellob", "ahellob"},
    {"trimnl", 'd', "a\n\n{{- .Str}}\n{{- .Int -}}\n\nz", true, "ahello7z", "ahello7z"},
    {"comment", 'd', "a{{/* c */}}b{{- /* c2 */ -}} c", true, "abc", "abc"},
    {"badcomment", 'd', "a{{/* c */ }}b", false, "template: t:1: comment ends before closing delimiter", ""},
    {"unclosedcomment", 'd', "a{{/* c", false, "template: t:1: unclosed comment", ""},
    {"if", 'd', "{{if .True}}yes{{else}}no{{end}} {{if .False}}yes{{else}}no{{end}}", true, "yes no", "yes no"},
    {"elseif", 'd', "{{if .False}}a{{else if .Int}}b{{else}}c{{end}}", true, "b", "b"},
    {"with", 'd', "{{with .In}}{{.Name}}{{end}} {{with .Empty}}x{{else}}empty{{end}}", true, "inner empty", "inner empty"},
    {"elsewith", 'd', "{{with .Empty}}x{{else with .Str}}{{.}}{{end}}", true, "hello", "hello"},
    {"range", 'd', "{{range .List}}[{{.}}]{{end}}", true, "[a][b][c]", "[a][b][c]"},
    {"rangeidx", 'd', "{{range $i, $e := .List}}{{$i}}={{$e}},{{end}}", true, "0=a,1=b,2=c,", "0=a,1=b,2=c,"},
    {"rangeone", 'd', "{{range $e := .List}}{{$e}}{{end}}", true, "abc", "abc"},
    {"rangeelse", 'd', "{{range .Empty}}x{{else}}none{{end}}", true, "none", "none"},
    {"rangemap", 'd', "{{range $k, $v := .Counts}}{{$k}}:{{$v}} {{end}}", true, "a:1 b:2 c:3 ", "a:1 b:2 c:3 "},
    {"rangemapdot", 'd', "{{range .Counts}}{{.}}{{end}}", true, "123", "123"},
    {"rangeint", 'd', "{{range 3}}{{.}}{{end}}", true, "012", "012"},
    {"rangebreak", 'd', "{{range .List}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", true, "a", "a"},
    {"rangecontinue", 'd', "{{range .List}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", true, "ac", "ac"},
    {"breakoutside", 'd', "{{break}}", false, "template: t:1: {{break}} outside {{range}}", ""},
    {"blockcontinue", 'd', "{{range .List}}<{{block \"b\" (len .Str)}}{{.}}{({end}};{{continue}}>{{end}};", false, "template: t:1: {{continue}} outside {{range}}", ""},
    {"blockbreak", 'd', "{{range .List}}{{block \"b\" .}}{{break}}{{end}}{{end}}", false, "template: t:1: {{break}} outside {{range}}", ""},
    {"blockownrange", 'd', "{{block \"b\" .List}}{{range .}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}{{end}}", true, "a", "a"},
    {"afterblock", 'd', "{{range .List}}{{block \"b\" .}}{{.}}{{end}}{{continue}}{{end}}", true, "abc", "abc"},
    {"rangebad", 'd', "{{range .Str}}x{{end}}", false, "template: t:1:8: executing \"t\" at <.Str>: range can't iterate over hello", ""},
    {"rangemissing", 'm', "{{range .Missing}}x{{else}}none{{end}}", true, "none", "none"},
    {"rangestruct", 'd', "{{range .Items}}{{.Name}}{{.N}}{{end}}", true, "x1y2", "x1y2"},
    {"vars", 'd', "{{$x := .Str}}{{$x}} {{$x = \"new\"}}{{$x}} {{$.Int}}", true, "hello new 7", "hello new 7"},
    {"varscope", 'd', "{{$x := 1}}{{if .True}}{{$x := 2}}{{$x}}{{end}}{{$x}}", true, "21", "21"},
    {"varassignscope", 'd', "{{$x := 1}}{{if .True}}{{$x = 2}}{{end}}{{$x}}", true, "2", "2"},
    {"undefvar", 'd', "{{$nope}}", false, "template: t:1: undefined variable \"$nope\"", ""},
    {"dollar", 'd', "{{with .In}}{{$.Str}}{{end}}", true, "hello", "hello"},
    {"define", 'd', "{{define \"T\"}}<{{.}}>{{end}}{{template \"T\" .Str}}{{template \"T\"}}", true, "<hello><<no value>>", "<hello><<no value>>"},
    {"block", 'd', "{{block \"B\" .Int}}[{{.}}]{{end}}", true, "[7]", "[7]"},
    {"templatemissing", 'd', "{{template \"nope\"}}", false, "template: t:1:11: executing \"t\" at <{{template \"nope\"}}>: template \"nope\" not defined", ""},
    {"pipe", 'd', "{{.Str | printf \"%s!\"}} {{\"x\" | printf \"%s-%s\" \"y\"}}", true, "hello! y-x", "hello! y-x"},
    {"paren", 'd', "{{printf \"%d\" (len .List)}} {{(.In).Name}}", true, "3 inner", "3 inner"},
    {"literals", 'd', "{{\"s\"}} {{`raw\n`}} {{'a'}} {{1}} {{-2}} {{0x10}} {{1.5}} {{1e3}} {{true}} {{0o17}} {{0b101}} {{1_000}}", true, "s raw\n 97 1 -2 16 1.5 1000 true 15 5 1000", "s raw\n 97 1 -2 16 1.5 1000 true 15 5 1000"},
    {"nilcmd", 'd', "{{nil}}", false, "template: t:1:2: executing \"t\" at <nil>: nil is not a command", ""},
    {"and", 'd', "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}} {{not 0}} {{not .List}}", true, "0 2 3  true false", "0 2 3  true false"},
    {"andshort", 'd', "{{and .False .Nope}} {{or .True .Nope}}", true, "false true", "false true"},
    {"len", 'd', "{{len .List}} {{len .Map}} {{len .Str}}", true, "3 2 5", "3 2 5"},
    {"lenbad", 'd', "{{len .Int}}", false, "template: t:1:2: executing \"t\" at <len .Int>: error calling len: len of type int64", ""},
    {"lennil", 'm', "{{len .Missing}}", false, "template: t:1:2: executing \"t\" at <len .Missing>: error calling len: reflect: call of reflect.Value.Type on zero Value", ""},
    {"index", 'd', "{{index .List 1}} {{index .Map \"k2\"}} {{index .Map \"zz\"}} {{index .Str 0}} {{index .AnyMap \"none\"}}", true, "b v2  104 <no value>", "b v2  104 <no value>"},
    {"indexoor", 'd', "{{index .List 3}}", false, "template: t:1:2: executing \"t\" at <index .List 3>: error calling index: reflect: slice index out of range", ""},
    {"indexoor2", 'd', "{{index .List 5}}", false, "template: t:1:2: executing \"t\" at <index .List 5>: error calling index: index out of range: 5", ""},
    {"indexbadkey", 'd', "{{index .Map 1}}", false, "template: t:1:2: executing \"t\" at <index .Map 1>: error calling index: value has type int; should be string", ""},
    {"slice", 'd', "{{slice .List 1}} {{slice .List 1 2}} {{slice .Str 1 3}}", true, "[b c] [b] el", "[b c] [b] el"},
    {"slicebad", 'd', "{{slice .List 2 1}}", false, "template: t:1:2: executing \"t\" at <slice .List 2 1>: error calling slice: invalid slice index: 2 > 1", ""},
    {"print", 'd', "{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"a\"}}|{{print .List .In}}", true, "1 2ab3|1 a\n|[a b c] {inner 3}", "1 2ab3|1 a\n|[a b c] {inner 3}"},
    {"printmissing", 'm', "{{print .Missing}} {{printf \"%v\" .Missing}}", true, "<nil> <nil>", "<nil> <nil>"},
    {"printf", 'd', "{{printf \"%d-%s-%v-%q\" .Int .Str .True .Str}}", true, "7-hello-true-\"hello\"", "7-hello-true-\"hello\""},
    {"printfbad", 'd', "{{printf 1}}", false, "template: t:1:9: executing \"t\" at <1>: expected string; found 1", ""},
    {"printfnum", 'd', "{{printf .Int}}", false, "template: t:1:9: executing \"t\" at <.Int>: wrong type for value; expected string; got int64", ""},
    {"html", 'd', "{{html \"<a href='x'>&\\\"</a>\"}} {{js \"it's <b> \\\"q\\\" = &\\\\\"}} {{urlquery \"a b&c=d/é\"}}", true, "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt; it\\'s \\u003Cb\\u003E \\\"q\\\" \\u003D \\u0026\\\\ a+b%26c%3Dd%2F%C3%A9", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt; it\\'s \\u003Cb\\u003E \\\"q\\\" \\u003D \\u0026\\\\ a+b%26c%3Dd%2F%C3%A9"},
    {"htmlmulti", 'd', "{{html 1 \"a\" 2}}", true, "1a2", "1a2"},
    {"eq", 'd', "{{eq 1 1}} {{eq .Int 7}} {{eq .Uint 7}} {{eq .Int .Uint}} {{eq \"a\" \"b\" \"a\"}} {{eq .Str \"hello\"}} {{ne 1 2}}", true, "true true true true true true true", "true true true true true true true"},
    {"eqbad", 'd', "{{eq .Int \"7\"}}", false, "template: t:1:2: executing \"t\" at <eq .Int \"7\">: error calling eq: incompatible types for comparison", ""},
    {"eqmissing", 'm', "{{eq .Missing \"x\"}} {{eq .Missing nil}} {{eq nil nil}}", true, "false true true", "false true true"},
    {"eqnoarg", 'd', "{{eq 1}}", false, "template: t:1:2: executing \"t\" at <eq 1>: error calling eq: missing argument for comparison", ""},
    {"eqzero", 'd', "{{eq}}", false, "template: t:1:2: executing \"t\" at <eq>: wrong number of args for eq: want at least 1 got 0", ""},
    {"lt", 'd', "{{lt 1 2}} {{lt .Uint 8}} {{lt -1 .Uint}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 .Float}}", true, "true true true true true true", "true true true true true true"},
    {"ltbad", 'd', "{{lt 1 \"a\"}}", false, "template: t:1:2: executing \"t\" at <lt 1 \"a\">: error calling lt: incompatible types for comparison", ""},
    {"ltbool", 'd', "{{lt true false}}", false, "template: t:1:2: executing \"t\" at <lt true false>: error calling lt: invalid type for comparison", ""},
    {"ltstruct", 'd', "{{lt .In 1}}", false, "template: t:1:2: executing \"t\" at <lt .In 1>: error calling lt: invalid type for comparison", ""},
    {"argnonfunc", 'd', "{{.Str 1}}", false, "template: t:1:2: executing \"t\" at <.Str>: Str has arguments but cannot be invoked as function", ""},
    {"undeffunc", 'd', "{{nope 1}}", false, "template: t:1: function \"nope\" not defined", ""},
    {"unclosed", 'd', "{{.Str", false, "template: t:1: unclosed action", ""},
    {"unclosed2", 'd', "a\nb{{if .True}}", false, "template: t:2: unexpected EOF", ""},
    {"unexpectedend", 'd', "{{end}}", false, "template: t:1: unexpected {{end}}", ""},
    {"unexpectedelse", 'd', "{{else}}", false, "template: t:1: unexpected {{else}}", ""},
    {"badnum", 'd', "{{3k}}", false, "template: t:1: bad number syntax: \"3k\"", ""},
    {"overflow", 'd', "{{99999999999999999999}}", false, "template: t:1: integer overflow: \"99999999999999999999\"", ""},
    {"badchar", 'd', "{{#}}", false, "template: t:1: unexpected \"#\" in command", ""},
    {"emptyaction", 'd', "{{}}", false, "template: t:1: missing value for command", ""},
    {"missingvalue", 'd', "{{if}}{{end}}", false, "template: t:1: missing value for if", ""},
    {"nonexec", 'd', "{{.Str | \"x\"}}", false, "template: t:1: non executable command in pipeline stage 2", ""},
    {"multidef", 'd', "{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", false, "template: t:1: template: multiple definition of template \"a\"", ""},
    {"lineerr", 'd', "line1\nline2 {{.Nope}}", false, "template: t:2:8: executing \"t\" at <.Nope>: can't evaluate field Nope in type Data", "line1\nline2 "},
    {"lineerr2", 'd', "l1\n{{if .True}}\n  {{.In.Nope}}\n{{end}}", false, "template: t:3:7: executing \"t\" at <.In.Nope>: can't evaluate field Nope in type Inner", "l1\n\n  "},
    {"deep", 'd', "{{.In.Name.X}}", false, "template: t:1:5: executing \"t\" at <.In.Name.X>: can't evaluate field X in type string", ""},
    {"rangevarsafter", 'd', "{{range $i, $e := .List}}{{end}}{{$i}}", false, "template: t:1: undefined variable \"$i\"", ""},
    {"chainerr", 'd', "{{(\"a\").X}}", false, "template: t:1:3: executing \"t\" at <\"a\">: can't evaluate field X in type string", ""},
    {"dotnum", 'd', "{{.5}}", true, "0.5", "0.5"},
    {"notdefined", 'd', "{{template \"x\" | .}}", false, "template: t:1: unexpected \"|\" in template clause", ""},
    {"call", 'd', "{{call .Str}}", false, "template: t:1:2: executing \"t\" at <call .Str>: error calling call: non-function of type string", ""},
    {"charesc", 'd', "{{'\\t'}} {{'\\x41'}} {{'é'}}", true, "9 65 233", "9 65 233"},
    {"charbad", 'd', "{{'ab'}}", false, "template: t:1: malformed character constant: 'ab'", ""},
    {"assignundecl", 'd', "{{$x = 1}}", false, "template: t:1:7: executing \"t\" at <1>: undefined variable: $x", ""},
    {"numbers2", 'd', "{{printf \"%T %T %T %T\" 1 1.0 'a' .Int}}", true, "int float64 int int64", "int float64 int int64"},
    {"tmplnested", 'd', "{{define \"a\"}}{{.Nope}}{{end}}{{template \"a\" .}}", false, "template: t:1:16: executing \"a\" at <.Nope>: can't evaluate field Nope in type Data", ""},
    {"withvar", 'd', "{{with $v := .In}}{{$v.Name}}{{end}}", true, "inner", "inner"},
    {"rangeassign", 'd', "{{$i := 0}}{{range $i = .List}}{{end}}{{$i}}", true, "c", "c"},
    {"ifpipe", 'd', "{{if and .True (eq .Int 7)}}ok{{end}}", true, "ok", "ok"},
    {"eqstruct", 'd', "{{eq .In .In}}", true, "true", "true"},
    {"eqnilptr", 'd', "{{eq .Nil .Opt}}", true, "true", "true"},
    {"spaces", 'd', "{{  .Str  }}|{{- .Str}}|{{.Str -}}|", true, "hello|hello|hello|", "hello|hello|hello|"},
    {"trimonly", 'd', "{{- .Str -}}", true, "hello", "hello"},
    {"minusnum", 'd', "{{-3}}|{{- 3}}", true, "-3|3", "-3|3"},
    {"errafteroutput", 'd', "before{{.Nope}}after", false, "template: t:1:8: executing \"t\" at <.Nope>: can't evaluate field Nope in type Data", "before"},
    {"elseifchain", 'd', "{{if eq .Int 1}}one{{else if eq .Int 7}}seven{{else if eq .Int 9}}nine{{end}}", true, "seven", "seven"},
    {"nestedrange", 'd', "{{range $i, $x := .Items}}{{range $.List}}{{$i}}{{.}}{{end}};{{end}}", true, "0a0b0c;1a1b1c;", "0a0b0c;1a1b1c;"},
    {"withelse", 'm', "{{with .Missing}}x{{else}}no{{end}}", true, "no", "no"},
    {"tmplvarsnotinherited", 'd', "{{$x := 1}}{{define \"v\"}}{{$x}}{{end}}", false, "template: t:1: undefined variable \"$x\"", ""},
    {"rawmulti", 'd', "{{`a\nb`}}", true, "a\nb", "a\nb"},
    {"stringesc", 'd', "{{\"a\\tb\\u00e9\"}}", true, "a\tbé", "a\tbé"},
    {"badescape", 'd', "{{\"\\q\"}}", false, "template: t:1: invalid syntax", ""},
    {"strictvar", 'd', "{{$x := 1}}{{$x.Foo}}", false, "template: t:1:15: executing \"t\" at <$x.Foo>: can't evaluate field Foo in type int", ""},
    {"mapint", 'd', "{{.Counts.a}} {{index .Counts \"b\"}}", true, "1 2", "1 2"},
    {"fieldonint", 'd', "{{.Int.Foo}}", false, "template: t:1:6: executing \"t\" at <.Int.Foo>: can't evaluate field Foo in type int64", ""},
    {"paramnil", 'd', "{{printf nil}}", false, "template: t:1:9: executing \"t\" at <nil>: cannot assign nil to string", ""},
    {"unclosedparen", 'd', "{{(1}}", false, "template: t:1: unclosed left paren", ""},
    {"rightparen", 'd', "{{1)}}", false, "template: t:1: unexpected \")\" in command", ""},
    {"hexfloat", 'd', "{{0x1p-2}} {{1e400}}", false, "template: t:1: illegal number syntax: \"1e400\"", ""},
    {"octalbad", 'd', "{{08}}", false, "template: t:1: integer overflow: \"08\"", ""},
    {"uintbig", 'd', "{{18446744073709551615}}", false, "template: t:1:2: executing \"t\" at <18446744073709551615>: 18446744073709551615 overflows int", ""},
    {"notfunc", 'd', "{{1 2}}", false, "template: t:1:2: executing \"t\" at <1>: can't give argument to non-function 1", ""},
    {"emptypipeparen", 'd', "{{()}}", false, "template: t:1: missing value for parenthesized pipeline", ""},
    {"tmplpipe", 'd', "{{define \"p\"}}{{.Name}}{{end}}{{template \"p\" .In}}", true, "inner", "inner"},
    {"nl_action", 'd', "{{.Str\n}}", true, "hello", "hello"},
    {"templatenotstring", 'd', "{{template .Str}}", false, "template: t:1: unexpected \".Str\" in template clause", ""},
    {"definenested", 'd', "{{if 1}}{{define \"x\"}}{{end}}{{end}}", false, "template: t:1: unexpected <define> in command", ""},
    {"undefinedvar2", 'd', "{{range .List}}{{$e := .}}{{end}}{{$e}}", false, "template: t:1: undefined variable \"$e\"", ""},
};

TEST(Template, BehavesAsGo) {
  const Data d;
  // There is no key "Missing" here, and the rows named after it depend on that: {{.Missing}} and
  // even {{.Missing.Deeper}} print <no value>, and a range over it takes the else branch.
  const std::map<std::string, Any> m = {{"Name", Any::Of(std::string("site"))}, {"Port", Any::Of(int64_t{80})}};
  for (const Case& c : kCases) {
    // Adds the row's name to any failure below. This matters because the ASSERT checks leave the
    // whole test at the first failure, so later rows do not run, while a failed EXPECT lets the
    // loop go on.
    SCOPED_TRACE(c.name);
    std::string out;
    // The name "t" is the one in the expected messages, "template: t:1: ...", so it cannot be
    // changed here alone.
    auto t = Template::Parse("t", c.text);
    // A parse error is turned into the same result type as an execution error, so one check serves
    // both. Execute is not called in that case and out stays empty. The two kinds can still be
    // told apart by the message: "t:1:" for parsing, "t:1:2: executing" for execution.
    base::Result<void> r = t ? (c.data == 'd' ? t->Execute(out, d) : t->Execute(out, m)) : base::Fail(t.error());
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(out, c.want);
    } else {
      // On an unexpected success there is no error text to show, so the output is printed instead.
      ASSERT_FALSE(r) << out;
      EXPECT_EQ(r.error().Message(), c.want);
      // A failed execution does not take back what it wrote, and this holds it to the exact
      // prefix.
      EXPECT_EQ(out, c.out);
    }
  }
}

// Runs one parsed template three times over changing data, to show that a run leaves nothing
// behind that alters the next.
TEST(Template, ParsedOnceExecutesMany) {
  auto t = Template::Parse("t", "{{range .List}}{{.}}{{end}}:{{.Int}}");
  ASSERT_TRUE(t);
  Data d;
  for (int i = 0; i < 3; i++) {
    // The list stays the same while the number changes, so a value kept from an earlier run would
    // show: the outputs must be abc:0, abc:1 and abc:2.
    d.Int = i;
    std::string out;
    ASSERT_TRUE(t->Execute(out, d));
    EXPECT_EQ(out, "abc:" + std::to_string(i));
  }
}

TEST(Template, NilDataAndNamedTemplates) {
  // A define writes nothing where it stands, so running the main template prints dot alone, and
  // "x" shows up only when it is executed by name.
  auto t = Template::Parse("t", R"({{define "x"}}[{{.}}]{{end}}{{.}})");
  ASSERT_TRUE(t);
  std::string out;
  // An empty Ref stands for no data at all; dot then prints as <no value> and is not an error.
  ASSERT_TRUE(t->Execute(out, base::Ref{}));
  EXPECT_EQ(out, "<no value>");
  // Execution appends to out, so without this the next result would be "<no value>[v]".
  out.clear();
  // The temporary string lives until the end of this full expression, so it outlasts the call that
  // reads it.
  ASSERT_TRUE(t->ExecuteTemplate(out, "x", base::RefOf(std::string("v"))));
  EXPECT_EQ(out, "[v]");
  // An unknown name given by the caller has no place in the text to point at, so the message
  // carries no line or column, unlike the one for {{template "nope"}} inside a template.
  EXPECT_EQ(t->ExecuteTemplate(out, "y", base::Ref{}).error().Message(),
            R"(template: no template "y" associated with template "t")");
}

TEST(Template, RecursionIsBounded) {
  // "r" calls itself with no condition, so nothing but the depth limit can end the run. Without
  // that limit the executor would use up its stack instead of returning an error.
  auto t = Template::Parse("t", R"({{define "r"}}{{template "r" .}}{{end}}{{template "r" .}})");
  ASSERT_TRUE(t);
  std::string out;
  auto r = t->Execute(out, base::Ref{});
  ASSERT_FALSE(r);
  // Looks for a part of the message, as the template's name and position stand around it.
  EXPECT_NE(r.error().Message().find("exceeded maximum template depth"), std::string::npos);
}

// Inner's fields the other way round: a node's field lookup, kept from one
// execution to the next, must follow the record it is given.
struct Swapped {
  int64_t N = 0;
  std::string Name;
};
// The names are the same as Inner's, so one {{.Name}} node can be evaluated on both records and
// has to find the right member in each.
KV_RECORD(Swapped, KV_FIELD(N, ""), KV_FIELD(Name, ""));

struct Both {
  Inner In{"inner", 3};
  // N is zero here and 3 in the other record, so {{if .N}} goes both ways: "+" is written for In
  // and left out for Sw.
  Swapped Sw{0, "swapped"};
};
KV_RECORD(Both, KV_FIELD(In, ""), KV_FIELD(Sw, ""));

TEST(Template, FieldLookupsFollowTheRecord) {
  // "n" is parsed once, so its field nodes, with their cached lookups, meet Inner and then Swapped
  // within a single run. The pieces are "inner=3+;", "swapped=0;" and, from the last {{.Name}},
  // "inner".
  auto t = Template::Parse("t", R"({{define "n"}}{{.Name}}={{.N}}{{if .N}}+{{end}};{{end}})"
                                R"({{template "n" .In}}{{template "n" .Sw}}{{with .In}}{{.Name}}{{end}})");
  ASSERT_TRUE(t);
  const Both both;
  // From several threads at once, as a parsed template may be run.
  std::vector<std::thread> threads;
  // The four workers add to this at the same time, hence the atomic; the test judges the sum once
  // they are done.
  std::atomic<int> wrong = 0;
  for (int i = 0; i < 4; i++) {
    // Captures by reference, so t, both and wrong have to outlive the threads. The join below sees
    // to that.
    threads.emplace_back([&] {
      // Four threads with 500 rounds make 2000 runs, each switching the shared cache slots of "n"
      // from one record to the other, which gives lookups from different threads many chances to
      // overlap.
      for (int j = 0; j < 500; j++) {
        std::string out;
        // The output is local to the round, so the threads share the template and its data but no
        // buffer. A failed run counts once, because the comparison is skipped after it.
        if (!t->Execute(out, both) || out != "inner=3+;swapped=0;inner") wrong++;
      }
    });
  }
  // Needed before wrong is read, and before the vector is destroyed: destroying a std::thread that
  // is still joinable ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Template, OutputGrowsAndKeepsWhatWasWritten) {
  const Data d;
  // {{.Nope}} names a field Data lacks, but it sits in a branch that is not taken. Fields are
  // looked up during execution, so this template must both parse and run. Inside the range dot is
  // the integer, which is why the string is reached through $.
  auto t = Template::Parse("t", "{{range 3000}}{{.}},{{$.Str}} {{end}}{{if .False}}{{.Nope}}{{end}}end");
  // Fails after 3000 bytes of output, so the error arrives when the buffer has already had to
  // grow.
  auto bad = Template::Parse("t", "{{range 3000}}x{{end}}{{.Nope}}");
  ASSERT_TRUE(t && bad);
  // The output string starts with this text, to check that execution appends and that growing the
  // string keeps what the caller had in it.
  std::string want = "before:";
  // The numbers 0 to 2999 take 10 + 180 + 2700 + 8000 = 10890 digits, and the 7 bytes of ",hello "
  // come 3000 times, so a run writes 31890 bytes before "end".
  for (int i = 0; i < 3000; i++) want += std::to_string(i) + ",hello ";
  want += "end";
  for (int run = 0; run < 2; run++) {  // the second starts with room for the first's output
    std::string out = "before:";
    ASSERT_TRUE(t->Execute(out, d));
    EXPECT_EQ(out, want);
    out = "before:";
    auto r = bad->Execute(out, d);
    ASSERT_FALSE(r);
    // After the error the caller's prefix and all 3000 letters must be there, not just a part of
    // them.
    EXPECT_EQ(out, "before:" + std::string(3000, 'x'));
  }
}

// Checks that text is copied whole for lengths 1 to 70, with a field between the pieces so that
// they stay separate text nodes.
TEST(Template, TextPiecesOfEveryLength) {
  const Data d;
  std::string text, want;
  for (int n = 1; n <= 70; n++) {
    std::string piece;
    // The first letter moves on with the length: n = 1 gives "b", n = 2 gives "cd", and n = 25
    // starts "zab". Neighbouring pieces therefore differ, and bytes taken from the wrong place or
    // shifted by one do not match.
    for (int i = 0; i < n; i++) piece += static_cast<char>('a' + (n + i) % 26);
    text += piece + "{{.Str}}";
    want += piece + "hello";
  }
  auto t = Template::Parse("t", text);
  ASSERT_TRUE(t);
  // The pieces add up to 2485 bytes and the 70 fields to 350, so the output of 2835 bytes fits
  // into this buffer without a new allocation.
  std::string out(8192, '#');  // a byte left unwritten shows
  // Sets the length to zero, while common library implementations keep the capacity and the old
  // '#' bytes in it. As '#' occurs nowhere in want, a gap in the output cannot pass unnoticed.
  out.clear();
  ASSERT_TRUE(t->Execute(out, d));
  EXPECT_EQ(out, want);
}

// One integer and one text field: a caller's function must accept the first, {{twice .N}} giving
// 14, and refuse the second with a type error.
struct IntFacts {
  int64_t N = 0;
  std::string S;
};
KV_RECORD(IntFacts, KV_FIELD(N, ""), KV_FIELD(S, ""));

TEST(Template, CallersIntegerFunctions) {
  // The third function takes a built-in's name to show shadowing: {{len 1}} gives 1 + 1 = 2, where
  // the built-in len refuses an integer.
  std::vector<IntFunc> funcs = {
      {"twice", 1, [](std::span<const int64_t> a) -> base::Result<int64_t> { return 2 * a[0]; }},
      {"sub", 2,
       [](std::span<const int64_t> a) -> base::Result<int64_t> {
         // Reading a[1] relies on the arity of 2 declared above, since a call with another number
         // of arguments is refused before the function runs. The error returned here ends the
         // execution: {{sub 1 2}} reports "2 is more than 1".
         if (a[1] > a[0]) return base::Fail(base::Errorf("%d is more than %d", a[1], a[0]));
         return a[0] - a[1];
       }},
      {"len", 1, [](std::span<const int64_t> a) -> base::Result<int64_t> { return a[0] + 1; }},
  };
  const IntFacts facts{.N = 7, .S = "x"};
  // Hides the table's Case within this test. An empty error means that the run must succeed and
  // give out; otherwise out is not looked at.
  struct Case {
    std::string text, out, error;
  } cases[] = {
      {"{{twice 21}}M {{sub 10 3}} {{twice .N}} {{3 | twice}} {{len 1}}", "42M 7 14 6 2", ""},
      {"{{twice (sub 9 4)}}", "10", ""},
      {"{{sub 1 2}}", "", "error calling sub: 2 is more than 1"},
      {"{{twice 1 2}}", "", "wrong number of args for twice: want 1 got 2"},
      {"{{twice 1.5}}", "", "expected integer; found 1.5"},
      {"{{twice .S}}", "", "wrong type for value; expected int; got string"},
      {"{{thrice 1}}", "", "function \"thrice\" not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Parse takes the functions by value, so funcs is copied and remains whole for the next round.
    // The unknown name "thrice" already fails here, while the other failing texts parse and fail
    // in execution.
    auto t = Template::Parse("t", c.text, funcs);
    std::string out;
    // Holds a success until one of the two branches below replaces it.
    base::Result<void> r = base::Ok();
    if (t) r = t->Execute(out, facts);
    else r = base::Fail(t.error());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(out, c.out);
    } else {
      ASSERT_FALSE(r);
      // The expected text is a part of the message, which also carries the template's name and
      // position.
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    }
  }
  // Without them, the name is the built-in one again.
  auto plain = Template::Parse("t", "{{len .S}}");
  std::string out;
  // The && keeps a failed parse from being dereferenced.
  ASSERT_TRUE(plain && plain->Execute(out, facts));
  // The caller's len would refuse a text argument, so the length 1 of "x" can come only from the
  // built-in. Functions given to one Parse thus do not carry over to another.
  EXPECT_EQ(out, "1");
}

}  // namespace
}  // namespace kelvra::tmpl
