#include "homedoor/ascopy.hpp"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "homedoor/door.hpp"
#include "sys/process.hpp"
#include "sys/runas.hpp"

namespace kelvra::homedoor {

namespace {

// Gives the staged tree at `fd` to uid:gid through the door, by descriptor
// and never through a link, so the account's own copy can read it.
base::Error handStagedTreeTo(int fd, int uid, int gid) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Errorf("handing the staged files over: %w", base::Errno(errno));
  const Door stage = Door::Adopt(Fd(dup), "the staged files", kAnyOwner);
  if (base::Error err = stage.Chown("", uid, gid, true)) return base::Errorf("handing the staged files over: %w", err);
  return {};
}

}  // namespace

base::Error CopyAsAccount(int fd, const std::string& dest, const std::string& user, const sys::UnixIDs& ids,
                          const std::string& relative) {
  if (base::Error err = handStagedTreeTo(fd, ids.uid, ids.gid)) return err;
  // The source is the child's descriptor 3, reached as /proc/self/fd/3: in
  // a cage the staged directory has no name at all.
  // Its overall progress, unbuffered, is what the idle bound watches.
  std::vector<std::string> args = {"-aH", "--numeric-ids", "--sparse", "--info=progress2", "--outbuf=N"};
  if (relative.empty()) {
    args.push_back("/proc/self/fd/3/");
  } else {
    args.push_back("--relative");
    args.push_back("/proc/self/fd/3/./" + relative);
  }
  args.push_back(dest + "/");
  sys::Command c{.program = "rsync",
                 .args = std::move(args),
                 .extra_fds = {fd},
                 .out = sys::Stream::Capture,
                 .err = sys::Stream::Capture,
                 .uid = ids.uid,
                 .gid = ids.gid,
                 .dir = dest};
  c.out_sink = [](std::string_view) {};  // progress lines: only their arrival counts
  c.idle = copyIdleBound();
  sys::Completed done = sys::runAsAccountUser(user, c);
  if (base::Error bound = sys::boundError(done, "rsync as " + user, c)) return bound;
  if (done.err) return base::Errorf("%v: %s", done.err, base::ascii::TrimSpace(done.errout));
  return {};
}

base::Duration& copyIdleBound() {
  static base::Duration bound(10 * base::Duration::Minute);
  return bound;
}

}  // namespace kelvra::homedoor
