// The application engine as the node's other subsystems use it: choosing a
// release from the signed catalogue, syncing the catalogue from the
// application mirror, staging a release (download, digest check, unpack), and
// copying a tree.
//
// The catalogue and the mirror client are replaceable as one interface
// (`SetEngine`), so that tests and a build without the mirror can stand in;
// the built-in one answers every call with "the application mirror is not
// available in this build".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::appengine {

// One release of a catalogue entry.
struct Release {
  std::string App;      // catalogue name
  std::string Version;
  std::string File;     // the release file's name on the mirror
  std::string SHA256;   // digest of the release file, from the signed catalogue
};

// A release unpacked into a fresh staging directory; the caller removes Root.
struct StagedRelease {
  std::string Dir;   // the unpacked tree, a single wrapping directory stripped
  std::string Root;  // the staging directory
};

struct Engine {
  // The entry's release with exactly that version (the newest when empty).
  std::function<base::Result<Release>(std::string_view app, std::string_view version)> SelectRelease;
  // Fetches and verifies the signed catalogue; writes it when it differs.
  std::function<base::Error(opreg::Ctx& ctx, bool force)> SyncCatalog;
  // Downloads, checks and unpacks a release; no recipe, locale "" for the default.
  std::function<base::Result<StagedRelease>(opreg::Ctx& ctx, std::string_view recipe, std::string_view locale,
                                            const Release& release)>
      StageRelease;
};

// Replaces the engine (an empty member keeps the built-in answer for it).
void SetEngine(Engine e);

base::Result<Release> appSelectRelease(std::string_view app, std::string_view version);
base::Error appSyncCatalog(opreg::Ctx& ctx, bool force);
base::Result<StagedRelease> appStageRelease(opreg::Ctx& ctx, std::string_view recipe, std::string_view locale,
                                            const Release& release);

}  // namespace kelvra::appengine
