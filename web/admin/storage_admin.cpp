/*
 * Shows how full the daemon's storage is, next to the state of the console's TLS certificate, and
 * passes on requests to change the retention profile or prune. The page's job reads the storage
 * status from the daemon and then works out the certificate status in the same run, so both reach
 * finish_page as one StorageLoad. From there storage_view and certificate_view turn them into text
 * and flags. The posting handlers do not load anything; they build a command and hand it to
 * admin_frame::act with the form's token.
 */
#include "web/admin/storage_admin.hpp"

#include <fmt/format.h>

#include "web/admin/admin_frame.hpp"
#include "web/pages/page_support.hpp"

namespace corvane::web::storage_admin {

namespace {
constexpr const admin_frame::Module& module = admin_frame::storage_admin;
}

// Steps are powers of 1024 and MiB is the largest unit: 1023 gives "1023 B", 1536 gives "1.5 KiB",
// 1048576 gives "1.0 MiB" and 5 GiB gives "5120.0 MiB". The casts to double keep the fraction that
// integer division would drop.
std::string byte_size_text(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// A day has 86,400,000 ms and the division rounds down, so 36 hours count as 1 day and anything
// shorter than a day as 0.
std::uint64_t whole_days(std::uint64_t ms) { return ms / 86'400'000; }

CertificatePanel certificate_panel(const TlsCertificateStatus& status, std::uint64_t now_ms) {
    CertificatePanel p;
    p.state = status.status;
    // The tone doubles as the style class, so a new tone also needs a matching style on the page.
    p.css_class = status.tone;
    p.identity = status.identity;
    p.source = status.source;
    p.fingerprint = status.fingerprint;
    p.message = status.detail;
    p.has_expiry = status.expires_at_ms.has_value();
    p.expiry = formatting::time_view_at(status.expires_at_ms, now_ms);
    // Every tone other than "healthy" asks for attention, including one that this code does not
    // know.
    p.attention = status.tone != "healthy";
    return p;
}

std::expected<records::StorageStatus, ControlResponseError> load_status(const std::filesystem::path& socket) {
    return admin_frame::request_read<records::StorageStatus>(socket, control::command::StorageStatus{},
                                                             unexpected_status);
}

namespace {

// Runs inside the blocking job. The storage status comes first, and if it fails its error is
// returned without looking at the certificate.
std::expected<StorageLoad, ControlResponseError> load(const std::filesystem::path& socket,
                                                      const std::optional<std::filesystem::path>& certificate,
                                                      bool secure_cookies) {
    auto status = load_status(socket);
    if (!status) return std::unexpected(std::move(status.error()));
    // The certificate check takes whole seconds while the rest of the page works in milliseconds;
    // 1,700,000,000,999 ms becomes 1,700,000,000 s.
    const auto now_s = static_cast<std::int64_t>(formatting::current_timestamp_ms() / 1000);
    return StorageLoad{std::move(*status), certificate_status(certificate, secure_cookies, now_s)};
}

// Count, cap and retention share one type, so the compiler will not notice if a caller swaps them.
// A count of 1200, a cap of 5000 and 2,592,000,000 ms read "1200 / 5000 · 30 days"; the escaped
// bytes are the middle dot in UTF-8.
std::string limit_text(std::uint64_t count, std::uint64_t cap, std::uint64_t retention_ms) {
    return fmt::format("{} / {} \xc2\xb7 {} days", count, cap, whole_days(retention_ms));
}

frame::View certificate_view(const CertificatePanel& c) {
    frame::View v = frame::View::type::object;
    v.set("state", c.state);
    v.set("css_class", c.css_class);
    v.set("identity", c.identity);
    v.set("source", c.source);
    v.set("fingerprint", c.fingerprint);
    v.set("message", c.message);
    // Tells the template whether the expiry beside it stands for a real time.
    v.set("has_expiry", page::flag(c.has_expiry));
    v.set("expiry", page::time_view(c.expiry));
    v.set("attention", page::flag(c.attention));
    return v;
}

// Flattens the nested status into one object: sizes through byte_size_text, limits through
// limit_text and states as flags.
frame::View storage_view(const records::StorageStatus& s) {
    frame::View v = frame::View::type::object;
    v.set("profile_label", std::string(records::text(s.policy.profile)));
    v.set("pressure_label", std::string(records::text(s.pressure)));
    v.set("utilization_percent", std::to_string(s.utilization_percent));
    v.set("allocated_text", byte_size_text(s.allocated_bytes));
    v.set("used_text", byte_size_text(s.used_bytes));
    v.set("reclaimable_text", byte_size_text(s.reclaimable_bytes));
    // The configured ceiling and the one in force are separate values in the record and can
    // differ, so both are shown along with the converging flag.
    v.set("ceiling_text", byte_size_text(s.configured_maximum_bytes));
    v.set("enforced_ceiling_text", byte_size_text(s.maximum_bytes));
    v.set("database_text", byte_size_text(s.database_file_bytes));
    v.set("wal_text", byte_size_text(s.wal_file_bytes));
    v.set("ceiling_converging", page::flag(s.ceiling_converging));
    // The record holds a single profile, so at most one of these three flags is set, which lets
    // the form preselect the current choice.
    v.set("compact_selected", page::flag(s.policy.profile == records::RetentionProfile::compact));
    v.set("default_selected", page::flag(s.policy.profile == records::RetentionProfile::default_));
    v.set("extended_selected", page::flag(s.policy.profile == records::RetentionProfile::extended));
    const auto& p = s.policy;
    // Each row pairs a count from the status with the cap and retention of the same kind from the
    // policy; keep the three in step when adding a row.
    v.set("observations", limit_text(s.counts.observations, p.max_observations, p.observation_retention_ms));
    v.set("scan_runs", limit_text(s.counts.scan_runs, p.max_scan_runs, p.scan_run_retention_ms));
    v.set("devices", limit_text(s.counts.devices, p.max_devices, p.device_retention_ms));
    v.set("events", limit_text(s.counts.events, p.max_events, p.event_retention_ms));
    // Only the retention time is shown for this kind, without a count or a cap.
    v.set("topology_evidence_days", std::to_string(whole_days(p.topology_evidence_retention_ms)));
    const auto& m = s.maintenance;
    v.set("has_last_completed", page::flag(m.last_finished_at_ms.has_value()));
    v.set("last_completed",
          page::time_view(formatting::time_view_at(m.last_finished_at_ms, formatting::current_timestamp_ms())));
    v.set("rows_removed", std::to_string(m.last_rows_removed));
    v.set("more_eligible", page::flag(m.more_eligible));
    // Presence is tested before the text is read, as an empty optional must not be dereferenced;
    // an error that is present but empty counts as none.
    v.set("has_last_error", page::flag(m.last_error && !m.last_error->empty()));
    v.set("last_error", m.last_error.value_or(""));
    return v;
}

using Loaded = admin_frame::ReadOutcome<StorageLoad>;

// A plain function: the closure lives outside the handler's coroutine.
boost::asio::awaitable<Loaded> start_load(RequestContext& context) {
    // Socket, certificate path and cookie setting are all copied, so the job can run without
    // touching the context.
    auto job = [socket = context.state.socket, certificate = context.state.tls_certificate,
                secure = context.state.secure_cookies] { return load(socket, certificate, secure); };
    return admin_frame::blocking(context, std::move(job));
}

http::Response finish_page(RequestContext& context, const std::string& token, Loaded outcome) {
    // On failure this returns before the outcome is dereferenced and before the flash message is
    // taken.
    if (auto failed = admin_frame::page_failure(module, outcome)) return std::move(*failed);
    const StorageLoad& loaded = **outcome;
    frame::View v = admin_frame::page_view(module, "Appliance storage", token, context.session.take_flash());
    v.set("storage", storage_view(loaded.status));
    // The expiry text is measured from the moment of rendering, while the certificate status
    // itself was worked out at load time.
    v.set("certificate", certificate_view(certificate_panel(loaded.certificate, formatting::current_timestamp_ms())));
    return page::render("storage_admin", v);
}

}  // namespace

boost::asio::awaitable<http::Response> page(RequestContext& context) {
    const auto token = context.session.issue_csrf();
    // A page without a token would have forms that cannot be posted, so it stops here before the
    // load starts.
    if (!token) co_return http::Response(500);
    auto pending = start_load(context);
    auto outcome = co_await std::move(pending);
    co_return finish_page(context, *token, std::move(outcome));
}

// The profile is passed on as posted; this handler does not compare it with the known profiles.
boost::asio::awaitable<http::Response> update_profile(RequestContext& context) {
    auto form = co_await page::read_form<StorageProfileForm>(context.request);
    if (!form) co_return std::move(form.error());
    control_client::Command command = control::command::StorageProfileUpdate{form->profile};
    auto pending = admin_frame::act(context, module, profile_failed, form->csrf_token, std::move(command));
    co_return co_await std::move(pending);
}

// Needs only the token, as the command carries no settings of its own.
boost::asio::awaitable<http::Response> prune(RequestContext& context) {
    auto form = co_await page::read_form<forms::CsrfForm>(context.request);
    if (!form) co_return std::move(form.error());
    control_client::Command command = control::command::StoragePrune{};
    auto pending = admin_frame::act(context, module, prune_failed, form->csrf_token, std::move(command));
    co_return co_await std::move(pending);
}

}  // namespace corvane::web::storage_admin
