/*
 * Turns a CliError into what the client hands out: an exit status looked up by its code, a value
 * tree, or a pretty JSON document.
 */
#include "krelo-cli/wire.h"

#include <array>

#include "protocol/codec.h"
#include "protocol/json/writer.h"

namespace krelo::cli {

namespace {

// Indexed by CliErrorCode, in declaration order.
constexpr std::array<std::uint32_t, 18> kExitStatus{10, 11, 12, 13, 14, 15, 16, 17, 20, 21,
                                                    30, 40, 50, 50, 60, 61, 2,  70};
// Catches a code added without a status, but not a reordering, so keep both in step. Two codes may
// share a status, as indexes 12 and 13 do with 50.
static_assert(kExitStatus.size() == protocol::Enum<CliErrorCode>::wire.size());

}  // namespace

std::uint32_t exit_status(CliErrorCode code) { return kExitStatus[static_cast<std::size_t>(code)]; }

json::Value cli_error_value(const CliError& error) { return protocol::to_value(error); }

std::string cli_error_response_pretty(const CliError& error) {
    std::string out;
    json::TextWriter w(out, json::Style::Pretty);
    w.begin_object();
    w.key("error");
    protocol::Codec<CliError>::write(w, error);
    w.end_object();
    return out;
}

}  // namespace krelo::cli
