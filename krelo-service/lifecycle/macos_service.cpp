/*
 * Describes, writes and inspects the per-user launchd agent that runs the daemon. A config is
 * rendered to a property list and written to disk, and the caller gets back the launchctl commands
 * to run; none of them is run here. Inspection gathers the program named in the plist and the
 * program launchd has loaded, classifies the owner of each, and compares both with the requested
 * program. The write guard turns a mismatch into a refusal unless migration was asked for. Writing
 * does not consult that guard itself, so it has to be called first.
 */
#include "krelo-service/lifecycle/macos_service.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "krelo-core/atomic_file.h"
#include "krelo-core/file_read.h"
#include "krelo-core/process_runner.h"
#include "krelo-core/support_paths.h"
#include "krelo-core/tool_paths.h"
#include "krelo-service/lifecycle/shared_run.h"
#include "protocol/text.h"
#include "protocol/record_codec.h"

namespace krelo::service {
namespace fs = std::filesystem;
using protocol::fail;

namespace {

// Native path bytes need not be UTF-8, while property lists, messages and the install plan carry
// text.
std::string path_text(const fs::path& p) { return protocol::text::lossy_utf8(p.native()); }

// Freeing a node frees everything below it, so only a root may be held by this deleter; a child
// held too would be freed twice.
struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistDeleter>;

// The caller owns the new node until it is put into a dictionary or array, which then owns it.
plist_t string_node(const std::string& s) { return plist_new_string(s.c_str()); }

protocol::Status create_dirs(const fs::path& dir, const std::string& what) {
    if (const int err = core::make_directories(dir); err != 0)
        return std::unexpected(protocol::Error(core::os_error_text(err))
                                   .context(what + " " + path_text(dir)));
    return {};
}

// Compares the spelling only: symbolic links are not resolved and "a/./b" differs from "a/b".
bool same_path(const fs::path& a, const fs::path& b) {
    // Component by component: "a/b/" and "a/b" are one path.
    auto ia = a.begin(), ib = b.begin();
    // A trailing slash shows up as an empty last component, which must not count as a difference.
    auto skip_empty = [](fs::path::iterator& it, const fs::path& p) {
        while (it != p.end() && it->empty()) ++it;
    };
    for (;;) {
        skip_empty(ia, a);
        skip_empty(ib, b);
        // Equal only when both run out together: "a/b" against "a/b/c" ends here with false.
        if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
        if (*ia != *ib) return false;
        ++ia;
        ++ib;
    }
}

}  // namespace

LaunchAgentConfig LaunchAgentConfig::local_user_default(const fs::path& home, const fs::path& program) {
    LaunchAgentConfig c;
    c.label = std::string(kLaunchAgentLabel);
    c.program = program;
    c.socket_path = home / "Library" / "Application Support" / "Krelo" / "krelo-service.sock";
    c.mach_service = std::string(kMachServiceName);
    c.stdout_path = home / "Library" / "Logs" / "Krelo" / "krelo-service.out.log";
    c.stderr_path = home / "Library" / "Logs" / "Krelo" / "krelo-service.err.log";
    return c;
}

// Each child is handed to its parent as it is set, so the root alone frees the tree on every
// return. The raw pointers below must not be freed separately.
protocol::Result<std::string> render_launch_agent_plist(const LaunchAgentConfig& c) {
    PlistPtr root(plist_new_dict());
    plist_dict_set_item(root.get(), "Label", string_node(c.label));
    plist_t args = plist_new_array();
    // The first element is the program path, which read_launch_agent_program_path later reads back
    // to find the owner. Keep it first.
    for (const std::string& a : {path_text(c.program), std::string("serve-xpc"), std::string("--mach-service"),
                                 c.mach_service, std::string("--socket"), path_text(c.socket_path)})
        plist_array_append_item(args, string_node(a));
    plist_dict_set_item(root.get(), "ProgramArguments", args);
    plist_t mach = plist_new_dict();
    // The service name is the key here and also the --mach-service argument; both come from the
    // same field so that launchd registers the name the daemon is told to use.
    plist_dict_set_item(mach, c.mach_service.c_str(), plist_new_bool(1));
    plist_dict_set_item(root.get(), "MachServices", mach);
    plist_dict_set_item(root.get(), "RunAtLoad", plist_new_bool(1));
    // Asks launchd to restart the daemon after a crash, without asking for a restart after an
    // ordinary exit.
    plist_t keep = plist_new_dict();
    plist_dict_set_item(keep, "Crashed", plist_new_bool(1));
    plist_dict_set_item(root.get(), "KeepAlive", keep);
    plist_dict_set_item(root.get(), "StandardOutPath", string_node(path_text(c.stdout_path)));
    plist_dict_set_item(root.get(), "StandardErrorPath", string_node(path_text(c.stderr_path)));
    plist_t env = plist_new_dict();
    plist_dict_set_item(env, "KRELO_SERVICE_SOCKET", string_node(path_text(c.socket_path)));
    plist_dict_set_item(root.get(), "EnvironmentVariables", env);

    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    // The pointer starts as null, so a failed rendering shows here without looking at a return
    // code.
    if (xml == nullptr) return fail("could not render the launch agent property list");
    std::string out(xml, length);
    // The buffer belongs to libplist and is released only after its bytes have been copied into
    // the string.
    plist_to_xml_free(xml);
    return out;
}

// Bootstrap takes the domain and the plist file, while enable and kickstart take the loaded job's
// target: for domain gui/501 that is gui/501/ followed by the label. The -k flag makes launchctl
// kill a running instance before starting it, so a new program takes effect.
LaunchAgentInstallPlan install_plan(const LaunchAgentConfig& c, const fs::path& plist_path) {
    std::string domain = user_launchctl_domain();
    std::string target = domain + "/" + c.label;
    return LaunchAgentInstallPlan{
        .plist_path = path_text(plist_path),
        .bootstrap_command = {"launchctl", "bootstrap", domain, path_text(plist_path)},
        .enable_command = {"launchctl", "enable", target},
        .kickstart_command = {"launchctl", "kickstart", "-k", target},
    };
}

// The plist is written last. If a folder cannot be made or rendering fails, an agent already in
// place stays as it was, though folders made up to then remain.
protocol::Result<LaunchAgentInstallPlan> write_launch_agent(const LaunchAgentConfig& c, const fs::path& plist_path) {
    KRELO_TRY_VOID(create_dirs(plist_path.parent_path(), "create launch agent dir"));
    // The socket's folder (the support folder by default) may be made here
    // before any daemon runs: made private at once, as the daemon makes it.
    if (const fs::path socket_dir = c.socket_path.parent_path(); !socket_dir.empty() && !fs::exists(socket_dir))
        if (auto ready = core::ensure_private_directory(socket_dir); !ready)
            return std::unexpected(std::move(ready.error()).context("create krelo-service dir " + path_text(socket_dir)));
    // The two logs may be configured in different folders, so the parent of each is made.
    for (const fs::path* p : {&c.stdout_path, &c.stderr_path})
        KRELO_TRY_VOID(create_dirs(p->parent_path(), "create krelo-service dir"));
    KRELO_TRY(auto xml, render_launch_agent_plist(c));
    // Atomic, so a crash leaves the old agent or the whole new one.
    if (auto st = core::write_file_atomic(plist_path, xml, 0644); !st)
        return std::unexpected(std::move(st.error()).context("write launch agent " + path_text(plist_path)));
    return install_plan(c, plist_path);
}

// The findings have three shapes: no file, a file with an error and no program, or a file with its
// program. Callers rely on a file without a program meaning that it could not be understood.
LaunchAgentFileFindings read_launch_agent_program_path(const fs::path& plist_path) {
    LaunchAgentFileFindings f;
    struct stat st {};
    // Any stat failure counts as no file, including a symbolic link whose target is gone.
    if (::stat(plist_path.c_str(), &st) != 0) return f;
    f.exists = true;
    // Read without blocking: a FIFO or a directory in its place is malformed, not a hang.
    auto read = core::read_regular_file(plist_path);
    if (!read) {
        f.error = "malformed plist: " + read.error().message;
        return f;
    }
    const std::string& bytes = *read;
    plist_t raw = nullptr;
    // The parser takes a 32-bit length, so a larger file must not reach the cast, which would cut
    // its size short. Skipped input leaves the pointer null and is reported as malformed below.
    if (!bytes.empty() && bytes.size() <= UINT32_MAX)
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    // Takes ownership before the checks, so each early return frees the tree.
    PlistPtr root(raw);
    if (!root) {
        f.error = "malformed plist: the file is not a property list";
        return f;
    }
    if (plist_get_node_type(root.get()) != PLIST_DICT) {
        f.error = "plist root is not a dictionary";
        return f;
    }
    // Items fetched from a dictionary or array are still owned by the root and must not be freed.
    // The type is checked before the array calls because the file may hold anything under this
    // key.
    plist_t args = plist_dict_get_item(root.get(), "ProgramArguments");
    plist_t first = (args != nullptr && plist_get_node_type(args) == PLIST_ARRAY && plist_array_get_size(args) > 0)
                        ? plist_array_get_item(args, 0)
                        : nullptr;
    if (first == nullptr || plist_get_node_type(first) != PLIST_STRING) {
        f.error = "plist is missing ProgramArguments[0]";
        return f;
    }
    char* s = nullptr;
    plist_get_string_val(first, &s);
    f.program = fs::path(s != nullptr ? s : "");
    // The string value is a copy allocated for the caller; free accepts null if none was given.
    free(s);
    return f;
}

// Returns the first usable value on a line that starts with the prefix once trimmed. With prefix
// "program = ", an indented line holding program = "/opt/krelo" gives /opt/krelo without the
// quotes.
std::optional<fs::path> parse_launchctl_prefixed_path(std::string_view output, std::string_view prefix) {
    std::size_t start = 0;
    // The bound includes the size itself: output ending in a newline yields one last empty line,
    // which matches nothing, and substr at that position is still valid.
    while (start <= output.size()) {
        std::size_t nl = output.find('\n', start);
        auto line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = protocol::text::trim(line);
        if (line.starts_with(prefix)) {
            auto value = protocol::text::trim(line.substr(prefix.size()));
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            // An empty or "(null)" value does not end the search; a later line may hold a real
            // one.
            if (!value.empty() && value != "(null)") return fs::path(std::string(value));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return std::nullopt;
}

std::optional<fs::path> loaded_program_from_launchctl_output(std::string_view output) {
    // Output that is not valid UTF-8 is refused whole, since a repaired path would name a
    // different file.
    if (protocol::text::lossy_utf8(output) != output) return std::nullopt;
    // The whole output is searched for a program line before a path line is considered, whatever
    // their order. As the prefix must open the line, "stdout path = " is not taken for "path = ".
    if (auto p = parse_launchctl_prefixed_path(output, "program = ")) return p;
    return parse_launchctl_prefixed_path(output, "path = ");
}

// A UID variable that parses wins; otherwise the effective user id is used. With UID=501 the
// target is gui/501/ followed by the agent label.
std::string launch_agent_target_in_process() {
    std::optional<std::uint32_t> uid;
    if (auto env = core::utf8_env("UID")) uid = core::parse_user_id(*env);
    return "gui/" + std::to_string(uid.value_or(::geteuid())) + "/" + std::string(kLaunchAgentLabel);
}

// Empty both when the print fails and when its output names no program, so the two cases look the
// same to the owner check.
std::optional<fs::path> loaded_launch_agent_program_path(const LaunchctlPrint& print) {
    auto output = print(launch_agent_target_in_process());
    if (!output) return std::nullopt;
    return loaded_program_from_launchctl_output(*output);
}

LaunchAgentOwnerState inspect_launch_agent_owner_with_loaded_program(
    const fs::path& plist_path, const LaunchAgentFileFindings& file, const std::optional<fs::path>& loaded_program,
    const std::optional<fs::path>& requested_program, const OwnerClassifier& owner_for_path) {
    // A missing path is Unknown without asking the classifier.
    auto owner = [&](const std::optional<fs::path>& p) { return p ? owner_for_path(*p) : InstallOwner::Unknown; };
    LaunchAgentOwnerState s;
    s.plist_path = plist_path;
    s.plist_program = file.program;
    s.loaded_program = loaded_program;
    s.plist_error = file.error;
    s.plist_exists = file.exists;
    // Loaded here means that a program path was found in launchd's output, not merely that a job
    // exists.
    s.launchd_loaded = loaded_program.has_value();
    s.plist_owner = owner(file.program);
    s.loaded_owner = owner(loaded_program);
    s.requested_owner = owner(requested_program);
    // A plist whose program can't be read is drift, as its owner can't be confirmed. Two Unknown
    // owners would compare as equal, so their paths decide instead. Otherwise owners are compared,
    // not paths: two Homebrew paths that differ are no drift, but a Homebrew request over a Dev
    // plist is. The loaded program is checked last, and catches a matching plist beside a job
    // still running from elsewhere. With neither a plist nor a loaded program there is no drift.
    if (file.exists && !file.program)
        s.owner_drift = true;
    else if (requested_program && file.program && s.requested_owner == InstallOwner::Unknown &&
             s.plist_owner == InstallOwner::Unknown && !same_path(*requested_program, *file.program))
        s.owner_drift = true;
    else if (file.exists && s.requested_owner != s.plist_owner)
        s.owner_drift = true;
    else if (loaded_program && s.requested_owner != s.loaded_owner)
        s.owner_drift = true;
    return s;
}

// Both sources are consulted because launchd keeps running what it loaded even after the file on
// disk has changed.
LaunchAgentOwnerState inspect_launch_agent_owner(const fs::path& plist_path,
                                                 const std::optional<fs::path>& requested_program,
                                                 const LaunchctlPrint& print, const OwnerClassifier& owner_for_path) {
    return inspect_launch_agent_owner_with_loaded_program(plist_path, read_launch_agent_program_path(plist_path),
                                                          loaded_launch_agent_program_path(print), requested_program,
                                                          owner_for_path);
}

std::optional<std::string> launchctl_print(const std::string& target) {
    core::ProcessOptions options;
    options.stderr_mode = core::Output::Discard;
    // Bounds the wait, so a launchctl that hangs cannot hold up a status request for good.
    options.timeout = core::kToolTimeout;
    auto run = core::run_process({"launchctl", "print", target}, options);
    // launchctl exits with an error for a job it does not know, so an agent that is not loaded
    // also ends here.
    if (!run || run->timed_out || !run->status.success()) return std::nullopt;
    return std::move(run->stdout_bytes);
}

// Without an executable the requested owner is Unknown, so a plist with a known owner is reported
// as drift.
LaunchAgentOwnerState inspect_installed_launch_agent(const fs::path& home, const std::optional<fs::path>& executable) {
    // Statuses at once share a print, so they do not queue behind one spawn
    // each. Never destroyed: a connection thread may still be inside at exit.
    static SharedRun& shared = *new SharedRun;
    auto print = [](const std::string& target) {
        return shared.run(target, [&target] { return launchctl_print(target); });
    };
    return inspect_launch_agent_owner(launch_agent_path(home), executable, print, core::install_owner_for_path);
}

// Wording for messages to people. The switch has no default, so compilers that check enum switches
// can point out a newly added owner.
std::string_view owner_label(InstallOwner owner) {
    switch (owner) {
        case InstallOwner::Homebrew: return "Homebrew";
        case InstallOwner::HostedInstaller: return "hosted-installer";
        case InstallOwner::AppBundle: return "app-bundle";
        case InstallOwner::Dev: return "dev";
        case InstallOwner::Unknown: break;
    }
    return "unknown-owner";
}

// Expects the owner being replaced, not the requested one: the advice is how to keep the present
// installation or switch away from it on purpose.
std::string_view owner_hint(InstallOwner owner) {
    switch (owner) {
        case InstallOwner::Homebrew:
            return "Use brew services restart krelo, or stop Homebrew and pass --migrate-owner for an intentional owner "
                   "switch.";
        case InstallOwner::HostedInstaller:
            return "Rerun the hosted installer for hosted-installer ownership, or pass --migrate-owner for an "
                   "intentional owner switch.";
        case InstallOwner::AppBundle:
            return "Relaunch the Krelo app for app-bundle ownership, or quit the app and pass --migrate-owner for an "
                   "intentional owner switch.";
        case InstallOwner::Dev:
            return "Use an explicit developer repair command for dev ownership; production self-repair will not "
                   "rewrite it.";
        case InstallOwner::Unknown: break;
    }
    return "Inspect the existing LaunchAgent, then pass --migrate-owner only if replacing it is intentional.";
}

// Inspects and decides but writes nothing. On success the state is returned too, and with
// migrate_owner it may still report drift.
protocol::Result<LaunchAgentOwnerState> ensure_launch_agent_write_allowed(const LaunchAgentConfig& config,
                                                                          const fs::path& plist_path,
                                                                          bool migrate_owner,
                                                                          const LaunchctlPrint& print,
                                                                          const OwnerClassifier& owner_for_path) {
    auto s = inspect_launch_agent_owner(plist_path, config.program, print, owner_for_path);
    if (migrate_owner || !s.owner_drift) return s;
    // Picks the owner that the refusal names. A known plist owner that differs from the request
    // comes first; the plist's owner also stands when the loaded job offers no other known owner.
    // Otherwise the loaded job is the conflict: with Homebrew requested and in the plist but Dev
    // loaded, the message names Dev.
    InstallOwner existing;
    if (s.plist_owner != InstallOwner::Unknown && s.plist_owner != s.requested_owner)
        existing = s.plist_owner;
    else if (s.plist_exists && (s.loaded_owner == InstallOwner::Unknown || s.loaded_owner == s.requested_owner))
        existing = s.plist_owner;
    else
        existing = s.loaded_owner;
    return fail("refusing to replace " + std::string(kLaunchAgentLabel) + ": existing owner is " +
                std::string(owner_label(existing)) + ", requested owner is " +
                std::string(owner_label(s.requested_owner)) + ". " + std::string(owner_hint(existing)));
}

}  // namespace krelo::service

// The quoted names are the keys of the encoded plan, so renaming a member is harmless but changing
// a string alters the format. It sits outside the service namespace because it specializes a
// protocol template.
template <>
struct krelo::protocol::Record<krelo::service::LaunchAgentInstallPlan> {
    using R = krelo::service::LaunchAgentInstallPlan;
    static constexpr std::string_view name = "LaunchAgentInstallPlan";
    static constexpr auto fields = std::tuple{
        field("plist_path", &R::plist_path, Write::Always, Read::Required),
        field("bootstrap_command", &R::bootstrap_command, Write::Always, Read::Required),
        field("enable_command", &R::enable_command, Write::Always, Read::Required),
        field("kickstart_command", &R::kickstart_command, Write::Always, Read::Required)};
};

// Must follow the specialization above, which has to be declared before anything uses the record
// for this type.
KRELO_RECORD_CODEC(krelo::service::LaunchAgentInstallPlan);
