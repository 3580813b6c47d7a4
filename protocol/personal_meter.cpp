/*
 * Turns one source's health, as agent status, plan observations, detected uses and collector
 * record, into a flat summary, and gathers the summaries into a snapshot for the machine.
 * build_personal_meter_source takes pointers to the parts that are present, fills provider,
 * account, model and plan from the first part holding a value, and leaves delta, freshness,
 * collector and warnings to helpers. The helpers share no state and read the input alone, so their
 * order is free. The field tables then set key order and omission rules, and must stand before the
 * codec lines that use them.
 */
#include "protocol/personal_meter.h"

#include "protocol/record_codec.h"

#include <map>

namespace krelo::protocol {

namespace {

using Text = std::optional<std::string>;

// The first present of the candidates, in order.
Text first_of(std::initializer_list<const Text*> candidates) {
    // A candidate can be missing in two ways: a null pointer means the part it would come from is
    // absent, an empty optional means the part is there without this value. Both are passed over.
    // A present but empty string still counts as a value and ends the search.
    for (const Text* c : candidates)
        if (c && *c) return *c;
    return std::nullopt;
}

// Picks the first observation marked current, else the first in the list, so a later current one
// beats an earlier unmarked one. Null for an empty list. The result points into the caller's
// vector and must not outlive it.
const AgentStatusPlanObservation* current_observation(const std::vector<AgentStatusPlanObservation>& list) {
    for (const auto& o : list)
        if (o.is_current == true) return &o;
    return list.empty() ? nullptr : &list.front();
}

// Copies the collector's record and derives a single status from it and the reconciliation
// setting. Without a record the counts stay zero and state stays absent.
PersonalMeterLocalCollector collector_of(const PersonalMeterSourceInput& in) {
    PersonalMeterLocalCollector c;
    c.local_usage_reconciliation_enabled = in.local_usage_reconciliation_enabled;
    // True just for an explicit false: an absent optional does not compare equal to false, so "not
    // said" is kept apart from "switched off".
    const bool disabled = in.local_usage_reconciliation_enabled == false;
    if (in.collector) {
        const auto& h = *in.collector;
        c.state = h.state;
        c.last_scan_started_at = h.last_scan_started_at;
        c.last_scan_finished_at = h.last_scan_finished_at;
        c.last_success_at = h.last_success_at;
        c.last_uploaded_count = h.last_uploaded_count;
        c.last_scanned_session_count = h.last_scanned_session_count;
        c.last_scanned_file_count = h.last_scanned_file_count;
        c.last_scan_cap_hit = h.last_scan_cap_hit;
        c.collector_version = h.collector_version;
        c.parser_version = h.parser_version;
        // The setting is tested before the state, so a failing collector whose reconciliation is
        // switched off reads Disabled. Any state other than Failing gives Ok, and the exact state
        // is still carried in c.state.
        c.status = disabled                                 ? PersonalMeterLocalCollectorStatus::Disabled
                   : h.state == LocalCollectorState::Failing ? PersonalMeterLocalCollectorStatus::Failing
                                                             : PersonalMeterLocalCollectorStatus::Ok;
    } else {
        // The second test asks whether the setting is present, not whether it is true; false was
        // already taken by the first. So with no record, false gives Disabled, true gives Unknown,
        // and absent gives Unavailable.
        c.status = disabled                                    ? PersonalMeterLocalCollectorStatus::Disabled
                   : in.local_usage_reconciliation_enabled ? PersonalMeterLocalCollectorStatus::Unknown
                                                           : PersonalMeterLocalCollectorStatus::Unavailable;
    }
    return c;
}

// States what local evidence of use exists and why no firm figure can be given. The order of the
// tests matters: an explicit false wins over detected uses, and detected uses win over an absent
// setting. With two uses and no setting, the status is Unknown with the watermark basis, not
// Unavailable.
PersonalMeterLocalDelta delta_of(const PersonalMeterSourceInput& in) {
    PersonalMeterLocalDelta d;
    // Counted before the status is chosen, so the count, like the samples below, is reported even
    // when reconciliation is disabled.
    d.detected_use_count = in.detected_uses.size();
    if (in.local_usage_reconciliation_enabled == false) {
        d.status = PersonalMeterLocalValueStatus::Unavailable;
        d.basis = "local_usage_reconciliation_disabled";
    } else if (!in.detected_uses.empty()) {
        d.status = PersonalMeterLocalValueStatus::Unknown;
        d.basis = "backend_inclusion_watermark_unavailable";
    } else if (!in.local_usage_reconciliation_enabled) {
        // Reached when there are no uses and the setting is absent, since false was handled in the
        // first branch.
        d.status = PersonalMeterLocalValueStatus::Unavailable;
        d.basis = "local_usage_reconciliation_policy_unknown";
    } else {
        d.status = PersonalMeterLocalValueStatus::Unknown;
        d.basis = "no_local_usage_evidence_yet";
    }
    // Byte order of `at`; the counts are untrusted, so the sums saturate.
    std::map<std::string, std::uint64_t> per_hour;
    // Samples from different uses with the same `at` text are merged: 100 from one use and 50 from
    // another give one entry of 150. The match is on the exact text, so two spellings of one
    // moment stay separate.
    for (const auto& use : in.detected_uses)
        for (const auto& sample : use.token_volume_recent) {
            // A new key starts at zero, which makes the first sample the whole total.
            auto& total = per_hour[sample.at];
            total = add_tokens_saturating(total, sample.tokens);
        }
    // Walking the map gives the entries in ascending `at`, whatever order the uses came in.
    for (auto& [at, tokens] : per_hour) d.recent_token_volume.push_back({at, tokens});
    return d;
}

// Reduces the agent status to one freshness value, worst news first: a window in error, then a
// stale window, then the agent's own state. Fresh therefore needs an available agent with no
// window in error or stale.
PersonalMeterLocalFreshnessStatus freshness_status(const PersonalMeterSourceInput& in) {
    using S = PersonalMeterLocalFreshnessStatus;
    // With no agent status there is nothing to date. A collector that has succeeded at least once
    // shows the source is there, so the answer is Unknown; otherwise it is Unavailable.
    if (!in.agent_status)
        return in.collector && in.collector->last_success_at ? S::Unknown : S::Unavailable;
    const auto& windows = in.agent_status->quota_windows;
    auto any = [&](AgentQuotaWindowFreshness f) {
        for (const auto& w : windows)
            if (w.freshness == f) return true;
        return false;
    };
    // Two full passes rather than one, so that an error in the last window still beats a stale
    // first window.
    if (any(AgentQuotaWindowFreshness::Error)) return S::Error;
    if (any(AgentQuotaWindowFreshness::Stale)) return S::Stale;
    // There is no default case, which lets a compiler warn when a new state is added without a
    // choice here. The states that break fall through to Unknown.
    switch (in.agent_status->status) {
        case AgentStatusState::Available: return S::Fresh;
        case AgentStatusState::Error: return S::Error;
        case AgentStatusState::NotInstalled:
        case AgentStatusState::Unsupported: return S::Unsupported;
        case AgentStatusState::Degraded:
        case AgentStatusState::AuthRequired:
        case AgentStatusState::Unknown: break;
    }
    return S::Unknown;
}

// Joins the derived status with the times behind it. The capture and expiry times come from the
// agent status and stay absent without it; the collector's last success is carried separately, so
// a reader can tell the two sources of evidence apart.
PersonalMeterLocalFreshness freshness_of(const PersonalMeterSourceInput& in) {
    PersonalMeterLocalFreshness f;
    f.status = freshness_status(in);
    if (in.agent_status) {
        f.captured_at = in.agent_status->captured_at;
        f.expires_at = in.agent_status->expires_at;
    }
    f.last_seen_at = in.last_seen_at;
    f.last_verified_at = in.last_verified_at;
    if (in.collector) f.collector_last_success_at = in.collector->last_success_at;
    return f;
}

// Gathers problem titles first and then the agent's warning and error diagnostics, under one
// shared limit. Equal texts are not merged.
std::vector<std::string> warnings_of(const PersonalMeterSourceInput& in) {
    std::vector<std::string> out;
    auto add = [&](const std::string& text) {
        // Once the list is full, further texts are dropped silently. With a limit of 8, six titles
        // and four matching diagnostics give six titles and the first two diagnostics.
        if (out.size() < kPersonalMeterMaxWarnings) out.push_back(text);
    };
    for (const auto& title : in.problem_titles) add(title);
    if (in.agent_status)
        for (const auto& d : in.agent_status->diagnostics)
            if (d.severity == AgentDiagnosticSeverity::Warning || d.severity == AgentDiagnosticSeverity::Error)
                add(d.message);
    return out;
}

}  // namespace

// Builds the summary of one source. Where several parts of the input can supply a value, what the
// agent status reports comes before the plan observation, and that before the first detected use.
PersonalMeterLocalSourceSnapshot build_personal_meter_source(const PersonalMeterSourceInput& in) {
    // These five pointers refer into `in` and are null when the part is absent. The account and
    // the model hang off the status, so both are null without one. Whatever goes into the result
    // is copied.
    const AgentStatusSnapshot* status = in.agent_status ? &*in.agent_status : nullptr;
    const AgentAccountStatus* account = status && status->account ? &*status->account : nullptr;
    const AgentModelStatus* model = status && status->model ? &*status->model : nullptr;
    const AgentStatusPlanObservation* plan = current_observation(in.plan_observations);
    const DetectedUse* use = in.detected_uses.empty() ? nullptr : &in.detected_uses.front();

    PersonalMeterLocalSourceSnapshot s;
    s.source = in.source;
    s.app = std::string(wire_name(in.source));
    s.included_in_totals = false;

    // first_of takes addresses of Text, so the converted value needs a named local that lives
    // until the call is over.
    const Text use_gateway = use ? Text(use->gateway_provider) : std::nullopt;
    // Providers named by the account, the model and the plan come before the billing and gateway
    // providers, which are used when none of those three is present.
    s.provider = first_of({account ? &account->provider : nullptr, model ? &model->provider : nullptr,
                           plan ? &plan->provider : nullptr, plan ? &plan->billing_provider : nullptr,
                           plan ? &plan->gateway_provider : nullptr, &use_gateway});

    // An account is reported when the agent status has one. Labels or hashes from a plan or a
    // detected use can fill its gaps but do not create an account by themselves.
    if (account) {
        PersonalMeterLocalAccount a;
        a.login_state = account->login_state;
        // Label and hash are searched separately, so they may come from different parts: the label
        // from the account's email, say, and the hash from the plan observation.
        a.label = first_of({&account->email, plan ? &plan->account_label : nullptr,
                            use ? &use->account_label : nullptr});
        a.account_identifier_hash =
            first_of({&account->account_identifier_hash, plan ? &plan->account_identifier_hash : nullptr,
                      use ? &use->account_identifier_hash : nullptr});
        a.confidence = account->confidence;
        s.account = std::move(a);
    }

    // The first quota window that names a model is the last resort, used when the status gives
    // neither an active nor a default model.
    Text window_model;
    if (status)
        for (const auto& w : status->quota_windows)
            if (w.model) {
                window_model = w.model;
                break;
            }
    s.model = first_of({model ? &model->active_model : nullptr, model ? &model->default_model : nullptr,
                        &window_model});

    // The same order of parts as for the provider, and within the account and the plan observation
    // the subscription product is preferred to the plan type.
    s.plan = first_of({account ? &account->subscription_product : nullptr, account ? &account->plan_type : nullptr,
                       plan ? &plan->subscription_product : nullptr, plan ? &plan->plan_type : nullptr,
                       use ? &use->subscription_product : nullptr});

    if (status) s.quota_windows = status->quota_windows;
    s.pending_local_delta = delta_of(in);
    s.freshness = freshness_of(in);
    s.collector = collector_of(in);
    // The account's confidence is taken whenever there is an account, even if it is Unknown; the
    // plan's is not used to improve on it.
    s.confidence = account ? account->confidence : plan ? plan->confidence : AgentStatusConfidence::Unknown;
    s.warnings = warnings_of(in);
    // Just the first title is kept, so the caller's order decides which action is recommended.
    if (!in.recommended_action_titles.empty()) s.recommendation = in.recommended_action_titles.front();
    return s;
}

PersonalMeterLocalSnapshot build_personal_meter_snapshot(std::string generated_at, std::string machine_id,
                                                         std::span<const PersonalMeterSourceInput> sources,
                                                         std::optional<SourceKind> only) {
    PersonalMeterLocalSnapshot snapshot;
    snapshot.generated_at = std::move(generated_at);
    snapshot.machine_id = std::move(machine_id);
    // Inputs are not merged by source: two entries of the same kind give two summaries. When
    // `only` matches nothing, the snapshot is still returned, with an empty source list.
    for (const auto& in : sources)
        if (!only || in.source == *only) snapshot.sources.push_back(build_personal_meter_source(in));
    return snapshot;
}

}  // namespace krelo::protocol

