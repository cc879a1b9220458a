// The JSON part of an application tool's output. PHP tools print notices and
// deprecation warnings before their JSON answer when the site's PHP is newer
// than the tool; the recipes that read such answers (Drupal's drush,
// Nextcloud's occ) pass the output through here before decoding it.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::recipes {

// From the first line that begins with "{" or "[" once its surrounding
// white space is removed, that line and every line after it, unchanged;
// without such a line the whole output trimmed. Nothing after the document
// is removed.
std::string appJSONTail(std::string_view output);

}  // namespace kelvra::recipes
