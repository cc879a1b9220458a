// Owners of task records: which process's store created a task, and whether
// that process is still alive.
//
// A store claims <dir>/.owners/<pid>-<8 hex> and holds an exclusive flock on
// it (close-on-exec) until it closes; the kernel drops the lock when the
// process dies. The file lists the ids of the tasks the store created, one a
// line, each written before the task's own file exists.
#pragma once

#include <set>
#include <string>

#include "base/error.hpp"

namespace kelvra::task {

struct Owner {
  int fd = -1;
  std::string path;
};

// Creates and locks this store's owner file.
base::Result<Owner> ClaimOwner(const std::string& dir);
// Adds a task id to the owner's list.
base::Error NoteTask(const Owner& o, const std::string& id);
// Unlinks and closes the owner file.
void ReleaseOwner(Owner& o);
// The ids listed by every other owner that is alive. Files of owners that
// have died are removed.
std::set<std::string> LiveForeignTasks(const std::string& dir, const std::string& own_path);

}  // namespace kelvra::task
