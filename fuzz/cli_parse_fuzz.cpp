// Command-line parsing and binding on arbitrary words: never a crash, and a
// record that parsed binds again from its own map.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/params.hpp"
#include "opreg/registry.hpp"
#include "opreg/validator.hpp"

namespace {

using namespace kelvra;

// One field for each kind of binding under test: required and defaulted positionals, a rest
// argument, a repeatable flag, an enum, a secret, a switch and an integer.
struct Params {
  std::string Source, Destination, To, Kind, Password, Words;
  bool Replace = false;
  int64_t TTL = 0;
};
KV_RECORD(Params,
          KV_FIELD(Source, R"(json:"source" arg:"1" validate:"fuzzname")"),
          KV_FIELD(Destination, R"(json:"destination" arg:"2" default:"x")"),
          KV_FIELD(Words, R"(json:"words" arg:"3" rest:"true" default:"")"),
          KV_FIELD(To, R"(json:"to" cli:"to" repeat:"true")"),
          KV_FIELD(Kind, R"(json:"kind" cli:"kind" enum:"a,b")"),
          KV_FIELD(Password, R"(json:"password" cli:"password" secret:"true")"),
          KV_FIELD(Replace, R"(json:"replace" cli:"replace")"),
          KV_FIELD(TTL, R"(json:"ttl" cli:"ttl")"));

struct Out {};
KV_RECORD(Out);

// Runs once per process, through the static in the fuzz entry point. The validator's name must
// match the validate tag on Source, and both registrations precede the Validate call that checks
// them.
const opreg::Op* setup() {
  // Standard-input forms read nothing here.
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(null, 0);
  opreg::RegisterValidator("fuzzname", "^[a-z0-9.-]+$", "%q is not a name");
  opreg::Register<Params, Out>({.Name = "fuzz.add", .Summary = "s", .Method = "POST", .Path = "/v1/fuzz/{source}",
                                .CLI = "fuzz add", .Mutates = true},
                               [](opreg::Ctx&, const Params&) -> base::Result<Out> { return Out{}; });
  if (opreg::Validate()) std::abort();
  return opreg::Lookup("fuzz.add");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const opreg::Op* op = setup();
  // Zero bytes separate words, and starting with one empty word keeps back() valid. The bytes "a",
  // 0, "b" give two words; empty input gives a single empty one.
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back().push_back(static_cast<char>(data[i]));
  }
  auto rec = cli::ParseCLI(*op, words);
  if (rec) {
    auto m = cli::ParamsToMap(*op, *rec);
    if (!m) std::abort();
    cli::Values values;
    cli::Given given;
    for (auto& [k, v] : *m) {
      // The name is marked as given whatever its type, while a value is copied only for strings,
      // booleans and integers, turned back into text as Bind takes it: true becomes "true", 5
      // becomes "5".
      given.insert(k);
      if (auto* s = v.Get<std::string>()) values[k] = *s;
      else if (auto* b = v.Get<bool>()) values[k] = *b ? "true" : "false";
      else if (auto* n = v.Get<int64_t>()) values[k] = std::to_string(*n);
    }
    if (!cli::Bind(*op, values, given)) std::abort();
  }
  // The same words as API values, paired as name and value.
  cli::Values values;
  cli::Given given;
  // An odd last word has no partner and is left out, so five words make two pairs. A repeated name
  // keeps its last value. Bind may refuse these, so its result is ignored.
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    values[words[i]] = words[i + 1];
    given.insert(words[i]);
  }
  (void)cli::Bind(*op, values, given);
  return 0;
}
