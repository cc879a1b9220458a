// The routes of the agent that belong to no registered operation: the task
// routes (api/task_routes.cpp) and the stream routes (stream/routes.cpp).
// Their entries in the API description are written by hand here, the only
// hand-written ones; a test holds this table and the mounted routes to each
// other.
#pragma once

#include <string>
#include <vector>

#include "apispec/spec.hpp"

namespace kelvra::apispec {

// Adds the four task routes (tag "tasks", which joins no tag list).
void addTaskPaths(Spec& s);
// Adds the seven stream entries and the "shell" tag, then sorts the tags.
void addStreamPaths(Spec& s);

// "METHOD /path" of every fixed entry, task routes first.
std::vector<std::string> fixedRoutes();

}  // namespace kelvra::apispec
