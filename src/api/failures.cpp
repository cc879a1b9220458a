/*
 * Turns errors into HTTP answers. A constant list of code groups is split once, on first use, into
 * an ordered map that the lookup, the listing and the size query share and that nothing changes
 * afterwards. An error goes from WriteError through StatusFor, which picks the status and the
 * Failure to send, to WriteErrorStatus, which wraps it in the envelope, and ends in WriteJSON,
 * where the response is written. A caller that has its own status enters at WriteErrorStatus and
 * bypasses the table.
 */
#include "api/failures.hpp"

#include <map>
#include <unistd.h>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "opreg/missing.hpp"
#include "state/errors.hpp"

namespace kelvra::api {

namespace {

struct Group {
  int status;
  // Exactly one blank between two codes: a second one would put an empty code into the map. A
  // blank at the very end does no harm, as nothing is left to split after it.
  std::string_view codes;  // blank-separated
};

// Adjacent literals are joined with nothing between them, so each line that continues a list ends
// in a blank; without it the last code of that line and the first of the next would merge into one
// word. A code belongs in one group only, because the map keeps the first status it meets and
// ignores later ones.
constexpr Group kGroups[] = {
    {400, "malformed_request unknown_parameter"},
    {401, "certificate_revoked"},
    {403, "role_forbidden forbidden permanent_block not_permitted cli_only permission_denied"},
    {404, "not_found account_not_found domain_not_found alias_not_found protected_not_found protected_user_not_found "
          "task_not_found unknown_operation not_listed not_blocked not_banned nothing_pending ref_not_found "
          "release_not_found"},
    {409, "queue_action_failed account_exists domain_exists alias_exists protected_exists alias_taken "
          "alias_is_a_website account_has_domains force_required brand_in_use confirmation_required nothing_to_revert "
          "impact_blocked reserved_address locked php_in_use zone_exists record_exists zone_conflict conflict "
          "already_migrated not_migrated already_removed no_way_back limit_reached selfservice_disabled "
          "firewall_provider_unavailable firewall_provider_failed firewall_provider_unsafe "
          "firewall_handover_incomplete would_lock_out docroot_not_empty profile_bindings health_check_failed "
          "drift_detected feed_missing catalog_missing requirements_not_met setup_pending upgrade_refused no_database "
          "custom_certificate in_use role_in_use last_shared_ip mailbox_exists db_user_exists not_supported "
          "verification_failed no_discovery no_plan no_dry_run not_approved not_ready not_cut_over dry_run_failed "
          "already_exists directory_not_empty offset_mismatch interrupted cancelled idempotency_conflict path_in_use "
          "no_release no_previous_release already_current repository_busy branch_protected"},
    {410, "credentials_expired"},
    {413, "file_too_large deploy_too_large"},
    {422, "role_required role_internal acme_email_required test_fleet_required unsupported not_dismissible "
          "nothing_to_move confirm_required invalid_address invalid_ttl invalid_country range_not_temporary "
          "range_not_banned unknown_firewall_provider firewall_provider_cannot_carry_model invalid_parameter "
          "no_such_table invalid_destinations range_too_wide not_installed invalid_gateway invalid_value "
          "alias_is_domain parameter_required invalid_owner php_not_installed php_app_range litespeed_upgrade_failed "
          "store_upgrade_failed invalid_account addon_unavailable not_configured invalid_archive prune_on_target "
          "account_mismatch forbidden_directive not_a_primary not_a_secondary no_nameservers unsupported_record_type "
          "unresolvable_host dns_not_pointing_here certificate_name_mismatch certificate_expired "
          "certificate_not_yet_valid invalid_state mail_not_local no_php missing_tool addon_preflight_failed "
          "litespeed_edition_conflict waf_unsupported_provider waf_unsupported_edition crs_missing waf_engine_missing "
          "waf_connector_missing waf_connector_mismatch waf_connector_load out_of_order preflight_failed too_early "
          "webmail_disabled phpmyadmin_disabled webmail_not_served phpmyadmin_not_served webmail_external "
          "webmail_domain_off provider_unsupported no_secure_host mailbox_inactive account_suspended php_missing "
          "php_override_refused php_extension_refused php_extension_missing php_extension_built_in "
          "php_policy_forbidden php_policy_invalid invalid missing empty_source empty_account not_directadmin "
          "not_cpanel not_plesk platform_mismatch no_presync source_mismatch repair_unsupported cross_schema "
          "privileged_statement unchecked_statement no_credentials bad_credentials empty_plan nothing_to_do "
          "invalid_path reserved_path not_a_file not_a_directory is_symlink path_refused mode_refused "
          "archive_unreadable archive_unsupported trash_unavailable role_missing password_too_short not_movable "
          "invalid_role scope_mismatch precondition_failed invalid_remote remote_not_allowed not_a_repository "
          "no_remote deploy_not_configured working_tree_dirty not_fast_forward git_driver_refused no_upstream token_host_mismatch "
          "token_wrong_transport"},
    {429, "rate_limited node_busy"},
    {500, "backup_failed checksum_mismatch wp_cli_failed rollback_failed feed_signature invalid_feed "
          "catalog_signature invalid_catalog install_incomplete unsafe_path engine_contract app_tool_failed "
          "maintenance_not_applied sync_failed wipe_failed import_failed tool_missing restore_failed "
          "file_worker_failed file_operation_failed home_missing requires_root internal renewal_failed "
          "git_worker_failed deploy_failed keygen_failed remove_failed"},
    {501, "not_implemented"},
    {502, "log_unreadable prune_failed download_failed install_failed feed_unavailable feed_unsigned "
          "catalog_unavailable catalog_unsigned release_unavailable release_too_large invalid_release "
          "application_unreachable addon_command_failed addon_command_did_nothing source_unreachable empty_zone "
          "dump_failed transfer_failed mail_failed pass_failed tool_failed clone_failed fetch_failed checkout_failed "
          "log_failed branches_failed diff_failed init_failed branch_failed reset_failed"},
    {503, "unavailable lock_unreadable too_many_files cage_missing too_many_sessions queue_full shutting_down "
          "git_missing"},
    {504, "timeout git_timeout"},
    {505, "stream_unsupported"},
    {507, "insufficient_space no_space quota_exceeded disk_full"},
};

// Builds the map inside the initializer of a function-local static, which the language runs once
// even when several threads arrive together; later readers therefore need no lock. The map is
// deliberately not freed, so it stays readable while the process exits. The transparent comparator
// lets find take a string_view without making a string.
const std::map<std::string, int, std::less<>>& table() {
  static const auto* t = [] {
    auto* m = new std::map<std::string, int, std::less<>>;
    for (auto& g : kGroups) {
      std::string_view s = g.codes;
      // For "timeout git_timeout" the first pass finds the blank at 7, stores "timeout" and drops
      // 8 characters; the second finds no blank, stores "git_timeout" and leaves.
      while (!s.empty()) {
        size_t sp = s.find(' ');
        m->emplace(std::string(s.substr(0, sp)), g.status);
        // Without this exit the last code would never be consumed: npos + 1 wraps to 0, so
        // remove_prefix would drop nothing and the loop would not end.
        if (sp == std::string_view::npos) break;
        s.remove_prefix(sp + 1);
      }
    }
    return m;
  }();
  return *t;
}

}  // namespace

// Counts distinct codes, so a code listed twice would count once.
size_t statusTableSize() { return table().size(); }

// The sorted order comes from the map's own iteration; the result is a fresh copy the caller may
// change.
std::vector<std::string> FailureCodes() {
  std::vector<std::string> codes;
  codes.reserve(table().size());
  for (const auto& [code, status] : table()) codes.push_back(code);
  return codes;
}

// The match is exact and case-sensitive: "quota_exceeded" gives 507, while "Quota_Exceeded" or an
// empty code gives the fallback.
int StatusOfCode(std::string_view code) {
  auto it = table().find(code);
  return it == table().end() ? 500 : it->second;
}

// The first matching test wins. The branches after the first write their status as a number
// instead of asking the table, and each agrees with the table's entry for its code, such as 422
// for parameter_required; moving one of these codes to another group means changing it here too.
std::pair<int, opreg::Failure> StatusFor(const base::Error& err) {
  // Tested first because a Failure already carries its own code; it goes out with all its fields,
  // and only the status is looked up.
  if (auto* f = base::As<opreg::Failure>(err)) return {StatusOfCode(f->Code), *f};
  opreg::Failure out;
  if (auto* m = base::As<opreg::MissingError>(err)) {
    out.Code = "parameter_required";
    out.Message = m->Message();
    // Names the parameter that was missing; the branches below have no such name and leave Field
    // as constructed.
    out.Field = m->field().Name;
    return {422, out};
  }
  // A body the caller cut short, framed wrongly or sent too slowly.
  if (base::Is(err, http::ErrRequestBody)) {
    out.Code = "malformed_request";
    out.Message = err.Message();
    return {400, out};
  }
  if (base::Is(err, state::ErrNotFound)) {
    out.Code = "not_found";
    out.Message = err.Message();
    return {404, out};
  }
  // Whatever matched nothing above ends here, so the code says only "internal" and the detail is
  // in the message.
  out.Code = "internal";
  out.Message = err.Message();
  return {500, out};
}

// The content type is set before the status, since headers have to be in place when the status
// line goes out.
void WriteJSON(http::ResponseWriter& w, int status, base::Ref value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  auto text = base::TryMarshalJSON(value, {.indent = 2});
  if (!text) {
    // The status has already been handed to the writer, so a value that cannot be encoded no
    // longer changes the answer: the reason goes to standard error and no body is written. The
    // result of that write is ignored, as there is nowhere else to report it.
    std::string line = base::Sprintf("kelvctl: response encode: %v\n", text.error());
    (void)!::write(2, line.data(), line.size());
    return;
  }
  (void)w.Write(*text + "\n");
}

// Passes no task, so the envelope's Task stays empty and its omitempty tag keeps it out of the
// JSON.
void WriteError(http::ResponseWriter& w, const base::Error& err) {
  auto [status, f] = StatusFor(err);
  WriteErrorStatus(w, status, f);
}

// Only the status is taken from the caller; the code inside f is sent as it is, even if the table
// pairs it with another status.
void WriteErrorStatus(http::ResponseWriter& w, int status, const opreg::Failure& f, std::string task) {
  envelope e{f, std::move(task)};
  WriteJSONOf(w, status, e);
}

}  // namespace kelvra::api
