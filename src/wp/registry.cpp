#include "wp/registry.hpp"

#include <re2/re2.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/ascii.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/tables.hpp"

namespace kelvra::wp {

base::Result<WPRegistry> LoadWPRegistry() {
  const std::string path = paths::At(std::string(state::kWPRegistry));
  WPRegistry reg;
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return reg;
    return base::Fail(text.error());
  }
  if (auto r = base::UnmarshalJSON(*text, reg); !r)
    return base::Fail(base::Errorf(
        "%s is unreadable (%v); repair it or remove it deliberately — removing it detaches every WordPress site on "
        "this node",
        path, r.error()));
  for (auto& [id, rec] : reg.Sites)
    if (rec.ID.empty()) rec.ID = id;
  return reg;
}

std::pair<std::string, bool> wpVersionAt(const std::string& dir) {
  auto text = base::ReadFile(paths::At(dir + "/wp-includes/version.php"));
  if (!text) return {"", false};
  static const RE2 version(R"(\$wp_version\s*=\s*['"]([^'"]+)['"])");
  std::string v;
  RE2::PartialMatch(*text, version, &v);
  return {v, true};
}

base::Result<std::string> wpScopeAccount(const opreg::Ctx& ctx, std::string_view account) {
  const std::string wanted(base::ascii::TrimSpace(account));
  if (!ctx.Actor.starts_with("user:")) return wanted;
  const std::string own = ctx.Actor.substr(5);
  if (wanted.empty() || wanted == own) return own;
  auto self = state::LoadAccount(own);
  if (!self)
    return base::Fail(opreg::Fail("forbidden", "account", base::Sprintf("%s is not a hosting account on this node", own)));
  if (self->Type == "reseller") {
    auto other = state::LoadAccount(wanted);
    if (other && other->Owner == own) return wanted;
  }
  return base::Fail(opreg::Fail("not_found", "account",
                                base::Sprintf("there is no WordPress site here that belongs to %s", wanted)));
}

}  // namespace kelvra::wp
