// Lexical cleaning of slash-separated paths, as Go's filepath.Clean.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::base {

// Repeated slashes, "." and ".." resolved without looking at the file
// system; "." for an empty result. ".." elements that lead a relative path
// are kept, those above a rooted one dropped.
std::string CleanPath(std::string_view path);

// The last element of a path, trailing slashes dropped, as Go's
// filepath.Base: "." for an empty path, "/" for one of slashes only.
std::string PathBase(std::string_view path);

}  // namespace kelvra::base
