/*
 * Routes Codex's telemetry to the local relay through its TOML config, tells how a config differs
 * from that routing, and takes the routing out again. Text is parsed to decide what it means, but
 * edits are made on the text itself so that the user's layout and comments outside the edited item
 * stay. A file that already has an otel item is edited in place, while one without it gets a
 * marked block; removal looks for the block first and then for an in-place item. In-place edits
 * are parsed again and compared with the tree from before, and are refused if anything outside
 * otel differs. Patch and removal both start over when the file changes between reading and
 * writing.
 */
#include "krelo-service/sources/codex_toml.h"

#include <toml++/toml.h>

#include <algorithm>
#include <iterator>

#include "krelo-core/account_store.h"
#include "krelo-core/atomic_file.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_edit.h"
#include "krelo-service/sources/config_files.h"
#include "krelo-service/sources/config_state.h"
#include "krelo-service/sources/fence.h"
#include "krelo-service/health/relay_endpoint.h"
#include "krelo-service/sources/toml_span.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

// Ties an exporter's key under otel to the last part of its endpoint path.
struct Exporter {
    std::string_view key;
    std::string_view signal;
};
// The port reader, the drift check and the removal check go through this table.
// codex_relay_toml_lines spells the same pairs out by hand, so a change here must be made there as
// well.
constexpr Exporter kExporters[] = {{"exporter", "logs"}, {"trace_exporter", "traces"}, {"metrics_exporter", "metrics"}};

// Turns the parser's exception into a plain error text with the position, so callers can treat a
// malformed file as an ordinary result.
std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return std::unexpected(std::string(e.description()) + " (line " + std::to_string(at.line) + ", column " +
                               std::to_string(at.column) + ")");
    }
}

// A table, or an inline table given as a value.
const toml::table* table_at(const toml::table& parent, std::string_view key) {
    const toml::node* node = parent.get(key);
    return node != nullptr ? node->as_table() : nullptr;
}

// The pointer leads into the parsed tree and is good only as long as that tree lives. Null covers
// both an absent key and a value that is not a string.
const std::string* string_at(const toml::table& parent, std::string_view key) {
    const toml::node* node = parent.get(key);
    const auto* s = node != nullptr ? node->as_string() : nullptr;
    return s != nullptr ? &s->get() : nullptr;
}

// `otel` given as a section or by dotted keys; an inline table or any other
// value does not count.
const toml::table* otel_section(const toml::table& root) {
    const toml::table* otel = table_at(root, "otel");
    return otel != nullptr && !otel->is_inline() ? otel : nullptr;
}

// An exporter given as a plain string, such as "none", is no table and so gives null, the same as
// an absent one.
const toml::table* exporter_entry(const toml::table& otel, std::string_view key) {
    const toml::table* exporter = table_at(otel, key);
    return exporter != nullptr ? table_at(*exporter, "otlp-http") : nullptr;
}

// Returns the port only if the endpoint, the protocol and the relay header all fit; the right
// address with a wrong header does not count as routed.
std::optional<std::uint16_t> codex_exporter_relay_port(const toml::table& otel, std::string_view key,
                                                       std::string_view signal) {
    const toml::table* entry = exporter_entry(otel, key);
    if (entry == nullptr) return std::nullopt;
    const std::string* endpoint = string_at(*entry, "endpoint");
    if (endpoint == nullptr) return std::nullopt;
    auto port = relay_port_from_signal_endpoint(*endpoint, signal);
    if (!port) return std::nullopt;
    const std::string* protocol = string_at(*entry, "protocol");
    if (protocol == nullptr || *protocol != "binary") return std::nullopt;
    const toml::table* headers = table_at(*entry, "headers");
    // The headers table may be absent, and string_at needs a real table, hence the test before the
    // lookup.
    const std::string* relay = headers != nullptr ? string_at(*headers, kRelayHeader) : nullptr;
    if (relay == nullptr || *relay != "codex") return std::nullopt;
    return port;
}

