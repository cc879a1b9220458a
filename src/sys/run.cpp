/*
 * Starts child programs by filling a Command, passing it to Execute and turning the Completed that
 * comes back into an error or a result. The entry points differ in whether the apt prefix goes in
 * front, whether childEnv sets the environment, and where the two output streams go. Captured text
 * ends up in the returned value or at the end of the error message. RunFed alone needs a second
 * thread, because the caller's feed and Execute must work on the two ends of one pipe at the same
 * time.
 */
#include "sys/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"

namespace kelvra::sys {

namespace {

constexpr int kAptLockWaitSeconds = 600;

// Puts single spaces between the words without quoting, for messages alone: {"-c", "exit 3"} reads
// as -c exit 3, which can't be split back into the same arguments.
std::string join(const Args& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// The environment of a run of `program`: nonInteractiveEnv, and
// systemctlEnv's entries for systemctl.
std::vector<std::string> childEnv(std::string_view program, const Args& args) {
  std::vector<std::string> env = nonInteractiveEnv();
  if (program == "systemctl") env = MergeEnv(std::move(env), systemctlEnv(args));
  return env;
}

// Puts the lock option before the caller's words, so update -qq for apt-get becomes -o
// DPkg::Lock::Timeout=600 update -qq. For other programs the prefix is empty.
Args with_apt_prefix(std::string_view program, const Args& args) {
  Args full = aptLockArgs(program);
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

// "<program>: <run error>\n<standard error>"
base::Error runError(std::string_view program, const Completed& r) {
  return base::Errorf("%s: %v\n%s", program, r.err, r.errout);
}

Completed runWithInput(std::string_view input, std::string_view program, const Args& args,
                       const std::function<void(std::string_view)>& sink) {
  Command cmd{.program = std::string(program), .args = args};
  cmd.input = input;
  cmd.out = Stream::Capture;
  cmd.err = Stream::Capture;
  cmd.out_sink = sink;
  return Execute(cmd);
}

}  // namespace

Args aptLockArgs(std::string_view program) {
  if (program == "apt" || program == "apt-get") {
    return {"-o", base::Sprintf("DPkg::Lock::Timeout=%d", kAptLockWaitSeconds)};
  }
  return {};
}

std::vector<std::string> nonInteractiveEnv() { return MergeEnv(Environ(), {"DEBIAN_FRONTEND=noninteractive"}); }

std::vector<std::string> systemctlEnv(const Args& args) {
  std::string_view verb;
  // The first word without a leading dash is the verb: --quiet disable nginx gives disable. The
  // loop goes on after it, since a later --no-reload or --root must still give the empty result; a
  // bare --root returns before its value can be taken for the verb.
  for (const std::string& a : args) {
    if (a == "--no-reload" || a == "--root" || a.starts_with("--root=")) return {};
    if (verb.empty() && !a.starts_with("-")) verb = a;
  }
  if (verb == "enable" || verb == "disable" || verb == "reenable") return {"DPKG_ROOT=/"};
  return {};
}

base::Error RunV(std::string_view program, const Args& args) {
  Command cmd{.program = std::string(program), .args = with_apt_prefix(program, args), .env = childEnv(program, args)};
  cmd.out = Stream::Inherit;
  cmd.err = Stream::Inherit;
  return Execute(cmd).err;
}

base::Error RunQ(std::string_view program, const Args& args) {
  Command cmd{.program = std::string(program), .args = with_apt_prefix(program, args), .env = childEnv(program, args)};
  cmd.out = Stream::Capture;
  cmd.err = Stream::Merge;
  Completed r = Execute(cmd);
  if (!r.err) return nullptr;
  // cmd.args rather than args, so the message shows the lock option apt was really given.
  return base::Errorf("%s %s: %v\n%s", program, join(cmd.args), r.err, r.out);
}

namespace {

// One run in a process group of its own, stopped as a whole at the limit.
Completed runLimited(base::Duration limit, std::string_view program, const Args& args,
                     const std::vector<std::string>& extraEnv, bool mergeErr) {
  Command cmd{.program = std::string(program), .args = args, .env = MergeEnv(childEnv(program, args), extraEnv)};
  cmd.out = Stream::Capture;
  cmd.err = mergeErr ? Stream::Merge : Stream::Capture;
  cmd.new_group = true;
  cmd.deadline = std::chrono::steady_clock::now() + limit.Chrono();
  cmd.pipe_grace = base::Duration(10 * base::Duration::Second);
  return Execute(cmd);
}

base::Error limitedError(base::Duration limit, std::string_view program, const Args& args, const Completed& r,
                         std::string_view output) {
  // Tested before r.err, so that a run stopped at the limit is reported as such and not by the
  // error its killing may leave.
  if (r.timed_out) {
    return base::Errorf("%s did not finish within %s and its process group was stopped\n%s", program, limit, output);
  }
  if (!r.err) return nullptr;
  return base::Errorf("%s %s: %v\n%s", program, join(args), r.err, output);
}

}  // namespace

base::Error RunTimeout(base::Duration limit, std::string_view program, const Args& args) {
  Completed r = runLimited(limit, program, args, {}, true);
  return limitedError(limit, program, args, r, r.out);
}

base::Result<std::string> RunTimeoutOutput(base::Duration limit, std::string_view program, const Args& args,
                                           const std::vector<std::string>& extraEnv) {
  Completed r = runLimited(limit, program, args, extraEnv, false);
  if (base::Error err = limitedError(limit, program, args, r, r.errout)) return base::Fail(err);
  return std::move(r.out);
}

Captured Output(std::string_view program, const Args& args) {
  Command cmd{.program = std::string(program), .args = args};
  cmd.out = Stream::Capture;
  Completed r = Execute(cmd);
  return {std::string(textfmt::TrimSpace(r.out)), r.err};
}

base::Result<std::string> RunInput(std::string_view input, std::string_view program, const Args& args) {
  Completed r = runWithInput(input, program, args, nullptr);
  if (r.err) return base::Fail(runError(program, r));
  return std::move(r.out);
}

base::Error RunInputTo(std::string_view input, std::string_view program, const Args& args,
                       const std::function<void(std::string_view)>& sink) {
  Completed r = runWithInput(input, program, args, sink);
  return r.err ? runError(program, r) : nullptr;
}

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take fewer bytes than offered: of 10 bytes with 4 taken, the next round offers
    // the other 6. Empty data returns success without a system call.
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return nullptr;
}

base::Result<std::string> RunFed(std::string_view program, const Args& args,
                                 const std::function<base::Error(const Writer&)>& feed) {
  int p[2];
  // Close-on-exec keeps the write end out of started programs; one holding a copy of it would keep
  // its own input from ending.
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::Errno(errno));
  Completed r;
  // r is written on this thread and read after the join, so it needs no lock.
  std::thread child([&] {
    Command cmd{.program = std::string(program), .args = args};
    cmd.input_fd = p[0];
    cmd.out = Stream::Capture;
    cmd.err = Stream::Capture;
    r = Execute(cmd);
    // The program has ended: without a reader the next write fails.
    ::close(p[0]);
  });
  base::Error fed;
  {
    PipeSignalGuard guard;
    fed = feed([fd = p[1]](std::string_view data) { return WriteAll(fd, data); });
  }
  ::close(p[1]);
  // Must follow the closing of the write end: a program that reads to the end of its input would
  // not exit before it, and the join would wait forever.
  child.join();
  if (r.err) return base::Fail(runError(program, r));
  if (fed) return base::Fail(fed);
  return std::move(r.out);
}

base::Error AptInstall(const Args& packages) {
  Args args = {"install", "-y", "-qq"};
  args.insert(args.end(), packages.begin(), packages.end());
  return RunV("apt-get", args);
}

}  // namespace kelvra::sys
