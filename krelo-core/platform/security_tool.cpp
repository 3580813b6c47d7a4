/*
 * Deletes a generic password through the tool run as a child process or through the keychain
 * object, and gives both outcomes as a ProcessOutput, so callers judge one exit status either way.
 */
#include "krelo-core/platform/security_tool.h"

#include <unistd.h>

#include "krelo-core/platform/keychain.h"
#include "krelo-core/tool_paths.h"

namespace krelo::platform {

protocol::Result<core::ProcessOutput> security_delete_generic_password(const std::string& service,
                                                                       const std::optional<std::string>& account,
                                                                       std::chrono::milliseconds timeout) {
    std::string tool = core::tool_path(core::Tool::Security);
    // Only the default path falls back to the keychain object; any other configured path is run as
    // it stands, even if nothing is there.
    if (tool == "/usr/bin/security" && ::access(tool.c_str(), X_OK) != 0) {
        auto kc = keychain();
        int status = account ? kc->delete_generic_password(service, *account) : kc->delete_any_generic_password(service);
        core::ProcessOutput out;
        out.status.exited = true;
        if (status == kKeychainOk) return out;
        out.status.code = status == kKeychainItemNotFound ? 44 : 1;
        out.stderr_bytes = "security: " + keychain_status_message(status).value_or("error code " + std::to_string(status)) + "\n";
        return out;
    }
    std::vector<std::string> argv{tool, "delete-generic-password", "-s", service};
    if (account) {
        argv.push_back("-a");
        argv.push_back(*account);
    }
    core::ProcessOptions options;
    options.timeout = timeout;
    auto run = core::run_process(argv, options);
    // The runner reports a timeout as a completed run with a flag set; it becomes a failure here.
    if (run && run->timed_out) return protocol::fail(core::timed_out_text("security", timeout));
    return run;
}

}  // namespace krelo::platform