std::optional<std::uint16_t> relay_port_of(const toml::table& root) {
    const toml::table* otel = otel_section(root);
    if (otel == nullptr) return std::nullopt;
    const toml::node* prompt = otel->get("log_user_prompt");
    const auto* flag = prompt != nullptr ? prompt->as_boolean() : nullptr;
    // The flag has to be there and be false. An absent flag is not taken as false, because the
    // relay block always writes it.
    if (flag == nullptr || flag->get()) return std::nullopt;
    std::optional<std::uint16_t> port;
    for (const auto& exporter : kExporters) {
        auto p = codex_exporter_relay_port(*otel, exporter.key, exporter.signal);
        // One port must serve all three signals: logs on 4318 and traces on 4319 give none, and so
        // does a single exporter that does not fit.
        if (!p || (port && *p != *port)) return std::nullopt;
        port = p;
    }
    return port;
}

// Compares the values the nodes hold, not their place in the text, so a moved or reformatted
// setting still counts as equal. Two absent nodes count as different.
bool same_node(const toml::node* a, const toml::node* b) {
    return a != nullptr && b != nullptr && toml::node_view<const toml::node>(a) == toml::node_view<const toml::node>(b);
}

// Equal everywhere but `otel`, whose value is the block's.
bool same_but_otel(const toml::table& before, const toml::table& after, const toml::table& block) {
    if (!same_node(after.get("otel"), block.get("otel"))) return false;
    std::size_t others = 0;
    for (const auto& [key, node] : before) {
        if (key.str() == "otel") continue;
        ++others;
        if (!same_node(after.get(key.str()), &node)) return false;
    }
    // The loop proves that nothing was lost or altered; the count proves that nothing was added.
    // With model, otel and tools before, others is 2 and the result must have exactly 3 keys.
    return after.size() == others + 1;
}

// `before` must be the parse of this same `text`, since it is the yardstick for the check at the
// end. An error leaves the caller with its unedited text.
std::expected<std::string, std::string> replace_otel_in(std::string_view text, const toml::table& before,
                                                        std::string_view base) {
    if (!before.contains("otel")) return std::unexpected(std::string("the document has no otel item"));
    // The block is parsed on its own to get the otel value the edited document has to show.
    auto block = parse_toml(render_codex_relay_toml_block_for_base(base));
    if (!block) return std::unexpected("generated Codex telemetry config is invalid: " + block.error());
    auto item = locate_toml_root_item(text, "otel");
    if (!item) return std::unexpected(item.error());
    // The parser saw an otel item but the locator gave no pieces of text for it, so there is
    // nothing that could be replaced.
    if (item->pieces.empty()) return std::unexpected(std::string("the otel item was not found in the text"));
    // The new lines are joined with the line end detected in the file, so that a file with CRLF
    // line ends does not become mixed.
    std::string edited = replace_toml_root_item(text, *item, codex_relay_toml_lines(base), detect_newline(text));
    // The edit is checked as the parser sees it: it must parse, hold the
    // block's `otel`, and keep every other setting as it was.
    auto after = parse_toml(edited);
    if (!after) return std::unexpected("the edited text does not parse: " + after.error());
    if (!same_but_otel(before, *after, *block))
        return std::unexpected(std::string("the edit would change settings outside otel"));
    return edited;
}

