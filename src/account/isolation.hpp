// Account isolation: one node-wide setting (NodeState::Isolation) that cages
// every hosting account away from the others and from the node's state.
//
// With the mode on ("basic"; a "full" found in node.yaml counts the same):
//  - every account PHP-FPM pool unit runs under a systemd drop-in that
//    replaces /home with an empty tmpfs holding only the account's home,
//    hides other processes and replaces /etc/kelvra with an empty read-only
//    tmpfs into which only the pool's own configuration is bound;
//  - every login session (SSH, SFTP, cron, su), every account worker
//    (runuser) and every account's user manager (systemd-user) gets a
//    private mount namespace from pam_namespace, built by
//    the session cage script, which leaves the markers in /run/kelvra/cage
//    that the login-shell wrapper and the workers read;
//  - the host's login records are read by root and group utmp alone
//    (loginrecords.hpp).
//
// The isolation step of the node reconcile renders or removes all of it and
// sets the accounts' login shells; the PHP step of the web reconcile calls
// isolationDropIn for each account pool. The two node.isolation.*
// operations show and change the mode.
//
// Nothing here keeps state in memory. The steps run inside the node
// reconcile, under the node write lock; the probes (pamStackHas,
// unitIsCaged, fpmUnitsFor) never fail and are also called without it.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "sys/files.hpp"

