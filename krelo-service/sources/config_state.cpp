#include "krelo-service/sources/config_state.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "krelo-core/path_trust.h"
#include "krelo-core/redaction.h"
#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_files.h"
#include "krelo-service/sources/fence.h"
#include "krelo-service/health/relay_endpoint.h"
#include "protocol/json/reader.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace text = protocol::text;
using protocol::ConfigDrift;
using protocol::SourceConfigState;

// "scheme://user:pass@host/…" loses "user:pass@" wherever a URL starts.
std::string strip_url_user_info(std::string_view in) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t scheme = in.find("://", pos);
        if (scheme == std::string_view::npos) break;
        std::size_t authority = scheme + 3;
        std::size_t end = in.find_first_of("/?# \t", authority);
        if (end == std::string_view::npos) end = in.size();
        std::size_t at = in.substr(authority, end - authority).rfind('@');
        out.append(in.substr(pos, authority - pos));
        pos = at == std::string_view::npos ? authority : authority + at + 1;
        out.append(in.substr(pos, end - pos));
        pos = end;
    }
    out.append(in.substr(pos));
    return out;
}

std::string redact_headers(std::string_view observed) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t comma = observed.find(',', pos);
        std::string_view item = observed.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (pos != 0) out += ',';
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (!text::is_blank(item)) out += "[REDACTED]";
        } else if (text::ascii_iequals(text::trim(item.substr(0, eq)), kRelayHeader)) {
            out.append(item.substr(0, eq + 1));
            out += core::redact_inline(item.substr(eq + 1));
        } else {
            out.append(item.substr(0, eq + 1));
            out += "[REDACTED]";
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

std::string read_failure_hint(bool missing) { return missing ? "missing" : "unreadable"; }

// The values the text's "export NAME=VALUE" lines give, the last for a name
// winning as it does in a shell that sources the file; a value in single
// quotes (the export block's form) is unquoted.
std::map<std::string, std::string, std::less<>> exported_values(std::string_view file_text) {
    std::map<std::string, std::string, std::less<>> out;
    for (const LineRange& line : line_ranges(file_text)) {
        std::string_view rest = text::trim(line.content);
        if (!rest.starts_with("export ")) continue;
        rest = text::trim(rest.substr(7));
        const std::size_t eq = rest.find('=');
        if (eq == 0 || eq == std::string_view::npos) continue;
        const std::string_view name = rest.substr(0, eq);
        const std::string_view value = rest.substr(eq + 1);
        auto unquoted = shell_single_unquote(value);
        out.insert_or_assign(std::string(name), unquoted ? std::move(*unquoted) : std::string(value));
    }
    return out;
}

bool is_endpoint_entry(std::string_view name) { return name.ends_with("_ENDPOINT"); }

constexpr std::string_view kEnvDirKey = "claude_code.telemetry_env_dir";
constexpr std::string_view kEnvFileKey = "claude_code.telemetry_env_file";
constexpr std::string_view kPrivate = "private";

// Who besides this user could change the entry: its owner, then whoever
// else can write to it, by the mode bits or an ACL. Stricter than the trust
// rule on purpose (core::not_private_because): root's or an administrator's
// folder is not the user's own, and nothing but the user needs to write here.
std::optional<TelemetryEnvExposure> exposed_entry(const std::filesystem::path& path, const struct stat& st) {
    auto exposed = core::not_private_because(path, st);
    if (!exposed) return std::nullopt;
    if (exposed->kind == core::NotPrivateKind::AnotherOwner)
        return TelemetryEnvExposure{"owned_by_another_user", std::move(exposed->reason), true};
    return TelemetryEnvExposure{"writable_by_others", std::move(exposed->reason)};
}

}  // namespace

