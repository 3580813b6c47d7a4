/*
 * Points Claude Code's settings at the local relay and puts a wrapper script in front of the
 * user's status-line command. The patch reads the settings and the present script, works out the
 * user's own command from one or the other, edits the settings in memory, then writes a backup,
 * the script and the settings in that order. The quoting, unquoting and rendering functions must
 * agree on one script format, because a later run recovers the user's command from the script an
 * earlier run wrote. The port reader goes the other way: it accepts settings only when they hold
 * what the entry list would write. File contents are not cached between attempts; each one reads
 * both files afresh.
 */
#include "krelo-service/sources/claude_settings.h"

#include <unistd.h>

#include <charconv>
#include <system_error>

#include "krelo-core/account_store.h"
#include "krelo-core/atomic_file.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/collect/command_env.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_edit.h"
#include "krelo-service/sources/config_files.h"
#include "krelo-service/health/relay_endpoint.h"
#include "krelo-service/state/caller_auth.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace json = protocol::json;
namespace text = protocol::text;

// Stands both in the script's file name and in its body. A settings command that holds this text
// is taken for the wrapper, so renaming the script means changing this too.
constexpr std::string_view kWrapperMarker = "claude-code-statusline";
// Has to match the assignment render_statusline_wrapper writes, or the user's command can no
// longer be read back.
constexpr std::string_view kOriginalLine = "ORIGINAL_STATUSLINE=";
// Five characters: close the single-quoted part, give one quote inside double quotes, open the
// single-quoted part again. A POSIX shell has no escape inside single quotes.
constexpr std::string_view kQuotedQuote = "'\"'\"'";

// StatePoisoned's code, with the file and the reason in the message.
LocalApiError file_failure(std::string what, const std::filesystem::path& path, std::string_view reason) {
    return LocalApiError::local_file_failure(std::move(what) + " " + path.string() + ": " + std::string(reason));
}

// The user's status-line command as the settings name it, unless it is
// already the wrapper or not a command.
std::optional<std::string> previous_from_settings(const json::Value& settings) {
    const json::Value* status_line = settings.find("statusLine");
    if (status_line == nullptr || !status_line->is_object()) return std::nullopt;
    const json::Value* type = status_line->find("type");
    // An absent type, or one that is not a string, still counts as a command; only a string other
    // than "command" rules the entry out.
    if (type != nullptr && type->is_string() && type->as_string() != "command") return std::nullopt;
    const json::Value* command = status_line->find("command");
    if (command == nullptr || !command->is_string()) return std::nullopt;
    std::string_view trimmed = text::trim(command->as_string());
    // Without the marker test a second run would record the wrapper as the user's command, and the
    // script would then call itself.
    if (trimmed.empty() || trimmed.find(kWrapperMarker) != std::string_view::npos) return std::nullopt;
    return std::string(trimmed);
}

// Sets `key` of the object to the string, reporting whether that changed
// the settings as a JSON value (find() and set() both work on the last of
// equal keys, so earlier duplicates are the same before and after).
bool set_string(json::Value& object, std::string_view key, std::string value) {
    // A value of another type, such as a number, is unequal to the string and gets replaced.
    const json::Value* current = object.find(key);
    if (current != nullptr && current->is_string() && current->as_string() == value) return false;
    object.set(key, std::move(value));
    return true;
}

// The object under `key`, made an empty object when it is absent or
// something else; `changed` is set when it had to be made.
json::Value& object_member(json::Value& settings, std::string_view key, bool& changed) {
    json::Value* member = settings.find(key);
    if (member == nullptr || !member->is_object()) {
        settings.set(key, json::Value::object());
        // Looked up again because the first pointer was null or led to the value just replaced.
        member = settings.find(key);
        changed = true;
    }
    return *member;
}

