// Whether the node's REST target refuses deletes: a HEAD and, when that
// finds the repository answering, a DELETE of a data blob no repository
// holds (all zeros), so neither request changes anything whatever the
// server decides. The verdict is "on", "off", "unsupported" or "unknown",
// with a translatable message; the node doctor's row reads it.
//
// Each call makes its requests one after the other on connections of their
// own; nothing is shared between calls, so any thread may probe.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "advisor/check.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "opreg/message.hpp"
#include "state/node.hpp"

namespace kelvra::backup {

struct AppendOnlyVerdict {
  std::string verdict;  // "on", "off", "unsupported", "unknown"
  opreg::Message msg;   // a keyless message carries an error's text
};

// The probe with these variables (KELVRA_REST_USER, KELVRA_REST_PASSWORD,
// RESTIC_CACERT) against the settings' REST base. Never fails: every
// problem is the verdict "unknown".
AppendOnlyVerdict probeAppendOnlyWith(const std::map<std::string, std::string>& vars,
                                      const state::BackupConfig& b);
// The probe of the stored settings: the login from the backup secrets file
// (none when it cannot be read), the settings' CA bundle.
AppendOnlyVerdict probeAppendOnlyMsg(const state::BackupConfig& b);

// The request's limits: 10 s in all, 5 s to connect and shake hands, TLS
// 1.2 or newer, no proxy, no kept connection; with a CA path, only that
// file's certificates are trusted.
http::Outgoing appendOnlyClient(const std::string& caPath);
// Tests only: the request's limit in all (the connect limit no longer than
// it), restored with 0.
void SetAppendOnlyLimitForTesting(std::chrono::milliseconds limit);
// One probe request: its status, or the transport's error.
base::Result<int> appendOnlyRequest(const std::string& method, const std::string& url,
                                    const std::map<std::string, std::string>& vars);

// The doctor's "backup immutability" row: Name, OK, Warn and the details.
advisor::NodeCheck checkAppendOnly(const state::NodeState& node);

}  // namespace kelvra::backup
