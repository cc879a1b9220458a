// The built-in template tree: the files of templates/, embedded into the
// program at build time and named by their path relative to that directory
// ("nginx/vhost.conf.tmpl").
#pragma once

#include <span>
#include <string_view>

namespace kelvra::sys {

struct BuiltinFile {
  std::string_view name;
  std::string_view content;
};

// The embedded files, sorted by name.
std::span<const BuiltinFile> BuiltinTemplates();

}  // namespace kelvra::sys
