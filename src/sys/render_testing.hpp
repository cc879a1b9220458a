// Test-only: replaces the built-in template tree. Never included by shipped code.
#pragma once

#include <span>

#include "sys/builtin_templates.hpp"

namespace kelvra::sys {

// Renders use `files` as the built-in tree while the object lives.
class ScopedBuiltinTemplates {
 public:
  explicit ScopedBuiltinTemplates(std::span<const BuiltinFile> files);
  ~ScopedBuiltinTemplates();
  ScopedBuiltinTemplates(const ScopedBuiltinTemplates&) = delete;
  ScopedBuiltinTemplates& operator=(const ScopedBuiltinTemplates&) = delete;

 private:
  std::span<const BuiltinFile> previous_;
};

}  // namespace kelvra::sys