// from_chars takes no sign or leading space for an unsigned type and reports overflow through ec.
// Requiring the end of the text turns down "10000ms", while "010000" passes as 10000.
bool is_unsigned_decimal_at_least(std::string_view s, std::uint64_t floor) {
    if (s.empty()) return false;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc{} && end == s.data() + s.size() && value >= floor;
}

}  // namespace

EnvEntries claude_code_relay_env_with_base(std::string_view machine_id, std::string_view base) {
    std::string b(trimmed_relay_base(base));
    return {
        {"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
        {"CLAUDE_CODE_ENHANCED_TELEMETRY_BETA", "1"},
        {"CLAUDE_CODE_OTEL_SHUTDOWN_TIMEOUT_MS", "10000"},
        {"OTEL_METRICS_EXPORTER", "otlp"},
        {"OTEL_LOGS_EXPORTER", "otlp"},
        {"OTEL_TRACES_EXPORTER", "otlp"},
        {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"},
        {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", b + "/v1/metrics"},
        {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", b + "/v1/logs"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", b + "/v1/traces"},
        {"OTEL_EXPORTER_OTLP_HEADERS", "X-Krelo-Local-Relay=claude_code"},
        {"OTEL_RESOURCE_ATTRIBUTES",
         "service.name=claude-code,krelo.source=claude_code,krelo.machine_id=" + std::string(machine_id)},
    };
}

// Inside single quotes the shell expands nothing, so just the quote itself needs work: it's
// becomes 'it'"'"'s'.
std::string shell_single_quote(std::string_view in) {
    std::string out = "'";
    for (char c : in) {
        if (c == '\'') out += kQuotedQuote;
        else out += c;
    }
    out += '\'';
    return out;
}

// Walks from quote to quote. For 'it'"'"'s' the quote at 3 begins the five-character sequence, so
// a quote is added and reading goes on at 8; the quote at 9 is the last character and ends the
// word, giving it's.
std::optional<std::string> shell_single_unquote(std::string_view word) {
    if (!word.starts_with('\'')) return std::nullopt;
    std::string out;
    std::size_t pos = 1;
    for (;;) {
        std::size_t close = word.find('\'', pos);
        if (close == std::string_view::npos) return std::nullopt;
        out.append(word.substr(pos, close - pos));
        if (word.substr(close).starts_with(kQuotedQuote)) {
            out += '\'';
            pos = close + kQuotedQuote.size();
            continue;
        }
        // Text after the closing quote means this is more than one plain quoted word, so there is
        // no answer rather than a partial one.
        if (close + 1 != word.size()) return std::nullopt;
        return out;
    }
}

// Both arguments go into the script as they are, so they must be quoted already; an absent value
// is passed as ''. The script reads its input once into a variable because two commands need it,
// and standard input can be consumed only once.
std::string render_statusline_wrapper(std::string_view client_quoted, std::string_view previous_quoted) {
    std::string out = "#!/bin/sh\ninput=\"$(cat)\"\nKRELO_CLI=";
    out += client_quoted;
    out += "\nORIGINAL_STATUSLINE=";
    out += previous_quoted;
    // The client's output is discarded and its failure ignored, so what the status line shows
    // comes from the user's command alone. An empty or non-executable client path falls back to
    // krelo on the shell's search path.
    out += "\n\n"
           "if [ -n \"$KRELO_CLI\" ] && [ -x \"$KRELO_CLI\" ]; then\n"
           "  printf '%s' \"$input\" | \"$KRELO_CLI\" claude-code-statusline >/dev/null 2>&1 || true\n"
           "else\n"
           "  printf '%s' \"$input\" | krelo claude-code-statusline >/dev/null 2>&1 || true\n"
           "fi\n"
           "\n"
           "if [ -n \"$ORIGINAL_STATUSLINE\" ]; then\n"
           "  printf '%s' \"$input\" | sh -c \"$ORIGINAL_STATUSLINE\"\n"
           "fi\n";
    return out;
}

// The first line that starts with the assignment decides; later ones are not looked at. The whole
// word is tried first, then a looser reading of that single line.
std::optional<std::string> previous_statusline_from_script(std::string_view script) {
    std::size_t pos = 0;
    while (pos <= script.size()) {
        std::size_t nl = script.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? script.size() : nl;
        std::string_view line = script.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(kOriginalLine)) {
            // The quoted word may run over several lines when the command
            // holds line ends: read it whole from where it starts.
            std::string_view rest = script.substr(pos + kOriginalLine.size());
            // Zero stands for no closed word. Otherwise it is the length up to and including the
            // closing quote, found by the same steps shell_single_unquote takes.
            std::size_t word_end = 0;
            if (rest.starts_with('\'')) {
                std::size_t p = 1;
                for (;;) {
                    std::size_t close = rest.find('\'', p);
                    if (close == std::string_view::npos) break;
                    if (rest.substr(close).starts_with(kQuotedQuote)) {
                        p = close + kQuotedQuote.size();
                        continue;
                    }
                    word_end = close + 1;
                    break;
                }
            }
            std::optional<std::string> command;
            if (word_end > 0) command = shell_single_unquote(rest.substr(0, word_end));
            // Reached, for example, by ORIGINAL_STATUSLINE= 'date': the space keeps the text from
            // starting with a quote, but the trimmed line still gives date.
            if (!command) {
                // One line holding the quotes at its ends.
                std::string_view value = text::trim(line.substr(kOriginalLine.size()));
                if (value.size() < 2 || !value.starts_with('\'') || !value.ends_with('\'')) return std::nullopt;
                std::string inner(value.substr(1, value.size() - 2));
                std::string unquoted;
                for (std::size_t i = 0; i < inner.size();) {
                    // Turns the five-character sequence back into one quote and copies any other
                    // character, as the outer quotes are already cut off.
                    if (std::string_view(inner).substr(i).starts_with(kQuotedQuote)) {
                        unquoted += '\'';
                        i += kQuotedQuote.size();
                    } else {
                        unquoted += inner[i++];
                    }
                }
                command = std::move(unquoted);
            }
            std::string_view trimmed = text::trim(*command);
            // The wrapper writes '' when the user had no command, so an empty word reads as none
            // and is not wrapped again as a command.
            if (trimmed.empty()) return std::nullopt;
            return std::string(trimmed);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

// Earlier candidates win. The error_code overload makes a path that cannot be examined count as no
// match instead of throwing. Execute permission is not tested here; the script does that with -x
// each time it runs.
std::optional<std::filesystem::path> statusline_client_path() {
    std::vector<std::filesystem::path> candidates;
    if (auto self = process_executable_path(static_cast<std::int32_t>(::getpid())); self && self->has_parent_path())
        candidates.push_back(self->parent_path() / "krelo");
    if (auto home = core::absolute_home()) candidates.push_back(std::filesystem::path(*home) / ".krelo/bin/krelo");
    if (auto found = executable_path("krelo")) candidates.push_back(*found);
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// All or nothing: a single entry that is absent, not a string or out of line gives none, so a port
// means the whole set is in place.
std::optional<std::uint16_t> claude_code_settings_relay_port(std::string_view settings_text) {
    auto parsed = json::parse(settings_text);
    if (!parsed) return std::nullopt;
    const json::Value* env = parsed->find("env");
    if (env == nullptr || !env->is_object() || env->as_object().empty()) return std::nullopt;
    auto string_of = [&](std::string_view name) -> const std::string* {
        const json::Value* v = env->find(name);
        return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
    };
    std::optional<std::uint16_t> port;
    for (auto [name, signal] : {std::pair{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "metrics"},
                                std::pair{"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "logs"},
                                std::pair{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "traces"}}) {
        const std::string* endpoint = string_of(name);
        auto p = endpoint != nullptr ? relay_port_from_signal_endpoint(*endpoint, signal) : std::nullopt;
        // The three endpoints must agree. Metrics on 4318 with logs on 4319 gives none, since
        // there is no single port to report.
        if (!p || (port && *p != *port)) return std::nullopt;
        port = p;
    }
    // The empty arguments do no harm here: the entries built from them are the endpoints and the
    // resource attributes, and both are skipped. The time-out is skipped too, because it is a
    // minimum and not an exact value.
    for (const auto& [name, value] : claude_code_relay_env_with_base("", "")) {
        if (name == "CLAUDE_CODE_OTEL_SHUTDOWN_TIMEOUT_MS" || name == "OTEL_RESOURCE_ATTRIBUTES" ||
            name.ends_with("_ENDPOINT"))
            continue;
        const std::string* found = string_of(name);
        if (found == nullptr || *found != value) return std::nullopt;
    }
    const std::string* timeout = string_of("CLAUDE_CODE_OTEL_SHUTDOWN_TIMEOUT_MS");
    // A longer time-out set by the user is accepted: "15000" passes, "9999" does not.
    if (timeout == nullptr || !is_unsigned_decimal_at_least(*timeout, 10000)) return std::nullopt;
    const std::string* attributes = string_of("OTEL_RESOURCE_ATTRIBUTES");
    if (attributes == nullptr) return std::nullopt;
    // Searched as parts of the text, so attributes the user added are allowed, and the machine id
    // may be any value because only its key is looked for.
    for (std::string_view part : {"service.name=claude-code", "krelo.source=claude_code", "krelo.machine_id="})
        if (attributes->find(part) == std::string::npos) return std::nullopt;
    return port;
}

std::expected<ConfigPatchOutcome, LocalApiError> patch_claude_code_settings_with_relay_base(
    std::string_view machine_id, std::string_view base) {
    const std::filesystem::path support = core::default_support_dir();
    const std::filesystem::path settings_path = home_path(".claude/settings.json");
    const std::filesystem::path script_path = support / "claude-code-statusline.sh";

    using Attempt = std::optional<std::expected<ConfigPatchOutcome, LocalApiError>>;
    // One full pass from reading to writing. It returns none only when the settings changed
    // between the read and the write; any other ending, good or bad, is an answer.
    auto attempt = [&]() -> Attempt {
        json::Value settings = json::Value::object();
        // What the settings are planned from: none for a missing file.
        std::optional<std::string> current;
        if (auto bytes = read_config_file(settings_path)) {
            // The bytes are kept whole because they serve three times: as the text to parse, as
            // the backup's content and as the expected state when writing.
            current = std::move(*bytes);
        } else if (!bytes.error().missing || config_path_exists(settings_path)) {
            return std::unexpected(file_failure("failed to read", settings_path, bytes.error().text));
        }
        // A file that was not there has to be written whatever its planned content is, so
        // settings_change starts out true for it.
        const bool created = !current;
        // Only `statusLine` and `env` are touched, so whether the settings
        // change as a JSON value is known from those two, without comparing
        // whole trees.
        bool settings_change = created;
        if (current) {
            const std::string* bytes = &*current;
            if (!text::is_valid_utf8(*bytes))
                return std::unexpected(file_failure("failed to read", settings_path, kInvalidUtf8Text));
            auto parsed = json::parse(*bytes, json::Numbers::Exact);  // written back whole: numbers keep their text
            if (!parsed)
                return std::unexpected(LocalApiError::local_file_failure(settings_path.string() +
                                                                         " is not valid JSON: " + parsed.error().message()));
            // Valid JSON that is not an object, such as [], cannot hold the entries. The empty
            // object takes its place, and the old text goes into the backup.
            if (parsed->is_object()) settings = std::move(*parsed);
            else settings_change = true;
        }

        // Has to run before statusLine is overwritten below, as the user's command would be gone
        // by then.
        std::optional<std::string> previous = previous_from_settings(settings);
        std::optional<std::string> current_script;
        if (auto script = read_config_file(script_path)) {
            current_script = std::move(*script);
        } else if (!script.error().missing) {
            // Going on without the script's text could rewrite it with no original command, losing
            // the one place where that command is recorded.
            return std::unexpected(file_failure("failed to read", script_path, script.error().text));
        }
        // On a repeated run the settings already name the wrapper, so the user's command is found
        // only in the script. A command in the settings wins, since the user may have chosen a new
        // one since.
        if (!previous && current_script) previous = previous_statusline_from_script(*current_script);

        {
            json::Value& status_line = object_member(settings, "statusLine", settings_change);
            settings_change |= set_string(status_line, "type", "command");
            // Quoted because the command is a shell line; a support directory with a space in its
            // path would otherwise split into two words.
            settings_change |= set_string(status_line, "command", shell_single_quote(script_path.string()));
        }
        json::Value& env = object_member(settings, "env", settings_change);
        for (auto& [name, value] : claude_code_relay_env_with_base(machine_id, base))
            settings_change |= set_string(env, name, std::move(value));

        // Refused before the backup and the script: nothing is written.
        if (settings_change)
            if (auto rewritable = core::users_file_rewritable(settings_path); !rewritable)
                return std::unexpected(file_failure("failed to update", settings_path, rewritable.error().message()));
        std::optional<ConfigBackup> backup;
        // A new file has no earlier content to save, and unchanged settings are not written, so
        // neither gets a backup.
        if (settings_change && current) {
            auto taken = ConfigBackup::take(protocol::SourceKind::ClaudeCode, settings_path, *current,
                                            config_file_mode(settings_path).value_or(0600), support);
            if (!taken) return std::unexpected(std::move(taken).error());
            backup = std::move(*taken);
        }

        if (const int err = core::make_directories(support); err != 0)
            return std::unexpected(file_failure("failed to create", support, core::os_error_text(err)));
        auto client = statusline_client_path();
        const std::string script = render_statusline_wrapper(client ? shell_single_quote(client->string()) : "''",
                                                             previous ? shell_single_quote(*previous) : "''");
        // The script is settled first: the settings never name a wrapper
        // that is not there.
        bool script_rewritten = false;
        // Comparing the whole text lets a repeated run leave the file alone. Mode 0700 gives the
        // owner the execute permission needed to run the script by its path.
        if (!current_script || *current_script != script) {
            if (auto written = core::write_file_atomic(script_path, script, 0700); !written)
                return std::unexpected(file_failure("failed to update", script_path, written.error().message()));
            script_rewritten = true;
        }
        // Only the script may have been written at this point, so the outcome reports no created
        // settings file and no backup.
        if (!settings_change) return ConfigPatchOutcome{script_rewritten, false, false};

        if (settings_path.has_parent_path()) {
            if (const int err = core::make_directories(settings_path.parent_path()); err != 0)
                return std::unexpected(
                    file_failure("failed to create", settings_path.parent_path(), core::os_error_text(err)));
        }
        // An existing file keeps its mode, a linked one stays a link; the
        // temporary name is unique per write.
        if (auto written = write_config_file(settings_path, json::to_sorted_pretty(settings), current); !written) {
            // Everything planned rests on the bytes read at the start, so a change since then
            // drops this plan and calls for a new one from the new content.
            if (changed_while_editing(written.error())) return std::nullopt;
            if (took_out_a_save(written.error()))
                return std::unexpected(save_taken_out_error(settings_path, written.error()));
            return std::unexpected(file_failure("failed to update", settings_path, written.error().message()));
        }
        // Reached only after the settings were written; a failed or abandoned attempt returns
        // earlier and leaves its backup unkept.
        if (backup) backup->keep();
        return ConfigPatchOutcome{true, created, backup.has_value()};
    };
    return replan_while_changed(attempt, [&]() -> std::expected<ConfigPatchOutcome, LocalApiError> {
        return std::unexpected(changed_while_editing_error(settings_path));
    });
}

}  // namespace krelo::service
