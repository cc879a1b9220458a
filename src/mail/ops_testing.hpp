// Test-only: runs a registered operation from its command-line words through
// the command line's binding and the invoker, as `kelvctl` would, with the
// log lines kept.
#pragma once

#include <string>
#include <vector>

#include "base/record.hpp"
#include "cli/params.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"

namespace kelvra::mail {

struct Ran {
  base::Result<base::Any> result{base::Fail(base::New("not run"))};
  std::vector<std::string> logs;
  std::vector<std::string> warns;
  std::string Error() const { return result ? "" : result.error().Message(); }
  // "code/field" of a failure, "error/" for a plain error, "" on success.
  std::string Code() const {
    if (result) return "";
    if (auto* f = base::As<opreg::Failure>(result.error())) return f->Code + "/" + f->Field;
    return "error/";
  }
  template <class T>
  const T& As() const {
    return *result->Get<T>();
  }
};

// The first `words` words name the operation; the rest are its arguments.
inline Ran runOp(const std::vector<std::string>& w, size_t words, const std::string& actor = "cli") {
  Ran r;
  std::string form;
  for (size_t i = 0; i < words && i < w.size(); i++) form += (i ? " " : "") + w[i];
  const opreg::Op* op = opreg::LookupCommand(form);
  if (!op) {
    r.result = base::Fail(base::New("no operation " + form));
    return r;
  }
  auto params = cli::ParseCLI(*op, std::vector<std::string>(w.begin() + static_cast<long>(words), w.end()));
  if (!params) {
    r.result = base::Fail(params.error());
    return r;
  }
  opreg::Ctx ctx;
  ctx.Actor = actor;
  ctx.Log = [&](const std::string& l) { r.logs.push_back(l); };
  ctx.Warn = [&](const std::string& l) { r.warns.push_back(l); };
  r.result = op->Invoke(ctx, *params);
  return r;
}

}  // namespace kelvra::mail
