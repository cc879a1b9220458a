// Test-only: small helpers the update tests share.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "update/trust.hpp"

namespace kelvra::update::testing {

// Whether path names a file, following links.
inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The moment `minutes` minutes before now.
inline base::Time Ago(int64_t minutes) { return base::Time::Unix(base::Time::Now().Unix() - minutes * 60); }

// The kind of an update's refusal, or "" for any other error.
inline std::string KindOf(const base::Error& err) {
  const auto* r = base::As<errUpdateRefused>(err);
  return r ? r->Kind : "";
}

}  // namespace kelvra::update::testing