namespace kelvra::account {

// The account workers (files/launch.hpp) start through runuser's stack, and
// an account's own systemd user manager (user@<uid>.service, which logind
// starts beside her first session) through systemd-user's: what she starts
// there (systemd-run --user, her user units) runs in her cage too.
inline constexpr std::array<std::string_view, 5> kPAMStacks{"/etc/pam.d/sshd", "/etc/pam.d/cron", "/etc/pam.d/su",
                                                            "/etc/pam.d/runuser", "/etc/pam.d/systemd-user"};
inline constexpr std::array<std::string_view, 2> kIsolationLines{
    "session [default=1 success=ignore] pam_succeed_if.so quiet uid >= 1000 # kelvra-isolation",
    "session required pam_namespace.so mount_private # kelvra-isolation"};
inline constexpr std::string_view kIsolationBlockComment =
    "# Kelvra filesystem isolation — rendered by kelvctl, removed by `kelvctl isolation set off`.";
inline constexpr std::array<std::string_view, 5> kNoLoginShells{"", "/bin/false", "/sbin/nologin", "/usr/bin/false",
                                                                "/usr/sbin/nologin"};

inline constexpr std::string_view kNamespaceConf = "/etc/security/namespace.d/kelvra.conf";
inline constexpr std::string_view kIsolationDir = "/etc/kelvra/rendered/isolation";
inline constexpr std::string_view kNamespaceInit = "/etc/kelvra/rendered/isolation/namespace.init";
inline constexpr std::string_view kOldIsolationShells = "/etc/kelvra/rendered/isolation/shells";
inline constexpr std::string_view kCageDir = "/run/kelvra/cage";
inline constexpr std::string_view kShellWrapper = "/usr/sbin/kelvra-shell";
inline constexpr std::string_view kShellWrapperTarget = "/usr/bin/kelvctl";
inline constexpr std::string_view kEtcShells = "/etc/shells";
inline constexpr std::string_view kSSHAccessFile = "/etc/kelvra/rendered/ssh/access";
inline constexpr std::string_view kSystemdUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kIsolationDropInName = "10-kelvra-isolation.conf";

// Whether `shell` is one of the no-login shells (the empty one included).
bool isNoLoginShell(std::string_view shell);

// The isolation step of the node reconcile: records real shells, then
// renders (mode on) or removes (mode off) the cage, closes the login
// records (mode on), and sets login shells.
// `accounts` get their adopted shells. Every error ends the step.
base::Error reconcileIsolation(opreg::Ctx& ctx, const state::NodeState& node, std::vector<state::Account>& accounts);
// Takes the block out of the PAM stacks, removes the configuration and the
// init script, opens the login records again and sets login shells as for
// mode off.
base::Error removeIsolation(opreg::Ctx& ctx, const std::vector<state::Account>& accounts);
// Stores the current login shell as the account's Shell where that is empty
// and the login shell is neither the wrapper nor a no-login shell.
base::Error adoptShells(std::vector<state::Account>& accounts);
// Gives each account its wanted login shell with usermod. /etc/passwd is
// read once, and again only after a usermod.
base::Error applyLoginShells(opreg::Ctx& ctx, const state::NodeState& node,
                             const std::vector<state::Account>& accounts);
// The pam_namespace configuration for these accounts.
std::string renderNamespaceConf(const std::vector<state::Account>& accounts);
// The link /usr/sbin/kelvra-shell → /usr/bin/kelvctl, and its /etc/shells line.
base::Error ensureShellWrapper();
// Whether any account's wanted login shell is the wrapper in this mode.
bool wantsShellWrapper(const state::NodeState& node, const std::vector<state::Account>& accounts);

// A block of lines the node adds to a PAM stack it does not own: a comment
// line, then lines that each carry the marker, so that they can be found and
// taken out again (with any older comment line starting with the prefix).
struct PAMBlock {
  std::string_view comment;
  std::string_view commentPrefix;
  std::span<const std::string_view> lines;
  std::string_view marker;
};
// Whether every line of the block occurs in the text; the text with the
// block appended after one empty line; the text without the block's lines.
bool pamBlockIn(std::string_view text, const PAMBlock& block);
std::string pamBlockAppended(std::string_view text, const PAMBlock& block);
std::string pamBlockStripped(std::string_view text, const PAMBlock& block);
// The same on a stack's file. A stack that /etc/pam.d lacks but the vendor
// ships in /usr/lib/pam.d (as systemd does systemd-user) is copied to
// /etc/pam.d with the block, and that copy removed again with it; a stack
// missing from both is skipped, never created.
base::Error pamBlockEnsure(const std::string& path, const PAMBlock& block);
base::Error pamBlockRemove(const std::string& path, const PAMBlock& block);

// PAM stacks. pamStackHas counts a missing file as carrying the cage; a
// missing file is never created or edited.
base::Error pamStackEnsure(const std::string& path);
base::Error pamStackRemove(const std::string& path);
bool pamStackHas(const std::string& path);
bool pamStackHasIn(std::string_view text);
// The text after the block is appended / taken out (pure forms).
std::string pamStackAppended(std::string_view text);
std::string pamStackStripped(std::string_view text);

// The cage drop-in of one account pool unit ("kelvra-php<ver>-fpm-<pool>
// .service"), rendered when the mode is on and removed when it is off.
// Called by the PHP step of the web reconcile for every account pool except
// the shared web applications' one; it restarts the unit when this changed.
sys::ChangeResult isolationDropIn(const state::NodeState& node, const std::string& unit, const std::string& user,
                                  const std::string& configPath, const std::string& iniDir);
// /etc/systemd/system/<unit>.d/10-kelvra-isolation.conf.
std::string isolationDropInPath(std::string_view unit);

// The user and group databases name every account: an isolated pool reads
// copies of its own, with the system's entries (ids below 1000, and nobody)
// and the account's (her user, the groups of hers or with her among their
// members, the members that are in the copy). The passwd copy of `passwd`
// and `group` for `user`, and the group copy in `groupOut`; "" when her
// entry is not in `passwd` (it came from another source).
std::string userDBCopies(std::string_view passwd, std::string_view group, std::string_view user,
                         std::string* groupOut);
inline constexpr std::string_view kUserDBCopies = "/etc/kelvra/rendered/isolation";
// Writes them as <kUserDBCopies>/<user>/passwd and group (0644) from the
// machine's files; the directory, or "" when her entry is not in them.
base::Result<std::string> writeUserDBCopies(const std::string& user);
// systemd reports ProtectHome=tmpfs for the unit.
bool unitIsCaged(const std::string& unit);
// The account's running user manager ("user@<uid>.service") when it runs in
// this program's own mount namespace, outside any cage; empty otherwise.
std::string userManagerOutsideCage(const std::string& user);
// The account's pool units under /etc/systemd/system, sorted base names.
std::vector<std::string> fpmUnitsFor(const std::string& user);

// Removes a file; success when it is gone or was never there.
base::Error removeFile(const std::string& path);

// The postdrop step of the node reconcile: takes every account out of the
// postdrop group (on any node, whatever its roles).
base::Error ensureMailGroup(opreg::Ctx& ctx, const state::NodeState& node,
                            const std::vector<state::Account>& accounts);

// The PAM namespace module of libpam-modules before 1.5.2-6+deb12u3 passes
// the cage script four arguments instead of six, so it caged nobody. The
// sentence naming the installed version, or empty when it is recent enough
// or dpkg cannot tell.
std::string pamNamespaceTooOld();

// The view of node.isolation.show and node.isolation.set.
struct IsolationPool {
  std::string Unit;
  bool DropIn = false;
  bool Active = false;
  bool Applied = false;
  bool OnDemand = false;
  bool Listening = false;
  bool Failed = false;
};
KV_RECORD(IsolationPool, KV_FIELD(Unit, R"(json:"unit")"), KV_FIELD(DropIn, R"(json:"drop_in")"),
          KV_FIELD(Active, R"(json:"active")"), KV_FIELD(Applied, R"(json:"applied")"),
          KV_FIELD(OnDemand, R"(json:"on_demand,omitempty")"), KV_FIELD(Listening, R"(json:"listening,omitempty")"),
          KV_FIELD(Failed, R"(json:"failed,omitempty")"));

struct IsolationAccount {
  std::string Username;
  std::string Shell;
  std::string LoginShell;
  std::string Access;
  std::vector<IsolationPool> Pools;
  bool Caged = false;
};
KV_RECORD(IsolationAccount, KV_FIELD(Username, R"(json:"username")"), KV_FIELD(Shell, R"(json:"shell,omitempty")"),
          KV_FIELD(LoginShell, R"(json:"login_shell")"), KV_FIELD(Access, R"(json:"access,omitempty")"),
          KV_FIELD(Pools, R"(json:"pools,omitempty")"), KV_FIELD(Caged, R"(json:"caged")"));

struct IsolationView {
  std::string Mode;
  std::vector<std::string> PAMStacks;
  bool NSConfig = false;
  bool InitScript = false;
  bool ShellWrapper = false;
  std::vector<IsolationAccount> Accounts;
  std::vector<std::string> Warnings;
  std::string Text() const;
};
KV_RECORD(IsolationView, KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(PAMStacks, R"(json:"pam_stacks,omitempty")"),
          KV_FIELD(NSConfig, R"(json:"namespace_config")"), KV_FIELD(InitScript, R"(json:"init_script")"),
          KV_FIELD(ShellWrapper, R"(json:"shell_wrapper")"), KV_FIELD(Accounts, R"(json:"accounts,omitempty")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

// What the LiteSpeed side adds to the view: the account's socket-activated
// lsphp units, and up to two warnings about sites without their caged PHP
// service. The web role fills the slots at start-up; empty slots add
// nothing. Written during registration only, read afterwards.
struct LiteSpeedCageProbes {
  std::vector<IsolationPool> (*lsphpPoolStates)(const std::string& user) = nullptr;
  std::vector<std::string> (*litespeedCageWarnings)(const std::vector<state::Account>& accounts) = nullptr;
};
LiteSpeedCageProbes& liteSpeedCageProbes();

struct NodeIsolationShowParams {};
KV_RECORD(NodeIsolationShowParams);
struct NodeIsolationSetParams {
  std::string Mode;
};
KV_RECORD(NodeIsolationSetParams,
          KV_FIELD(Mode, R"x(json:"mode" arg:"1" enum:"off,basic,full" doc:"off, basic (routes A+B) or full (route C, not built yet)")x"));

// The handlers. nodeIsolationShow uses neither argument; the node doctor
// calls it without a context.
base::Result<IsolationView> nodeIsolationShow(opreg::Ctx* ctx, const NodeIsolationShowParams& params);
base::Result<IsolationView> nodeIsolationSet(opreg::Ctx& ctx, const NodeIsolationSetParams& params);

// Registers node.isolation.show and node.isolation.set.
void registerIsolation();
// Puts the isolation and postdrop steps into the node reconcile.
void registerIsolationSteps();

}  // namespace kelvra::account
