/*
 * Builds a source's health record from one agent status snapshot, and separately carries an
 * earlier verification outcome into such a record. The second step edits the fresh record in place
 * by comparing it with the previous one, so it has to run while the previous record still exists.
 */
#include "krelo-service/health/agent_status_health.h"

#include <algorithm>

#include "krelo-service/health/source_descriptors.h"

namespace krelo::service {

namespace p = protocol;

namespace {

struct ProblemText {
    std::string_view title;  // "{}" is the source's display name
    std::string_view detail;
};

// Codes without a case of their own share the generic failure text, so a newly added code gets
// that wording until it has a case here.
ProblemText problem_text(p::StableProblemCode code) {
    switch (code) {
    case p::StableProblemCode::SecretMissing:
        return {"{} needs account confirmation",
                "Krelo could not confirm a signed-in local account from safe CLI metadata."};
    case p::StableProblemCode::SourceNotInstalled:
        return {"{} is not installed", "The local CLI or safe metadata was not found on this machine."};
    case p::StableProblemCode::UnsupportedPlatform:
        return {"{} status is unsupported", "This source does not expose richer local account or limit status yet."};
    default:
        return {"{} status collection failed",
                "Local status collection failed without exposing raw command output."};
    }
}

// Replaces only the first "{}": "{} is not installed" with "Codex" gives "Codex is not installed".
// A template without one comes back unchanged.
std::string fill(std::string_view templ, std::string_view name) {
    std::string out(templ);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, name);
    return out;
}

bool has_problem(const p::SourceHealth& h, std::initializer_list<p::StableProblemCode> codes) {
    return std::any_of(h.problems.begin(), h.problems.end(), [&](const p::HealthProblem& problem) {
        return std::find(codes.begin(), codes.end(), problem.code) != codes.end();
    });
}

}  // namespace

p::SourceHealth source_health_from_agent_status(const SourceHealthContext& context, p::AgentStatusSnapshot snapshot,
                                                std::vector<p::DetectedUse> cached_uses) {
    p::SourceHealth h;
    h.source = snapshot.source;
    const auto mapping = p::map_agent_status(snapshot.status);
    h.state = mapping.state;
    h.grade = mapping.grade;
    if (mapping.problem) {
        const auto text = problem_text(*mapping.problem);
        h.problems.push_back({*mapping.problem, fill(text.title, source_display_name(snapshot.source)),
                              std::string(text.detail), mapping.retryable});
    }
    apply_source_health_context(h, context);
    // Runs after the context is applied, so the snapshot's account replaces an id set there. The
    // email stands in only when the account has no id.
    if (snapshot.account)
        h.account_binding.observed_account_id =
            snapshot.account->account_id ? snapshot.account->account_id : snapshot.account->email;
    h.config.discovered = snapshot.status != p::AgentStatusState::NotInstalled;
    h.plan_observations = snapshot.plan_observations;
    h.last_seen_at = snapshot.captured_at;
    // The snapshot is moved only after the reads above; the detected uses then take it from the
    // record.
    h.agent_status = std::move(snapshot);
    h.detected_uses = detected_uses_for_health(std::move(cached_uses), h.agent_status);
    return h;
}

void preserve_blocking_verification_state(p::SourceHealth& fresh, const p::SourceHealth& previous) {
    using Code = p::StableProblemCode;
    // Worked out before the next line fills the fresh list, because the branches below still need
    // to know where the drift came from.
    const bool drift_carried = fresh.config.drift.empty() && !previous.config.drift.empty();
    if (drift_carried) fresh.config.drift = previous.config.drift;
    // With carried drift, a config problem survives even if the source was never verified.
    // Otherwise only TelemetryNotVerified with a last verified time does, so an earlier
    // ConfigDrift alone lapses once the fresh record lists drift of its own.
    bool survives = false;
    if (drift_carried && previous.last_verified_at)
        survives = has_problem(previous, {Code::ConfigMissing, Code::ConfigDrift, Code::TelemetryNotVerified});
    else if (drift_carried)
        survives = has_problem(previous, {Code::ConfigMissing, Code::ConfigDrift});
    else
        survives = previous.last_verified_at && has_problem(previous, {Code::TelemetryNotVerified});
    // The carried drift list stays in the fresh record even when the verdict does not.
    if (!survives) return;
    // The verdict is taken whole: the fresh problems are replaced, not merged.
    fresh.grade = previous.grade;
    fresh.state = previous.state;
    fresh.problems = previous.problems;
    fresh.recommended_actions = previous.recommended_actions;
    fresh.last_verified_at = previous.last_verified_at;
}

}  // namespace krelo::service