template <>
struct krelo::protocol::Record<krelo::protocol::PersonalMeterLocalAccount> {
    using R = PersonalMeterLocalAccount;
    static constexpr std::string_view name = "PersonalMeterLocalAccount";
    // The order of this tuple is the order of the written keys. With no label and no hash, the
    // object holds just login_state and confidence.
    static constexpr auto fields = std::tuple{
        field("login_state", &R::login_state, Write::Always, Read::Required),
        field("label", &R::label, Write::OmitWhenAbsent, Read::Optional),
        field("account_identifier_hash", &R::account_identifier_hash, Write::OmitWhenAbsent, Read::Optional),
        field("confidence", &R::confidence, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::PersonalMeterLocalCollector> {
    using R = PersonalMeterLocalCollector;
    static constexpr std::string_view name = "PersonalMeterLocalCollector";
    // The counts and the cap flag are written even when zero or false, so a reader must look at
    // `state` to tell an idle scan from a missing record.
    static constexpr auto fields = std::tuple{
        field("status", &R::status, Write::Always, Read::Required),
        field("state", &R::state, Write::OmitWhenAbsent, Read::Optional),
        field("local_usage_reconciliation_enabled", &R::local_usage_reconciliation_enabled, Write::OmitWhenAbsent,
              Read::Optional),
        field("last_scan_started_at", &R::last_scan_started_at, Write::OmitWhenAbsent, Read::Optional),
        field("last_scan_finished_at", &R::last_scan_finished_at, Write::OmitWhenAbsent, Read::Optional),
        field("last_success_at", &R::last_success_at, Write::OmitWhenAbsent, Read::Optional),
        field("last_uploaded_count", &R::last_uploaded_count, Write::Always, Read::Required),
        field("last_scanned_session_count", &R::last_scanned_session_count, Write::Always, Read::Required),
        field("last_scanned_file_count", &R::last_scanned_file_count, Write::Always, Read::Required),
        field("last_scan_cap_hit", &R::last_scan_cap_hit, Write::Always, Read::Required),
        field("collector_version", &R::collector_version, Write::OmitWhenAbsent, Read::Optional),
        field("parser_version", &R::parser_version, Write::OmitWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::PersonalMeterLocalDelta> {
    using R = PersonalMeterLocalDelta;
    static constexpr std::string_view name = "PersonalMeterLocalDelta";
    // OmitWhenEmpty goes with Defaulted for recent_token_volume: the key is left out for an empty
    // list, and a reader that does not find it leaves the member as it was instead of failing.
    static constexpr auto fields = std::tuple{
        field("status", &R::status, Write::Always, Read::Required),
        field("included_in_totals", &R::included_in_totals, Write::Always, Read::Required),
        field("basis", &R::basis, Write::Always, Read::Required),
        field("since", &R::since, Write::OmitWhenAbsent, Read::Optional),
        field("until", &R::until, Write::OmitWhenAbsent, Read::Optional),
        field("total_tokens", &R::total_tokens, Write::OmitWhenAbsent, Read::Optional),
        field("request_count", &R::request_count, Write::OmitWhenAbsent, Read::Optional),
        field("estimated_cost_usd_micros", &R::estimated_cost_usd_micros, Write::OmitWhenAbsent, Read::Optional),
        field("detected_use_count", &R::detected_use_count, Write::Always, Read::Required),
        field("recent_token_volume", &R::recent_token_volume, Write::OmitWhenEmpty, Read::Defaulted)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::PersonalMeterLocalFreshness> {
    using R = PersonalMeterLocalFreshness;
    static constexpr std::string_view name = "PersonalMeterLocalFreshness";
    // The times are optional in both directions; status is the one key that must be there.
    static constexpr auto fields = std::tuple{
        field("status", &R::status, Write::Always, Read::Required),
        field("captured_at", &R::captured_at, Write::OmitWhenAbsent, Read::Optional),
        field("expires_at", &R::expires_at, Write::OmitWhenAbsent, Read::Optional),
        field("last_seen_at", &R::last_seen_at, Write::OmitWhenAbsent, Read::Optional),
        field("last_verified_at", &R::last_verified_at, Write::OmitWhenAbsent, Read::Optional),
        field("collector_last_success_at", &R::collector_last_success_at, Write::OmitWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::PersonalMeterLocalSourceSnapshot> {
    using R = PersonalMeterLocalSourceSnapshot;
    static constexpr std::string_view name = "PersonalMeterLocalSourceSnapshot";
    // quota_windows is written even when empty, while empty warnings are left out. A missing key
    // is accepted for both on reading.
    static constexpr auto fields = std::tuple{
        field("source", &R::source, Write::Always, Read::Required),
        field("app", &R::app, Write::Always, Read::Required),
        field("included_in_totals", &R::included_in_totals, Write::Always, Read::Required),
        field("provider", &R::provider, Write::OmitWhenAbsent, Read::Optional),
        field("account", &R::account, Write::OmitWhenAbsent, Read::Optional),
        field("model", &R::model, Write::OmitWhenAbsent, Read::Optional),
        field("plan", &R::plan, Write::OmitWhenAbsent, Read::Optional),
        field("quota_windows", &R::quota_windows, Write::Always, Read::Defaulted),
        field("pending_local_delta", &R::pending_local_delta, Write::Always, Read::Required),
        field("freshness", &R::freshness, Write::Always, Read::Required),
        field("collector", &R::collector, Write::Always, Read::Required),
        field("confidence", &R::confidence, Write::Always, Read::Required),
        field("warnings", &R::warnings, Write::OmitWhenEmpty, Read::Defaulted),
        field("recommendation", &R::recommendation, Write::OmitWhenAbsent, Read::Optional)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::PersonalMeterLocalSnapshot> {
    using R = PersonalMeterLocalSnapshot;
    static constexpr std::string_view name = "PersonalMeterLocalSnapshot";
    // schema_version is required on reading, but this table checks just its presence and not its
    // text.
    static constexpr auto fields = std::tuple{
        field("schema_version", &R::schema_version, Write::Always, Read::Required),
        field("generated_at", &R::generated_at, Write::Always, Read::Required),
        field("machine_id", &R::machine_id, Write::Always, Read::Required),
        field("sources", &R::sources, Write::Always, Read::Defaulted)};
};

// These lines instantiate the record reader and writer, so they must follow the Record
// specialisations above: a specialisation may not come after the first use that would instantiate
// it.
KRELO_RECORD_CODEC(krelo::protocol::PersonalMeterLocalAccount);
KRELO_RECORD_CODEC(krelo::protocol::PersonalMeterLocalCollector);
KRELO_RECORD_CODEC(krelo::protocol::PersonalMeterLocalDelta);
KRELO_RECORD_CODEC(krelo::protocol::PersonalMeterLocalFreshness);
KRELO_RECORD_CODEC(krelo::protocol::PersonalMeterLocalSourceSnapshot);
KRELO_RECORD_CODEC(krelo::protocol::PersonalMeterLocalSnapshot);
