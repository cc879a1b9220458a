// The manual page kelvctl(8), written from the registry: the built-in words,
// every operation with a command-line form grouped by its group (the first
// part of its name) with its usage line and summary, the node's directories,
// the exit statuses and the environment the program reads. The package's
// build writes it with the kelvctl-manual tool (manual_main.cpp).
#pragma once

#include <string>
#include <string_view>

namespace kelvra::app {

// The page as man(7) source. `date` goes into the title line ("2026-12-19").
std::string ManualPage(std::string_view date);

// `text` escaped for a man(7) line: backslashes, hyphens and a leading dot
// or apostrophe.
std::string ManEscape(std::string_view text);

}  // namespace kelvra::app
