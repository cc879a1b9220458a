/*
 * Forwards the three application calls to a replaceable set of functions, kept in one process-wide
 * variable behind a mutex. Each call runs on its own copy, so SetEngine may swap the set while
 * another thread is still inside a call.
 */
#include "appengine/engine.hpp"

#include <mutex>

namespace kelvra::appengine {

namespace {

constexpr std::string_view kNoMirror = "the application mirror is not available in this build";

std::mutex mu;
Engine current;

// The lock covers the copy alone; held during a call, it would stall other callers and deadlock a
// member that calls SetEngine.
Engine snapshot() {
  std::lock_guard<std::mutex> l(mu);
  return current;
}

}  // namespace

void SetEngine(Engine e) {
  std::lock_guard<std::mutex> l(mu);
  current = std::move(e);
}

base::Result<Release> appSelectRelease(std::string_view app, std::string_view version) {
  Engine e = snapshot();
  if (!e.SelectRelease) return base::Fail(base::New(std::string(kNoMirror)));
  return e.SelectRelease(app, version);
}

base::Error appSyncCatalog(opreg::Ctx& ctx, bool force) {
  Engine e = snapshot();
  if (!e.SyncCatalog) return base::New(std::string(kNoMirror));
  return e.SyncCatalog(ctx, force);
}

base::Result<StagedRelease> appStageRelease(opreg::Ctx& ctx, std::string_view recipe, std::string_view locale,
                                            const Release& release) {
  Engine e = snapshot();
  if (!e.StageRelease) return base::Fail(base::New(std::string(kNoMirror)));
  return e.StageRelease(ctx, recipe, locale, release);
}

}  // namespace kelvra::appengine