// The drift of a parsed document's `otel` settings from the relay block.
std::vector<protocol::ConfigDrift> otel_drift(const toml::table& root, std::string_view base) {
    std::vector<protocol::ConfigDrift> drift;
    const toml::table* otel = otel_section(root);
    // One entry for the whole section stands in for a list of each key below it. An inline otel
    // table is reported this way too.
    if (otel == nullptr) {
        drift.push_back(config_drift("otel", "present", "missing"));
        return drift;
    }
    const toml::node* prompt = otel->get("log_user_prompt");
    const auto* flag = prompt != nullptr ? prompt->as_boolean() : nullptr;
    // A value that is not a boolean, such as the string "no", is reported as missing as well.
    if (flag == nullptr) drift.push_back(config_drift("otel.log_user_prompt", "false", "missing"));
    else if (flag->get()) drift.push_back(config_drift("otel.log_user_prompt", "false", "true"));

    const std::string trimmed(trimmed_relay_base(base));
    for (const auto& exporter : kExporters) {
        const std::string prefix = "otel." + std::string(exporter.key) + ".otlp-http";
        const toml::table* entry = exporter_entry(*otel, exporter.key);
        // Gives the text to show as the found value and accepts a null table. An exporter that is
        // absent altogether thus yields three entries, for endpoint, protocol and header, each
        // found as "missing".
        auto found = [&](const toml::table* table, std::string_view key) -> std::string {
            const std::string* s = table != nullptr ? string_at(*table, key) : nullptr;
            return s != nullptr ? *s : std::string("missing");
        };
        const std::string expected_endpoint = trimmed + "/v1/" + std::string(exporter.signal);
        const std::string* endpoint = entry != nullptr ? string_at(*entry, "endpoint") : nullptr;
        // An exact text comparison, stricter than the port reader: the right port under another
        // spelling of the host is still drift.
        if (endpoint == nullptr || *endpoint != expected_endpoint)
            drift.push_back(config_drift(prefix + ".endpoint", expected_endpoint, found(entry, "endpoint")));
        const std::string* protocol = entry != nullptr ? string_at(*entry, "protocol") : nullptr;
        if (protocol == nullptr || *protocol != "binary")
            drift.push_back(config_drift(prefix + ".protocol", "binary", found(entry, "protocol")));
        const toml::table* headers = entry != nullptr ? table_at(*entry, "headers") : nullptr;
        const std::string* relay = headers != nullptr ? string_at(*headers, kRelayHeader) : nullptr;
        if (relay == nullptr || *relay != "codex")
            drift.push_back(config_drift(prefix + ".headers." + std::string(kRelayHeader), "codex",
                                         found(headers, kRelayHeader)));
    }
    return drift;
}

// Equal everywhere, `otel` gone.
bool same_without_otel(const toml::table& before, const toml::table& after) {
    if (after.contains("otel")) return false;
    std::size_t others = 0;
    for (const auto& [key, node] : before) {
        if (key.str() == "otel") continue;
        ++others;
        if (!same_node(after.get(key.str()), &node)) return false;
    }
    // Each other key was found equal above, so the same count means none was added: model, otel
    // and tools before must leave exactly 2.
    return after.size() == others;
}

// How an `otel` item stands to the relay. It relays when an exporter sends
// to the loopback with the relay's header. What the in-place patch wrote
// stays ours after the user tunes it (a port moved, prompt logging turned
// on, an exporter dropped or switched off with "none"), so such an item is
// removed whole: without it Codex exports nothing, as "none" asked. Keys of
// any other kind are the user's, and removing the item would take them too:
// an exporter whose entry holds more than the relay block writes (a header of
// the user's own beside the relay's, perhaps a secret for a collector the
// user also sends to, a time-out, a `tls` table) is the user's as well.
struct RelayItemCheck {
    // Set as soon as one exporter reaches the relay, also when that exporter holds keys of the
    // user's own and is listed in `foreign` too.
    bool relays = false;
    std::vector<std::string> foreign;  // dotted keys the relay block does not write
};

// Relay means the exporter holds nothing beyond what the relay block writes and may be removed
// whole. RelayWithUsersKeys also sends to the relay, but removing it would lose settings of the
// user.
enum class ExporterUse { Other, Relay, RelayWithUsersKeys };

