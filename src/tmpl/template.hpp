// Templates in the language of Go's text/template, over described values.
//
//   auto t = tmpl::Template::Parse("nginx/vhost.conf.tmpl", text);
//   if (!t) return Fail(t.error());
//   std::string out;
//   auto r = t->Execute(out, base::RefOf(site));   // parse once, execute many
//
// The language is Go's: text and {{actions}}, comments, the trim markers
// "{{- " and " -}}", fields and map keys (.A.B), $ and variables, if/else
// if/else, with/else, range over lists, maps (in key order) and integers with
// break and continue, define, template, block, pipelines and parentheses, the
// literals, and Go's built-in functions with Go's truth and comparison rules.
// No function is added to the built-in set, except the integer functions a
// caller hands to Parse (IntFunc).
//
// Data are values described by record descriptors: records (fields by their
// declared names), maps with text keys, lists, optionals and shared pointers
// (followed like Go's pointers) and Any (unboxed). A key missing from a map
// prints "<no value>"; a field missing from a record is an execution error.
// A value with its own text form prints it wherever it is met ({{.}}, print,
// the escapers, inside maps and ranges): a duration of 1.5 s is "1.5s". Times
// and durations have Go's methods (methods.hpp: {{.T.Year}}, {{.D.Seconds}},
// {{.T.Format "2006-01-02"}}); an error has Error and a type with its own text
// form String.
//
// Where it differs from Go 1.19's text/template, on purpose:
//   - ranging over an integer and {{else with}} work as in newer Go (1.22, 1.23);
//   - template calls nest at most 1000 deep ("exceeded maximum template depth
//     (1000)"), where Go allows 100000: the executor runs on worker threads
//     whose stacks are smaller than a goroutine's can grow;
//   - an error value prints as its message, and lists and maps are never nil
//     (a std::vector cannot be; an optional holds a list that may be absent).
// Errors read as Go's: `template: NAME:LINE: ...` for parse errors and
// `template: NAME:LINE:COL: executing "NAME" at <.X>: ...` for execution.
//
// A parsed Template is immutable: it may be executed from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::tmpl {

namespace parse {
struct TreeSet;
}

// A function a template may call beside the built-in ones, as Go's
// func(int, ...) (int, error) of a FuncMap: exactly `arity` integer arguments
// (anything else is an execution error, as in Go), and its error ends the
// execution with "error calling <name>: <error>".
struct IntFunc {
  std::string name;
  int arity = 0;
  std::function<base::Result<int64_t>(std::span<const int64_t>)> fn;
};

class Template {
 public:
  // Parses text as the template `name` together with the templates it defines.
  static base::Result<Template> Parse(std::string_view name, std::string_view text);
  // The same with more functions; a name of the built-in set is shadowed by
  // the caller's function, as in Go.
  static base::Result<Template> Parse(std::string_view name, std::string_view text, std::vector<IntFunc> funcs);

  // Executes the template with data, appending to out. After an error, out
  // holds what was written before it.
  base::Result<void> Execute(std::string& out, base::Ref data) const;
  // Executes the associated template `name` (one defined in the text).
  base::Result<void> ExecuteTemplate(std::string& out, std::string_view name, base::Ref data) const;

  template <class T>
  base::Result<void> Execute(std::string& out, const T& data) const
    requires(!std::is_same_v<T, base::Ref>)
  {
    return Execute(out, base::RefOf(data));
  }

  const std::string& Name() const;

 private:
  std::shared_ptr<const parse::TreeSet> set_;
};

}  // namespace kelvra::tmpl
