/*
 * Gives each FPM build in the PHP registry a drop-in directory holding a placeholder, and forms
 * the include pattern that matches it, so both functions must spell the same path.
 */
#include "profile/fpm_dropins.hpp"

#include "base/files.hpp"
#include "base/paths.hpp"

namespace kelvra::profile {

namespace {

constexpr const char* kPlaceholder =
    "; Kelvra — this file is deliberately empty.\n"
    "; Every pool ends with an include of this directory. A glob that matches\n"
    "; nothing is a warning in every pool's error log, so one file is always\n"
    "; here. The node's own FPM drop-in is written beside it as\n"
    "; zz-kelvra-custom.conf by `kelvctl dropin set fpm --file …`.\n";

}  // namespace

sys::ChangeResult ensureFPMDropinDirs() {
  sys::ChangeResult out;
  for (const auto& [key, build] : state::PHPRegistryFor("fpm")) {
    std::string prefix = state::phpPrefixOf(build);
    // A build with no prefix is skipped here and gets "" from FPMDropinInclude, so it has neither
    // directory nor include.
    if (prefix.empty()) continue;
    std::string dir = paths::At(prefix + "/etc/fpm.d");
    if (base::Error err = base::MkdirAll(dir, 0755)) {
      out.err = err;
      return out;
    }
    sys::ChangeResult r = sys::WriteFileIfChanged(dir + "/00-kelvra-empty.conf", kPlaceholder, 0644);
    // Taken before the error test, so a failure still reports the files already written.
    out.changed |= r.changed;
    if (r.err) {
      out.err = r.err;
      return out;
    }
  }
  return out;
}

std::string FPMDropinInclude(const state::PHPVersion& build) {
  if (build.SAPI != "fpm") return "";
  std::string prefix = state::phpPrefixOf(build);
  if (prefix.empty()) return "";
  return prefix + "/etc/fpm.d/*" + kFPMDropinExt;
}

}  // namespace kelvra::profile
