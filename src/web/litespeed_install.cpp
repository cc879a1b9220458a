#include "web/litespeed_install.hpp"

#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "state/services.hpp"
#include "update/packages.hpp"
#include "web/litespeed.hpp"

namespace kelvra::web {

namespace {

// The LiteSpeed edition on the machine: "ols" when the openlitespeed package
// is installed, "lsws" for a server installed by the vendor's tarball, ""
// when there is none.
std::string liteSpeedEditionInstalled() {
  if (!state::LiteSpeedInstalled()) return "";
  return update::packageInstalled("openlitespeed") ? "ols" : "lsws";
}

std::string editionProduct(std::string_view edition) {
  return edition == "lsws" ? "LiteSpeed Enterprise" : "OpenLiteSpeed";
}

}  // namespace

base::Error ensureLiteSpeedInstalled(opreg::Ctx&, const state::NodeState& node) {
  const std::string wanted = node.LiteSpeed.Ed();
  const std::string installed = liteSpeedEditionInstalled();
  if (!installed.empty() && installed != wanted)
    return opreg::Fail(
        "litespeed_edition_conflict", "edition",
        base::Sprintf("%s is already installed in %s — remove it first (%s/uninstall.sh for the enterprise edition, "
                      "apt purge openlitespeed for OpenLiteSpeed) before installing the %s edition",
                      editionProduct(installed), litespeed::kRoot, litespeed::kRoot, editionProduct(wanted)));
  if (installed == "ols") return {};
  if (installed == "lsws")
    return base::Errorf("bringing LiteSpeed Enterprise to release %q is not built yet", node.LiteSpeed.Version);
  return base::Errorf("installing %s is not built yet", editionProduct(wanted));
}

}  // namespace kelvra::web
