// Facts about the machine and the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::sys {

// Nil for the root user; otherwise "this command requires root".
base::Error RequireRoot();
// The kernel's host name; empty when it cannot be read.
std::string Hostname();
// The machine's memory in MiB from /proc/meminfo; 0 when it cannot be read.
int64_t MemTotalMB();

// The addresses a host name resolves to through the system resolver (both
// families, numeric text as getnameinfo writes it); none when the lookup
// fails. Blocks as long as the resolver does.
std::vector<std::string> LookupHost(const std::string& name);
// The same, each address once, or the resolver's error "lookup NAME: TEXT";
// a name written as an address stands for itself.
base::Result<std::vector<std::string>> ResolveHost(const std::string& name);
// Whether the name resolves to one of the given addresses (empty ones never
// match), compared as text.
bool ResolvesTo(const std::string& name, std::string_view ipv4, std::string_view ipv6);

// Test seam: replaces the system resolver for LookupHost and ResolveHost; nullptr restores
// it. Set before the calls, never while one runs.
using LookupFn = std::vector<std::string> (*)(const std::string& name);
void SetLookupForTesting(LookupFn fn);

}  // namespace kelvra::sys