ExporterUse exporter_use(const toml::node& value) {
    const toml::table* exporter = value.as_table();
    const toml::table* entry = exporter != nullptr ? table_at(*exporter, "otlp-http") : nullptr;
    if (entry == nullptr) return ExporterUse::Other;
    const std::string* endpoint = string_at(*entry, "endpoint");
    const toml::table* headers = table_at(*entry, "headers");
    // Looser than the port reader on purpose of recognition: any loopback port and any string as
    // the header's value will do, so an item the user has since adjusted is still found.
    if (endpoint == nullptr || !local_relay_port_from_endpoint(*endpoint) || headers == nullptr ||
        string_at(*headers, kRelayHeader) == nullptr)
        return ExporterUse::Other;
    // A size of 1 means otlp-http is the exporter's only key and the relay's header, proven
    // present just above, is the only header.
    bool only_ours = exporter->size() == 1 && headers->size() == 1;
    for (const auto& [key, unused] : *entry) {
        const std::string_view name = key.str();
        // One unknown key is enough to clear the flag for good: endpoint, protocol, headers and
        // tls together make the entry RelayWithUsersKeys.
        only_ours = only_ours && (name == "endpoint" || name == "protocol" || name == "headers");
    }
    return only_ours ? ExporterUse::Relay : ExporterUse::RelayWithUsersKeys;
}

// Sorts each key under otel into written by the relay block, switched off, or the user's. With a
// plain relay exporter, trace_exporter = "none" and a key named extra, relays is true and foreign
// holds just otel.extra.
RelayItemCheck relay_item_check(const toml::table& root) {
    RelayItemCheck out;
    const toml::node* node = root.get("otel");
    // Accepts an inline otel table, unlike otel_section: however the table is written, its
    // exporters still send to the relay.
    const toml::table* otel = node != nullptr ? node->as_table() : nullptr;
    if (otel == nullptr) return out;
    for (const auto& [key, value] : *otel) {
        const std::string_view name = key.str();
        // The relay block writes these two itself, so they are not the user's, whatever value they
        // hold now.
        if (name == "environment" || name == "log_user_prompt") continue;
        const bool exporter = std::any_of(std::begin(kExporters), std::end(kExporters),
                                          [&](const Exporter& e) { return e.key == name; });
        const ExporterUse use = exporter ? exporter_use(value) : ExporterUse::Other;
        // Comes before the two skips below, so that an exporter with additional keys counts as
        // relaying and is also listed as foreign.
        if (use != ExporterUse::Other) out.relays = true;
        if (use == ExporterUse::Relay) continue;
        // "none" is let through just for the three known exporters; under another key the same
        // word is a setting of the user's.
        if (use == ExporterUse::Other && exporter && value.value<std::string_view>() == "none") continue;
        out.foreign.push_back("otel." + std::string(name));
    }
    return out;
}

LocalApiError write_failure(const std::filesystem::path& path, const protocol::Error& error) {
    return LocalApiError::local_file_failure("failed to update " + path.string() + ": " + error.message());
}

}  // namespace

// Each setting is one full dotted key, so the lines need no [otel] header. They mean the same only
// ahead of any table header, since TOML puts a dotted key under the header above it.
std::vector<std::string> codex_relay_toml_lines(std::string_view base) {
    std::string b(trimmed_relay_base(base));
    auto exporter = [&](std::string_view key, std::string_view signal) {
        // The readers look this header up through kRelayHeader, so the name written here must
        // equal that constant letter for letter; otherwise a freshly patched file would be read as
        // not routed.
        return "otel." + std::string(key) + ".\"otlp-http\" = { endpoint = \"" + b + "/v1/" + std::string(signal) +
               "\", protocol = \"binary\", headers = { \"X-Krelo-Local-Relay\" = \"codex\" } }";
    };
    return {"otel.environment = \"prod\"", "otel.log_user_prompt = false", exporter("exporter", "logs"),
            exporter("trace_exporter", "traces"), exporter("metrics_exporter", "metrics")};
}

