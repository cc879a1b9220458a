// Rendering configuration files from templates.
//
// A template is named by its path relative to the template tree, such as
// "nginx/vhost.conf.tmpl". Every render first reads the administrator's copy
// under the override directory (default /etc/kelvra/templates/custom); when
// that read fails for any reason it silently uses the built-in tree embedded
// in the program, so a copy placed, changed or removed takes effect at the
// next render. The parse of a template is kept for as long as its text is
// the same. Templates are in the language of tmpl/template.hpp.
//
// Safe to call from several threads; the override directory is set once at
// start, before any work.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "base/record.hpp"
#include "sys/files.hpp"

namespace kelvra::sys {

// Sets the override directory.
void SetTemplatesDir(std::string dir);

// Renders the named template with data (a map with text keys or a record).
// Errors read "template NAME: ..." with the cause kept.
base::Result<std::string> RenderTemplate(std::string_view name, base::Ref data);

// Renders the named template and writes the text to path through
// WriteFileIfChanged. A render error writes nothing and changes nothing.
ChangeResult RenderToFile(std::string_view name, const std::string& path, base::Ref data, unsigned mode);

template <class T>
  requires(!std::is_same_v<T, base::Ref>)
base::Result<std::string> RenderTemplate(std::string_view name, const T& data) {
  return RenderTemplate(name, base::RefOf(data));
}

template <class T>
  requires(!std::is_same_v<T, base::Ref>)
ChangeResult RenderToFile(std::string_view name, const std::string& path, const T& data, unsigned mode) {
  return RenderToFile(name, path, base::RefOf(data), mode);
}

}  // namespace kelvra::sys
