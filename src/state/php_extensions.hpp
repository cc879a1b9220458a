// The optional PHP extensions the node knows by name, and which of them the
// installed builds offer. The catalogue is a constant of the program.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"

namespace kelvra::state {

// One catalogue row; the same record appears in JSON results.
struct PHPExtension {
  std::string Name;     // as PHP loads it, lower case; the file is <name>.so
  std::string Summary;
  bool Default = false;    // allowed by the built-in policy
  bool Zend = false;       // loaded with zend_extension
  bool OnRequest = false;  // allowed only when an administrator asks for it
};
KV_RECORD(PHPExtension, KV_FIELD(Name, R"(json:"name" yaml:"name")"), KV_FIELD(Summary, R"(json:"summary" yaml:"summary")"),
          KV_FIELD(Default, R"(json:"default" yaml:"default")"),
          KV_FIELD(Zend, R"(json:"zend,omitempty" yaml:"zend,omitempty")"),
          KV_FIELD(OnRequest, R"(json:"on_request,omitempty" yaml:"on_request,omitempty")"));

// The 14 rows, in catalogue order.
std::span<const PHPExtension> PHPExtensionCatalogue();

// Whether PHP loads the extension with zend_extension: the catalogue's flag
// (names compared without case), else whether the trimmed, lower-cased
// name starts with "zend".
bool PHPExtensionIsZend(std::string_view name);
// The catalogue's default extensions, sorted.
std::vector<std::string> CatalogueDefaultExtensions();
// Every extension some installed FPM or lsphp build offers, lower case,
// sorted, without duplicates.
std::vector<std::string> PHPBuildExtensionsAll();
// The catalogue defaults that an installed build offers; all of them when
// no build offers any extension.
std::vector<std::string> DefaultPHPExtensions();

}  // namespace kelvra::state
