/*
 * Describes the keys of a configuration state and of the drift entries it holds, then passes both
 * records to the codec macro.
 */
#include "protocol/source_config.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::protocol::ConfigDrift> {
    using T = krelo::protocol::ConfigDrift;
    static constexpr std::string_view name = "ConfigDrift";
    // All three are required, so an entry always shows the expected value next to the observed
    // one.
    static constexpr auto fields = std::tuple{field("key", &T::key, Write::Always, Read::Required),
                                              field("expected", &T::expected, Write::Always, Read::Required),
                                              field("observed", &T::observed, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::SourceConfigState> {
    using T = krelo::protocol::SourceConfigState;
    static constexpr std::string_view name = "SourceConfigState";
    // path_hint and fingerprint are written as null when absent. drift is required even when there
    // is none, so an empty list has to be present as a list.
    static constexpr auto fields =
        std::tuple{field("discovered", &T::discovered, Write::Always, Read::Required),
                   field("path_hint", &T::path_hint, Write::NullWhenAbsent, Read::Optional),
                   field("fingerprint", &T::fingerprint, Write::NullWhenAbsent, Read::Optional),
                   field("drift", &T::drift, Write::Always, Read::Required)};
};

KRELO_RECORD_CODEC(krelo::protocol::ConfigDrift);
KRELO_RECORD_CODEC(krelo::protocol::SourceConfigState);
