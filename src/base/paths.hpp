// Every absolute path of the program, in one place.
//
// Paths are built with `At("/etc/kelvra/...")` or the named helpers below.
// The root is "/" in the shipped program; only test code moves it
// (paths_testing.hpp), so unit tests run against a temporary tree. There is
// no environment variable that moves it.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::paths {

// The root prefix: "" in the shipped program, a temporary directory in tests.
const std::string& Root();

// The machine path for an absolute path of the system, e.g.
// At("/etc/kelvra/node.yaml").
std::string At(std::string_view absolute);

// /etc/kelvra: desired state.
std::string Etc();
// /var/lib/kelvra: runtime state, ledgers and caches.
std::string VarLib();
// /run/kelvra: sockets and run-time markers.
std::string Run();
// /var/lib/kelvra/tasks: task records, idempotency records, the node write lock.
std::string Tasks();
// /etc/kelvra/templates/custom: administrators' template overrides.
std::string TemplatesCustom();
// /etc/kelvra/secrets: root-only secrets.
std::string Secrets();
// /etc/kelvra/agent: the node's agent certificate and key.
std::string AgentDir();

}  // namespace kelvra::paths
