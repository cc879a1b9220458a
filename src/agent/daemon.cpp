/*
 * Brings the agent up, serves until it is stopped, and takes it down in reverse order of
 * dependency. RunDaemon opens the store, starts the runner on it, gives both to the request
 * handler and the server, then starts the loops and a signal watcher before it blocks in Serve.
 * The runner, the streams and the loops share one root context, and cancelling it is what ends
 * them. The watcher turns the first stop signal into a drain, which makes Serve return and lets
 * the teardown run.
 */
#include "agent/daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/handler.hpp"
#include "base/context.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "ca/ca.hpp"
#include "ca/join.hpp"
#include "http/stream.hpp"
#include "opreg/version.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"
#include "task/runner.hpp"
#include "task/store.hpp"
#include "stream/routes.hpp"
#include "stream/shell.hpp"
#include "tls/http_stream.hpp"

namespace kelvra::agent {

namespace {

using base::Duration;

// Writes straight to the descriptor without buffering. The result is dropped on purpose: a log
// line that cannot be written must not disturb the daemon.
void out(const std::string& text) { (void)!::write(1, text.data(), text.size()); }
void err(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

}  // namespace

// The next wait begins when a pass ends, so passes never overlap.
std::thread StartLoop(const base::Context& ctx, LoopTimes times, std::function<void()> pass) {
  // The context and times are copied into the thread, so the caller's own may go away. The caller
  // must join the returned thread.
  return std::thread([ctx, times, pass = std::move(pass)] {
    if (times.First.ns > 0 && ctx.Wait(times.First)) return;
    while (!ctx.Done()) {
      // The pass is not given the context, so cancellation takes effect between passes and a join
      // waits for a running pass to finish.
      pass();
      if (ctx.Wait(times.Every)) return;
    }
  });
}

void RenewalPass(const std::string& dir, const std::string& ca_address, Server* server) {
  auto cert = ca::LoadNodeCert(dir);
  // Without a loadable certificate there is nothing to renew, and the pass ends without a message.
  if (!cert) return;
  base::Time due = ca::RenewAt(base::Time::Unix(cert->NotBefore()), base::Time::Unix(cert->NotAfter()));
  // Negative means the due time lies ahead: due in one day gives -24 h, and the pass returns.
  if (base::Time::Now().Sub(due).ns < 0) return;
  auto renewed = ca::Renew(dir, ca_address);
  if (!renewed) {
    err(base::Sprintf("kelvctl: certificate renewal failed (retrying tomorrow): %v\n", renewed.error()));
    return;
  }
  // A null server is allowed; the renewal then happens without a swap for new handshakes.
  if (server) {
    if (auto e = server->SetCertificate()) {
      err(base::Sprintf("kelvctl: the renewed certificate could not be served (active after the next restart): %v\n", e));
      return;
    }
  }
  out(base::Sprintf("[kelvra] certificate renewed until %s (active for new connections)\n",
                    renewed->NotAfter.UTC().RFC3339()));
}

base::Error RunDaemon(const std::string& listen_flag) {
  if (auto e = sys::RequireRoot()) return e;
  // A client that goes away mid-write must not end the daemon; the loops
  // and every thread share this disposition, children get the default.
  http::IgnoreSIGPIPE();
  http::BoundHeapArenas();
  auto node = state::LoadNode();
  if (!node) return node.error();
  std::string listen = !listen_flag.empty() ? listen_flag : base::Sprintf(":%d", node->Agent.AgentPort());

  // Every thread from here on inherits the blocked signals; the shutdown
  // watcher takes them with sigtimedwait. Children get a clean mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Must come before the runner, server and loops create threads. A thread with SIGTERM unblocked
  // could receive it and end the process without a drain.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  task::StoreOptions sopts;
  sopts.PruneIdempotency = true;
  auto store = task::NewStore(paths::Tasks(), sopts);
  if (!store) return store.error();
  // A failed prune is not fatal; startup simply goes on.
  if (auto pruned = (*store)->Prune(); pruned && *pruned > 0) out(base::Sprintf("[kelvra] pruned %d old tasks\n", *pruned));

  auto runner = std::make_unique<task::Runner>(**store);
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  runner->Start(root);

  // The handler gets plain pointers, so the store and runner must outlive the server that uses it.
  api::Handler handler;
  handler.Store = store->get();
  handler.Runner = runner.get();
  // Loads the node again on each call, so changed roles show without a restart; a failed load
  // gives no roles.
  handler.NodeRoles = [] {
    auto n = state::LoadNode();
    return n ? n->Roles : std::vector<std::string>{};
  };
  // File transfers, migration uploads, terminal sessions and log follows. A
  // taken-over connection leaves the TLS reaper's deadlines.
  handler.MountStreams = stream::Mount(&handler, {.Transfer = serveHooks().Transfer,
                                                  .Migration = serveHooks().Migration,
                                                  .Shell = stream::NewShellService(),
                                                  .Logs = serveHooks().Logs,
                                                  .TakeOver = [](const http::Request& r, http::Stream&) { tls::DetachOf(r); },
                                                  .Ctx = root});

  const std::string dir = paths::AgentDir();
  ServerConfig cfg{.Listen = listen,
                   .CertFile = dir + "/node.crt",
                   .KeyFile = dir + "/node.key",
                   .CAFile = dir + "/ca.crt",
                   .RevokedFile = dir + "/revoked",
                   .PanelIPs = node->Agent.PanelIPs};
  // The telemetry subsystem supplies the metrics handler; without it
  // /metrics is not served.
  http::Handler metrics;
  if (serveHooks().Metrics) metrics = serveHooks().Metrics(store->get(), std::string(opreg::Version()));
  auto server = Server::New(handler, std::move(metrics), cfg);
  // No loop or watcher exists yet, so cancelling the root context is enough before returning.
  if (!server) {
    cancel();
    return server.error();
  }
  Server* srv = server->get();

  std::vector<std::thread> loops;
  if (std::string ca_address = node->Agent.CAAddress(); !ca_address.empty())
    loops.push_back(StartLoop(root, {Duration(0), Duration(24 * Duration::Hour)},
                              [dir, ca_address, srv] { RenewalPass(dir, ca_address, srv); }));
  // The loops capture this by reference, which holds because they are joined before the function
  // returns.
  const ServeHooks& hooks = serveHooks();
  if (HasStatsSteps(hooks))
    loops.push_back(StartLoop(root, kStatsTimes, [&hooks] { StatsPass(hooks, opreg::FdWriter(2)); }));
  if (hooks.Faults)
    loops.push_back(
        StartLoop(root, kFaultTimes, [&hooks] { FaultPass(hooks, opreg::FdWriter(1), opreg::FdWriter(2)); }));

  std::atomic<bool> serving_done{false};
  std::thread watcher([&] {
    // Wakes the watcher every 200 ms, so it also notices when Serve ends without a signal.
    timespec tick{0, 200 * 1000 * 1000};
    bool drained = false;
    while (!serving_done.load()) {
      // A timeout returns -1. Once drained, further signals are taken here and dropped, so a
      // second SIGTERM neither restarts the drain nor cuts it short.
      if (sigtimedwait(&stop_signals, nullptr, &tick) < 0 || drained) continue;
      drained = true;
      srv->RefuseNewWork();
      out("[kelvra] draining before shutdown\n");
      auto [ctx, done] = base::WithDeadline(base::Context::Background(),
                                            base::Context::Clock::now() + std::chrono::seconds(45));
      (void)srv->Shutdown(ctx);
      done();
      // Cancelled only after Shutdown returns, so running tasks keep their context during the
      // drain.
      cancel();
    }
  });

  base::Error served = srv->Serve();
  serving_done = true;
  // The watcher uses the server pointer and may still be inside Shutdown, so it must finish before
  // the server is destroyed.
  watcher.join();
  // Needed when Serve fails on its own: nobody has cancelled then, and the joins below would never
  // return.
  cancel();
  for (auto& t : loops) t.join();
  // Users go before what they use: the server, then the runner, then the store.
  server->reset();
  runner.reset();
  store->reset();
  return served;
}

}  // namespace kelvra::agent
