// The backend's answers to the browser sign-in claim: its creation and its
// completion with the user, the organisation and, when the backend hands one
// out, the relay device and its secret. Read strictly, also from an array of
// the fields in order. Never printed: they carry the claim and run tokens.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.h"

namespace krelo::service {

// POST /api/v1/setup-claims
struct SetupClaimCreateResponse {
    std::string claim_code;
    std::string claim_token;  // a secret: kept for the completion, never answered
    std::string claim_url;
    std::string expires_at;
};

struct SetupClaimCompleteRelayDevice {
    std::string id;
    std::optional<std::string> machine_id;
    std::vector<std::string> sources;  // required; the reader allows it empty
};

struct SetupClaimCompleteUser {
    std::string id;
    std::string email;
    std::optional<std::string> display_name;
};

struct SetupClaimCompleteOrganization {
    std::string id;
    std::string name;
};

// POST /api/v1/setup-claims/{claim}/local-client/complete
struct SetupClaimCompleteResponse {
    std::string setup_run_id;
    std::string setup_run_token;  // a secret
    std::string setup_run_token_expires_at;
    std::optional<std::string> machine_id;
    std::optional<SetupClaimCompleteRelayDevice> relay_device;
    std::optional<std::string> relay_device_secret;  // a secret
    std::string connected_at;
    SetupClaimCompleteUser user;
    SetupClaimCompleteOrganization organization;
};

}  // namespace krelo::service

KRELO_RECORD(krelo::service::SetupClaimCreateResponse);
KRELO_RECORD(krelo::service::SetupClaimCompleteRelayDevice);
KRELO_RECORD(krelo::service::SetupClaimCompleteUser);
KRELO_RECORD(krelo::service::SetupClaimCompleteOrganization);
KRELO_RECORD(krelo::service::SetupClaimCompleteResponse);
