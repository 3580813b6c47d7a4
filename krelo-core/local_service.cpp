#include "krelo-core/local_service.h"

#include <charconv>

#include "krelo-core/process_runner.h"
#include "krelo-core/support_paths.h"
#include "krelo-core/tool_paths.h"
#include "protocol/text.h"

namespace krelo::core {

std::optional<std::uint32_t> parse_user_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string user_launchctl_domain() {
    std::optional<std::uint32_t> uid;
    if (auto env = utf8_env("UID")) uid = parse_user_id(*env);
    if (!uid) {
        ProcessOptions options;
        options.timeout = std::chrono::seconds(10);
        auto run = run_process({tool_path(Tool::Id), "-u"}, options);
        if (run && run->status.success() && protocol::text::is_valid_utf8(run->stdout_bytes))
            uid = parse_user_id(protocol::text::trim(run->stdout_bytes));
    }
    return "gui/" + std::to_string(uid.value_or(0));
}

std::string macos_launch_agent_target() { return user_launchctl_domain() + "/" + std::string(kServiceLabel); }

protocol::InstallOwner install_owner_for_path(const std::filesystem::path& executable) {
    std::string p = protocol::text::lossy_utf8(executable.string());
    auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
    if (has(".app/Contents/")) return protocol::InstallOwner::AppBundle;
    if (has("/.krelo/bin/")) return protocol::InstallOwner::HostedInstaller;
    if (has("/Cellar/") || has("/opt/homebrew/") || has("/usr/local/Homebrew/")) return protocol::InstallOwner::Homebrew;
    return protocol::InstallOwner::Unknown;
}

}  // namespace krelo::core
