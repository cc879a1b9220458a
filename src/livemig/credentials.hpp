// The source credentials of a live migration: the logins the operator hands
// over once, as the vault (vault.hpp) seals them in credentials.enc. Members
// with a JSON key are sealed; the rest exist only in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"

namespace kelvra::imports {
class sshShare;
}

namespace kelvra::livemig {

struct liveSSHCredential {
  std::string Host;
  int64_t Port = 0;  // 0: 22
  std::string User;
  std::string Password;
  std::string PrivateKey;  // the text of a key file, as ssh reads it
  bool Sudo = false;       // remote commands run under non-interactive sudo
};
KV_RECORD(liveSSHCredential, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Port, R"(json:"port,omitempty")"),
          KV_FIELD(User, R"(json:"user")"), KV_FIELD(Password, R"(json:"password,omitempty")"),
          KV_FIELD(PrivateKey, R"(json:"private_key,omitempty")"), KV_FIELD(Sudo, R"(json:"sudo,omitempty")"));

struct liveFTPCredential {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  // Empty, "explicit" or "ftps": explicit TLS required; "implicit"; "none"
  // or "plain": no TLS. Read in any letter case.
  std::string TLS;
  bool Verify = false;  // check the server's certificate
};
KV_RECORD(liveFTPCredential, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Port, R"(json:"port,omitempty")"),
          KV_FIELD(User, R"(json:"user")"), KV_FIELD(Password, R"(json:"password")"),
          KV_FIELD(TLS, R"(json:"tls,omitempty")"), KV_FIELD(Verify, R"(json:"verify,omitempty")"));

struct liveMySQLCredential {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
};
KV_RECORD(liveMySQLCredential, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Port, R"(json:"port,omitempty")"),
          KV_FIELD(User, R"(json:"user")"), KV_FIELD(Password, R"(json:"password")"));

// One source mailbox.
struct liveIMAPCredential {
  std::string Host;
  int64_t Port = 0;  // 0: the security mode's default
  std::string User;
  std::string Pass;
  // ssl, tls, imaps, ssl-noverify, starttls, plain or none; empty is ssl.
  std::string Security;
  std::string Provider;  // a throttle profile name, such as gmail or m365
  std::string Dest;      // the mailbox on this node that receives it
};
KV_RECORD(liveIMAPCredential, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Port, R"(json:"port,omitempty")"),
          KV_FIELD(User, R"(json:"user")"), KV_FIELD(Pass, R"(json:"pass")"),
          KV_FIELD(Security, R"(json:"security,omitempty")"), KV_FIELD(Provider, R"(json:"provider,omitempty")"),
          KV_FIELD(Dest, R"(json:"dest")"));

// The secrets made during one run (temporary tokens and the like), kept so
// step logs can hide them. Safe to use from several threads; a copy takes
// the list under the lock and has a lock of its own.
class liveMinted {
 public:
  liveMinted() = default;
  liveMinted(const liveMinted& o) : list_(o.copy()) {}
  liveMinted& operator=(const liveMinted& o) {
    if (this != &o) {
      auto l = o.copy();
      std::lock_guard g(mu_);
      list_ = std::move(l);
    }
    return *this;
  }
  void add(std::string secret) {
    std::lock_guard g(mu_);
    list_.push_back(std::move(secret));
  }
  std::vector<std::string> copy() const {
    std::lock_guard g(mu_);
    return list_;
  }
  // Calls fn with each secret in order, under the lock; fn must not add.
  template <class F>
  void each(F&& fn) const {
    std::lock_guard g(mu_);
    for (const std::string& s : list_) fn(std::string_view(s));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
};

// A new set of shared SSH connections (nothing on disk until used).
std::shared_ptr<imports::sshShare> liveSSHShare();

struct liveCredentials {
  std::optional<liveSSHCredential> SSH;
  std::optional<liveFTPCredential> FTP;
  std::optional<liveMySQLCredential> MySQL;
  std::vector<liveIMAPCredential> IMAP;
  // Set when the record is opened; never sealed.
  std::string sshKeyPath;
  std::string runID;
  // The SSH connections of the job that holds this record, shared by its
  // copies; another record (another job) has its own.
  std::shared_ptr<imports::sshShare> sshShare = liveSSHShare();
  liveMinted minted;

  // Takes in the logins of `in`: a present SSH, FTP or MySQL login replaces
  // the stored one whole; each IMAP entry replaces the first stored one with
  // the same dest (letter case aside) or is appended. Nothing is removed.
  void merge(const liveCredentials& in);
  // Remembers a secret made during this run; shorter than 8 bytes: nothing.
  void mint(std::string secret);
  std::vector<std::string> mintedSecrets() const { return minted.copy(); }
};
KV_RECORD(liveCredentials, KV_FIELD(SSH, R"(json:"ssh,omitempty")"), KV_FIELD(FTP, R"(json:"ftp,omitempty")"),
          KV_FIELD(MySQL, R"(json:"mysql,omitempty")"), KV_FIELD(IMAP, R"(json:"imap,omitempty")"));

// The null-safe forms: an absent record mints nothing and has no secrets.
void mint(liveCredentials* c, std::string secret);
std::vector<std::string> mintedSecrets(const liveCredentials* c);

}  // namespace kelvra::livemig
