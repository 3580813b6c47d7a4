/*
 * Lists the three keys of a queued setup action and passes the record to the codec macro; id and
 * action_type are required, source is not.
 */
#include "protocol/setup_run_action_api_response.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::protocol::SetupRunActionApiResponse> {
    using T = krelo::protocol::SetupRunActionApiResponse;
    static constexpr std::string_view name = "SetupRunActionApiResponse";
    // A missing source still appears in the output, as null.
    static constexpr auto fields = std::tuple{field("id", &T::id, Write::Always, Read::Required),
                                              field("action_type", &T::action_type, Write::Always, Read::Required),
                                              field("source", &T::source, Write::NullWhenAbsent, Read::Optional)};
};

KRELO_RECORD_CODEC(krelo::protocol::SetupRunActionApiResponse);
