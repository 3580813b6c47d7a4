// Everything the collectors read from an agent's tools and files, fed with
// arbitrary bytes: the JSON readers and account rules, the app-server and
// web-backend answers, the login text, ID-token claims and Pi's settings.
// Nothing may crash, and no raw identifier may pass where only its hash goes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "krelo-service/collect/agent_command.h"
#include "krelo-service/collect/claude_status.h"
#include "krelo-service/collect/codex_credentials.h"
#include "krelo-service/collect/codex_status.h"
#include "krelo-service/collect/codex_usage.h"
#include "krelo-service/collect/pi_status.h"
#include "krelo-service/collect/plan_identity.h"

using namespace krelo::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_codex_account_text(text);
    if (auto claims = decode_id_token_claims(text)) (void)parse_codex_id_token_account(*claims);
    auto json = parse_agent_json(text);
    if (!json) return 0;
    (void)claude_account_from_json(*json);
    (void)codex_usage_from_app_server_result(*json);
    (void)codex_usage_from_legacy_body(*json);
    (void)parse_codex_id_token_account(*json);
    std::set<std::string> names;
    collect_model_names_from_json(*json, names);
    for (const auto& n : names)
        if (!looks_like_model_name(n)) std::abort();
    // Stripping leaves no secret-named member anywhere.
    auto stripped = strip_secret_json(*json);
    if (first_json_string(stripped, {"token", "access_token", "apiKey", "password"})) std::abort();
    PiSeenRoutes seen;
    std::vector<PiModelRoute> routes;
    collect_pi_enabled_model_routes(stripped, std::string("openai"), std::nullopt, seen, routes);
    for (const auto& r : routes) {
        auto hints = pi_identity_hints_for_route(*json, r);
        for (const auto* h : {&hints.account_identifier_hash, &hints.organization_identifier_hash,
                              &hints.credential_fingerprint_hash})
            if (*h && (*h)->size() != 64) std::abort();
    }
    return 0;
}