// Lines are joined with a plain line feed and none follows the last one.
std::string render_codex_relay_toml_block_for_base(std::string_view base) {
    std::string out;
    for (const auto& line : codex_relay_toml_lines(base)) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// The result is the complaint, so none means the text is valid.
std::optional<std::string> validate_toml(std::string_view text) {
    auto parsed = parse_toml(text);
    if (parsed) return std::nullopt;
    return parsed.error();
}

// The returned function owns its copy of the file's text and can be called after the caller's
// string is gone.
ConfigValidator toml_validator_for(std::string current) {
    return [current = std::move(current)](std::string_view proposed) -> std::optional<std::string> {
        auto refusal = validate_toml(proposed);
        if (!refusal) return std::nullopt;
        // If the file was broken before the edit, its own error is given, with a position the user
        // can find in that file; the proposed text's error would point into text the user never
        // saw.
        if (auto own = validate_toml(current)) return own;
        return refusal;
    };
}

// Gives the ranges in which a marker is not a marker: a line that looks like one inside a
// multi-line string is the user's text, and cutting there would damage the string. A text that
// does not parse gets no ranges.
std::vector<FenceRange> toml_marker_exclusions(std::string_view text) {
    // Both markers start alike; without one there is nothing to exclude.
    if (text.find("# krelo:") == std::string_view::npos || !parse_toml(text)) return {};
    auto spans = toml_multiline_string_spans(text);
    if (!spans) return {};
    std::vector<FenceRange> ranges;
    ranges.reserve(spans->size());
    for (const auto& span : *spans) ranges.push_back({span.begin, span.end});
    return ranges;
}

// Text that is not valid TOML gives none, the same answer as a valid config that does not use the
// relay.
std::optional<std::uint16_t> codex_config_relay_port(std::string_view text) {
    auto parsed = parse_toml(text);
    return parsed ? relay_port_of(*parsed) : std::nullopt;
}

// For callers that have only the text. The patch planner has parsed it already and goes to
// replace_otel_in directly.
std::expected<std::string, std::string> replace_codex_otel_item(std::string_view text, std::string_view base) {
    auto before = parse_toml(text);
    if (!before) return std::unexpected(before.error());
    return replace_otel_in(text, *before, base);
}

namespace {

// What one planning of the patch wants written: the text, or none.
struct PlannedPatch {
    // Empty when the file already is as wanted; the patch then ends without a backup or a write.
    std::optional<std::string> text;
    // Chooses the writer, and with it the form in which a refused or failed write is reported.
    bool in_place = false;
};

// Plans the patch from the file's bytes: in place when the file parses and
// has an `otel` item, else through the managed fence.
std::expected<PlannedPatch, LocalApiError> plan_codex_patch(const std::filesystem::path& path,
                                                            const std::optional<std::string>& current,
                                                            std::string_view trimmed) {
    // A missing file is planned as empty text. That parses as a table without otel, so it takes
    // the route through the fence.
    const std::string text = current.value_or(std::string());
    if (auto parsed = parse_toml(text)) {
        // The read-back also accepts spellings the drift check does not
        // (localhost, a signed port, a path before /v1/): such a file is
        // rewritten, so that one repair leaves no drift.
        if (auto port = relay_port_of(*parsed);
            port && local_relay_base_url(*port) == trimmed && otel_drift(*parsed, trimmed).empty())
            return PlannedPatch{};
        // A block added beside an existing otel item would define the same keys twice, so such an
        // item is replaced where it stands.
        if (parsed->contains("otel")) {
            auto edited = replace_otel_in(text, *parsed, trimmed);
            if (!edited)
                return std::unexpected(
                    LocalApiError::local_operation_failed("failed to update " + path.string() + ": " + edited.error())
                        .without_retry());
            if (*edited == text) return PlannedPatch{};
            return PlannedPatch{std::move(*edited), true};
        }
    }
    // A file that does not parse arrives here as well. The TOML check below then refuses it with
    // the file's own error, unless the planned text does parse.
    auto proposed = plan_upsert_text(text, render_codex_relay_toml_block_for_base(trimmed), path, toml_marker_exclusions);
    if (!proposed) return std::unexpected(agent_config_error(proposed.error()));
    // Unchanged text needs no write, even though the check above did not find the routing
    // complete.
    if (*proposed == text) return PlannedPatch{};
    if (auto refusal = toml_validator_for(text)(*proposed))
        return std::unexpected(agent_config_error({AgentConfigError::Kind::InvalidProposedConfig, path, *refusal}));
    return PlannedPatch{std::move(*proposed), false};
}

// The plan has run the TOML check on the whole text already.
std::optional<std::string> already_validated(std::string_view) { return std::nullopt; }

// The file's bytes for planning: none when it is missing; a file that cannot
// be read or is not UTF-8 fails as the fence writer reports it.
std::expected<std::optional<std::string>, LocalApiError> read_codex_config(const std::filesystem::path& path) {
    auto bytes = read_config_file(path);
    // Success with an empty optional, so callers can tell a file that is not there from one that
    // is empty.
    if (!bytes && bytes.error().missing) return std::optional<std::string>();
    if (!bytes) return std::unexpected(agent_config_error({AgentConfigError::Kind::Io, path, bytes.error().text}));
    if (!protocol::text::is_valid_utf8(*bytes))
        return std::unexpected(agent_config_error({AgentConfigError::Kind::Io, path, std::string(kInvalidUtf8Text)}));
    return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

// Adds a record to `writes` only after a write went through: the old bytes, the old mode, the new
// text and the backup, if one was taken. The backup is handed over unkept, so the caller must
// decide to keep it.
std::expected<ConfigPatchOutcome, LocalApiError> patch_codex_config_recorded(std::string_view base,
                                                                            std::vector<ConfigFileWrite>& writes) {
    const std::filesystem::path support = core::default_support_dir();
    const std::filesystem::path path = home_path(".codex/config.toml");
    const std::string trimmed(trimmed_relay_base(base));
    using Attempt = std::optional<std::expected<ConfigPatchOutcome, LocalApiError>>;
    return replan_while_changed(
        [&]() -> Attempt {
            auto current = read_codex_config(path);
            if (!current) return std::unexpected(std::move(current).error());
            auto plan = plan_codex_patch(path, *current, trimmed);
            if (!plan) return std::unexpected(std::move(plan).error());
            // No text means the file already fits; the default outcome is returned and nothing is
            // recorded.
            if (!plan->text) return ConfigPatchOutcome{};
            // Refused before the backup: nothing is written.
            if (auto rewritable = core::users_file_rewritable(path); !rewritable)
                return std::unexpected(plan->in_place ? write_failure(path, rewritable.error())
                                                      : agent_config_error({AgentConfigError::Kind::Io, path,
                                                                            rewritable.error().message()}));
            // Filled before the write, while the old mode can still be read from the file.
            ConfigFileWrite write{path, *current, config_file_mode(path), *plan->text, std::nullopt};
            // With no earlier file there is nothing to save, and the record goes without a backup.
            if (*current) {
                auto backup =
                    ConfigBackup::take(protocol::SourceKind::Codex, path, **current, write.before_mode.value_or(0600), support);
                if (!backup) return std::unexpected(std::move(backup).error());
                write.backup = std::move(*backup);
            }
            // Keeps the file's mode; the temporary name is unique per write.
            if (plan->in_place) {
                // The bytes the plan was made from go along, so a save by another program in the
                // meantime is noticed instead of overwritten.
                if (auto written = write_config_file(path, *plan->text, *current); !written) {
                    if (changed_while_editing(written.error())) return std::nullopt;
                    if (took_out_a_save(written.error())) return std::unexpected(save_taken_out_error(path, written.error()));
                    return std::unexpected(write_failure(path, written.error()));
                }
            } else if (auto written = write_atomic_validated(path, *plan->text, already_validated, *current); !written) {
                // The fence writer reports the same event through its own error kind, and it leads
                // to the same new attempt.
                if (written.error().kind == AgentConfigError::Kind::ChangedWhileEditing) return std::nullopt;
                return std::unexpected(agent_config_error(written.error()));
            }
            // Taken before `write` is moved into the list, as it still has to ask whether a backup
            // is there.
            const ConfigPatchOutcome outcome{true, !current->has_value(), write.backup.has_value()};
            writes.push_back(std::move(write));
            return outcome;
        },
        [&]() -> std::expected<ConfigPatchOutcome, LocalApiError> {
            return std::unexpected(changed_while_editing_error(path));
        });
}

// The backups are kept without looking at the outcome: a failed patch adds no record, so the list
// is then empty.
std::expected<ConfigPatchOutcome, LocalApiError> patch_codex_config_with_relay_base(std::string_view base) {
    std::vector<ConfigFileWrite> writes;
    auto outcome = patch_codex_config_recorded(base, writes);
    keep_config_backups(writes);
    return outcome;
}

// True means relay settings were taken out, false that there were none to take out. An error means
// they may still be in the file.
std::expected<bool, LocalApiError> remove_codex_relay_config() {
    const std::filesystem::path path = home_path(".codex/config.toml");
    using Attempt = std::optional<std::expected<bool, LocalApiError>>;
    return replan_while_changed(
        [&]() -> Attempt {
            auto read = read_codex_config(path);
            if (!read) return std::unexpected(std::move(read).error());
            // No file holds no relay settings, so there is nothing to remove.
            if (!*read) return false;
            const std::string& current = **read;
            auto rest = plan_removal_text(current, path, toml_marker_exclusions);
            if (!rest) return std::unexpected(agent_config_error(rest.error()));
            // Removing a block can only shorten the text, so an equal size means no block was
            // found and the in-place item is checked next.
            if (rest->size() != current.size()) {
                // The validator is given the old text too, so a file that was already broken is
                // reported with its own error.
                auto written = write_atomic_validated(path, *rest, toml_validator_for(current), current);
                if (!written && written.error().kind == AgentConfigError::Kind::ChangedWhileEditing) return std::nullopt;
                if (!written) return std::unexpected(agent_config_error(written.error()));
                return true;
            }

            // No managed block: the in-place patch writes the relay settings
            // as the file's whole `otel` item, and an item that routes to the
            // relay is cut out the same way, everything else left as it was.
            auto before = parse_toml(current);
            // Without a parse the otel item cannot be told from other text, so the file is left
            // alone.
            if (!before) return false;
            const RelayItemCheck check = relay_item_check(*before);
            if (!check.relays) return false;
            // Marked as not worth a retry, because the same file would give the same refusal until
            // someone edits it.
            auto not_removed = [&](const std::string& why) {
                return std::unexpected(LocalApiError::local_operation_failed("the Codex relay settings in " +
                                                                             path.string() + " were not removed: " + why)
                                           .without_retry());
            };
            // Telemetry still reaches the relay: answering success would be
            // wrong, and cutting the item out would take the user's settings
            // with it.
            if (!check.foreign.empty()) {
                std::string keys;
                // Names each key in the message, such as "otel.exporter, otel.extra", so the user
                // knows what to look at.
                for (const auto& key : check.foreign) keys += (keys.empty() ? "" : ", ") + key;
                return not_removed("otel also holds settings Krelo did not write (" + keys +
                                   "); remove the exporters that name the relay by hand");
            }
            auto item = locate_toml_root_item(current, "otel");
            if (!item) return not_removed(item.error());
            // An empty list of lines makes the replacement a plain removal of the item's pieces.
            const std::string edited = replace_toml_root_item(current, *item, {}, detect_newline(current));
            // The same kind of proof as in the patch: the result must parse, have no otel, and
            // keep each other setting before it may be written.
            auto after = parse_toml(edited);
            if (!after) return not_removed("the edited text does not parse: " + after.error());
            if (!same_without_otel(*before, *after)) return not_removed("the edit would change settings outside otel");
            if (auto written = write_config_file(path, edited, current); !written) {
                // The item was judged on the old bytes, so changed content has to be read and
                // judged again from the start.
                if (changed_while_editing(written.error())) return std::nullopt;
                if (took_out_a_save(written.error())) return std::unexpected(save_taken_out_error(path, written.error()));
                return std::unexpected(write_failure(path, written.error()));
            }
            return true;
        },
        [&]() -> std::expected<bool, LocalApiError> { return std::unexpected(changed_while_editing_error(path)); });
}

// Text that does not parse gives one entry for the file as a whole, since no single setting can be
// compared.
std::vector<protocol::ConfigDrift> codex_config_text_drift(std::string_view text, std::string_view base) {
    auto parsed = parse_toml(text);
    if (!parsed) return {config_drift("codex.config_toml", "valid", "invalid")};
    return otel_drift(*parsed, base);
}

}  // namespace krelo::service
