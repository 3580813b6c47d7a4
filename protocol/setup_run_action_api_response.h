// One setup action the backend queued for this machine's setup run: the item
// of a next-action answer, the `next_action` of a setup-run detail and the
// answer of a queued action. Read strictly (a missing required key, a known
// key twice or a value of the wrong type fails; unknown keys are skipped; a
// null `source` is absent); texts are kept exactly as received.
#pragma once

#include <optional>
#include <string>

#include "protocol/codec.h"

namespace krelo::protocol {

struct SetupRunActionApiResponse {
    std::string id;           // names the action in its event and completion paths
    std::string action_type;  // "install_source", "verify_source", or any other text
    std::optional<std::string> source;
    friend bool operator==(const SetupRunActionApiResponse&, const SetupRunActionApiResponse&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::SetupRunActionApiResponse);
