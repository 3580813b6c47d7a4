// An agent's configuration as the daemon last found it; held by a source's
// health and by a verification result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/control_response.h"

namespace krelo::protocol {

struct ConfigDrift {
    std::string key;  // dotted setting name
    RedactedValue expected;
    RedactedValue observed;
    friend bool operator==(const ConfigDrift&, const ConfigDrift&) = default;
};

struct SourceConfigState {
    bool discovered = false;
    std::optional<std::string> path_hint;
    std::optional<std::string> fingerprint;  // "sha256:" and the file's digest
    std::vector<ConfigDrift> drift;
    friend bool operator==(const SourceConfigState&, const SourceConfigState&) = default;
};

}  // namespace krelo::protocol

template <>
struct krelo::protocol::Record<krelo::protocol::ConfigDrift> {
    using T = krelo::protocol::ConfigDrift;
    static constexpr std::string_view name = "ConfigDrift";
    static constexpr auto fields = std::tuple{field("key", &T::key, Write::Always, Read::Required),
                                              field("expected", &T::expected, Write::Always, Read::Required),
                                              field("observed", &T::observed, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::protocol::SourceConfigState> {
    using T = krelo::protocol::SourceConfigState;
    static constexpr std::string_view name = "SourceConfigState";
    static constexpr auto fields =
        std::tuple{field("discovered", &T::discovered, Write::Always, Read::Required),
                   field("path_hint", &T::path_hint, Write::NullWhenAbsent, Read::Optional),
                   field("fingerprint", &T::fingerprint, Write::NullWhenAbsent, Read::Optional),
                   field("drift", &T::drift, Write::Always, Read::Required)};
};
