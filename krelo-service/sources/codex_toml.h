// Codex's `~/.codex/config.toml`: the relay block that sends its logs, traces
// and metrics to the loopback relay, the patch that puts it in place, the
// read-back of the relay port the file routes to, the drift of its `otel`
// settings, and the TOML check every text written to the file must pass.
// This is the one translation unit that parses TOML.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-service/sources/config_edit.h"
#include "krelo-service/sources/fence.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/source_config.h"

namespace krelo::service {

// What a configuration patch did; all false when nothing needed doing.
struct ConfigPatchOutcome {
    bool changed = false;         // a file was written
    bool created = false;         // the configuration file did not exist before
    bool backup_created = false;  // the previous file was copied first
    friend bool operator==(const ConfigPatchOutcome&, const ConfigPatchOutcome&) = default;
};

// The five dotted `otel.` lines for the relay at `base` (trailing "/"
// removed), joined by "\n" without a final line end.
std::string render_codex_relay_toml_block_for_base(std::string_view base);
std::vector<std::string> codex_relay_toml_lines(std::string_view base);

// None when the text parses as TOML, else the parser's description.
std::optional<std::string> validate_toml(std::string_view text);

// validate_toml for a text proposed in place of `current`: when the user's
// own text does not parse either, its error is the one reported, so the line
// and column are those of the user's file, not of the text with a block put
// in front.
ConfigValidator toml_validator_for(std::string current);

// Where the fence writer must not take a marker line for a marker: inside a
// multi-line string of a document the parser accepts (in any other document
// every line counts, and the validator refuses the write).
std::vector<FenceRange> toml_marker_exclusions(std::string_view text);

// The port all three exporters of a Codex configuration route to, or none.
std::optional<std::uint16_t> codex_config_relay_port(std::string_view text);

// The text with its whole root `otel` item replaced in place by the relay
// block, every other byte unchanged. Refused (with a reason) when the text
// does not parse, has no `otel`, or the result would not parse or would
// differ outside `otel`.
std::expected<std::string, std::string> replace_codex_otel_item(std::string_view text, std::string_view base);

// Makes `~/.codex/config.toml` route to the relay at `base`: in place when
// the file parses and has an `otel` item, else through the managed fence.
std::expected<ConfigPatchOutcome, LocalApiError> patch_codex_config_with_relay_base(std::string_view base);
// The same, recording the write in `writes` with its backup not yet kept, for
// an operation that may still take the write back.
std::expected<ConfigPatchOutcome, LocalApiError> patch_codex_config_recorded(std::string_view base,
                                                                            std::vector<ConfigFileWrite>& writes);

// Removes the relay configuration from `~/.codex/config.toml`: the managed
// block, or, when there is none, an `otel` item that sends an exporter to the
// relay and holds nothing but what the in-place patch writes (whatever its
// values now are). True when something was removed; an `otel` item that
// sends to the relay but also holds other settings, or cannot be cut out
// cleanly, is an error saying so.
std::expected<bool, LocalApiError> remove_codex_relay_config();

// The `otel` drift entries of a configuration text that is valid UTF-8
// ("codex.config_toml" when it does not parse).
std::vector<protocol::ConfigDrift> codex_config_text_drift(std::string_view text, std::string_view base);

}  // namespace krelo::service