std::optional<TelemetryEnvExposure> telemetry_env_dir_exposure() {
    const std::filesystem::path dir = home_path(std::string(kTelemetryEnvDir));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode))
        return TelemetryEnvExposure{"not_a_directory",
                                    S_ISLNK(st.st_mode) ? "a symbolic link, not a folder" : "not a folder"};
    if (auto exposed = exposed_entry(dir, st)) return exposed;
    // Whoever can change a folder above can put another folder in its place.
    if (auto trusted = core::trusted_folder_path(dir); !trusted)
        return TelemetryEnvExposure{"untrusted_parent", trusted.error().message()};
    return std::nullopt;
}

std::optional<TelemetryEnvExposure> telemetry_env_file_exposure() {
    const std::filesystem::path file = home_path(std::string(kClaudeTelemetryEnvFile));
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
    std::filesystem::path judged = file;
    if (S_ISLNK(st.st_mode)) {
        // A link's own mode bits mean nothing; its owner chose where it leads.
        if (st.st_uid != ::geteuid()) return exposed_entry(file, st);
        std::error_code ec;
        judged = std::filesystem::canonical(file, ec);
        if (ec || ::lstat(judged.c_str(), &st) != 0) return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return exposed_entry(judged, st);
}

bool is_telemetry_env_exposure(const ConfigDrift& drift) {
    if (drift.key == kEnvDirKey) return true;
    const auto* expected = std::get_if<std::string>(&drift.expected.value);
    return drift.key == kEnvFileKey && expected != nullptr && *expected == kPrivate;
}

std::string redact_drift_observed(std::string_view key, std::string_view observed) {
    if (key.ends_with("_HEADERS")) return redact_headers(observed);
    const std::string stripped = strip_url_user_info(observed);
    if (!key.starts_with("env.")) return core::redact_inline(stripped);
    // Environment values are often "k=v,k=v" lists, which the word-wise
    // redaction would read as one word: each item is judged on its own.
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t comma = stripped.find(',', pos);
        if (pos != 0) out += ',';
        out += core::redact_inline(std::string_view(stripped).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

ConfigDrift config_drift(std::string key, std::string expected, std::string_view observed) {
    std::string redacted = redact_drift_observed(key, observed);
    return ConfigDrift{std::move(key), protocol::RedactedValue(std::move(expected)),
                       protocol::RedactedValue(std::move(redacted))};
}

std::string config_fingerprint(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "sha256:";
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

std::uint16_t local_relay_port_for_daemon(const LocalDaemon& daemon) {
    auto status = daemon.status_for_authorized_client();
    if (status && status->relay.endpoint)
        if (auto port = local_relay_port_from_endpoint(*status->relay.endpoint)) return *port;
    return kDefaultRelayPort;
}

std::string local_relay_base_url_for_daemon(const LocalDaemon& daemon) {
    return local_relay_base_url(local_relay_port_for_daemon(daemon));
}

std::vector<ConfigDrift> claude_code_settings_text_drift(std::string_view settings_text, std::string_view machine_id,
                                                          std::string_view base) {
    std::vector<ConfigDrift> drift;
    auto parsed = protocol::json::parse(settings_text);
    if (!parsed) {
        drift.push_back(config_drift("claude_code.settings_json", "valid", "invalid"));
        return drift;
    }
    if (!parsed->is_object()) {
        drift.push_back(config_drift("claude_code.settings_json", "object", "non_object"));
        return drift;
    }
    const protocol::json::Value* env = parsed->find("env");
    if (env != nullptr && !env->is_object()) env = nullptr;
    for (const auto& [name, value] : claude_code_relay_env_with_base(machine_id, base)) {
        const protocol::json::Value* found = env != nullptr ? env->find(name) : nullptr;
        if (found != nullptr && found->is_string() && found->as_string() == value) continue;
        drift.push_back(config_drift("env." + name, value,
                                     found != nullptr && found->is_string() ? found->as_string() : "missing"));
    }
    const protocol::json::Value* status_line = parsed->find("statusLine");
    const protocol::json::Value* command =
        status_line != nullptr && status_line->is_object() ? status_line->find("command") : nullptr;
    if (command == nullptr || !command->is_string() ||
        command->as_string().find("claude-code-statusline") == std::string::npos)
        drift.push_back(config_drift("statusLine.command", "krelo claude-code-statusline wrapper",
                                     command != nullptr && command->is_string() ? command->as_string() : "missing"));
    return drift;
}

std::vector<ConfigDrift> claude_code_env_file_drift(std::string_view machine_id, std::string_view base) {
    std::vector<ConfigDrift> drift;
    if (auto exposed = telemetry_env_dir_exposure())
        drift.push_back(config_drift(std::string(kEnvDirKey), std::string(kPrivate), exposed->observed));
    // Who can change the file comes first: another account's link is not
    // even read through, and a repair replaces such a file whatever it says.
    const auto exposed = telemetry_env_file_exposure();
    if (exposed) drift.push_back(config_drift(std::string(kEnvFileKey), std::string(kPrivate), exposed->observed));
    auto bytes = read_config_file(home_path(std::string(kClaudeTelemetryEnvFile)));
    if (!bytes) {
        if (!exposed)
            drift.push_back(config_drift(std::string(kEnvFileKey), bytes.error().missing ? "present" : "readable",
                                         read_failure_hint(bytes.error().missing)));
        return drift;
    }
    if (!text::is_valid_utf8(*bytes)) {
        drift.push_back(config_drift("claude_code.telemetry_env", "valid", "invalid_utf8"));
        return drift;
    }
    const auto exported = exported_values(*bytes);
    for (const auto& [name, value] : claude_code_relay_env_with_base(machine_id, base)) {
        if (!is_endpoint_entry(name)) continue;
        auto found = exported.find(name);
        if (found != exported.end() && found->second == value) continue;
        drift.push_back(config_drift("telemetry_env." + name, value, found != exported.end() ? found->second : "missing"));
    }
    return drift;
}

std::expected<SourceConfigState, LocalApiError> source_config_state_for_daemon(const LocalDaemon& daemon,
                                                                              protocol::SourceKind source) {
    const std::string base = local_relay_base_url_for_daemon(daemon);
    const bool disabled = source_patch_disabled(source);
    SourceConfigState state;
    switch (source) {
    case protocol::SourceKind::Codex: {
        state.path_hint = "~/.codex/config.toml";
        auto bytes = read_config_file(home_path(".codex/config.toml"));
        if (!bytes) {
            if (!disabled)
                state.drift.push_back(config_drift("codex.config_file", bytes.error().missing ? "present" : "readable",
                                                   read_failure_hint(bytes.error().missing)));
            return state;
        }
        state.discovered = true;
        state.fingerprint = config_fingerprint(*bytes);
        if (disabled) return state;
        if (!text::is_valid_utf8(*bytes)) {
            state.drift.push_back(config_drift("codex.config_toml", "valid", "invalid_utf8"));
            return state;
        }
        state.drift = codex_config_text_drift(*bytes, base);
        return state;
    }
    case protocol::SourceKind::ClaudeCode: {
        auto machine = daemon.machine_for_trusted_client();
        if (!machine) return std::unexpected(std::move(machine).error());
        state.path_hint = "~/.claude/settings.json";
        auto bytes = read_config_file(home_path(".claude/settings.json"));
        if (bytes) {
            state.discovered = true;
            state.fingerprint = config_fingerprint(*bytes);
        }
        if (disabled) return state;
        if (bytes)
            state.drift = claude_code_settings_text_drift(*bytes, machine->machine_id, base);
        else
            state.drift.push_back(config_drift("claude_code.settings_file",
                                               bytes.error().missing ? "present" : "readable",
                                               read_failure_hint(bytes.error().missing)));
        // A shell started after telemetry control loads the environment
        // file's exports, which name the relay the agent sends to as well.
        for (auto& entry : claude_code_env_file_drift(machine->machine_id, base)) state.drift.push_back(std::move(entry));
        return state;
    }
    case protocol::SourceKind::Pi: return state;
    }
    return state;
}

}  // namespace krelo::service
