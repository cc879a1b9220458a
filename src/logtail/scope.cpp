/*
 * Turns the domain a caller typed into the one website name a log view may use, or into a failure.
 * The name is checked first, then statsScope judges the account, and last the name is sought in
 * the scope it returned.
 */
#include "logtail/scope.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "state/scope.hpp"

namespace kelvra::logtail {

base::Result<std::string> scopedDomain(const opreg::Ctx& ctx, std::string_view account, std::string_view domain) {
  const std::string name = base::ascii::ToLower(base::ascii::TrimSpace(domain));
  if (name.empty())
    return base::Fail(opreg::Fail("parameter_required", "domain", "name the website: --domain example.com"));
  auto elsewhere = [&] { return base::Fail(opreg::Fail("not_found", "domain", base::Sprintf("no website %s here", name))); };
  // A name with a slash is no website, whoever asks: it would become a path.
  if (name.find('/') != std::string::npos) return elsewhere();
  auto scope = state::statsScope(ctx, account, name);
  if (!scope) return base::Fail(scope.error());
  // Without a Domains list nothing is narrowed; with one, the lower-cased name must match exactly.
  if (scope->Domains && std::find(scope->Domains->begin(), scope->Domains->end(), name) == scope->Domains->end())
    return elsewhere();
  return name;
}

}  // namespace kelvra::logtail
