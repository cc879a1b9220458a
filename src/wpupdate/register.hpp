#pragma once

namespace kelvra::wpupdate {

// Hands the WordPress restore points to account removal.
void registerAccountHooks();
// Fills the restore point slot of the WordPress sites (the hardening takes
// its restore points through it) and the core update slot of their cards.
void registerWPHooks();
// wp.snapshot.create, wp.snapshot.list, wp.snapshot.restore,
// wp.snapshot.remove.
void registerWPSnapshot();

// wp.safe-update, wp.runs.
void registerWPSafeUpdate();
// wp.clone, wp.clones, wp.clone.forget.
void registerWPClone();
// wp.push, wp.drift.
void registerWPPush();
// wp.policy.list, wp.policy.set, wp.policy.apply.
void registerWPPolicy();
// wp.bulk.
void registerWPBulk();

}  // namespace kelvra::wpupdate
