/*
 * Finds the support directory and keeps small JSON records in files, one record per file.
 * FileStore does the work for the record types instantiated here: load tells an absent file from
 * an unreadable one, save prepares the private directory before it writes, and reset loads the
 * record before it removes the file. The Record specializations at the end set the JSON keys and
 * how absent values are written and read. Nothing is cached, so each call goes to the disk again.
 */
#include "krelo-core/account_store.h"

#include <sys/stat.h>

#include "krelo-core/atomic_file.h"
#include "krelo-core/file_read.h"
#include "krelo-core/support_paths.h"
#include "protocol/text.h"
#include "protocol/record_codec.h"

#ifndef KRELO_API_HOST_BASE_URL
// Used when the build defines no value of its own.
#define KRELO_API_HOST_BASE_URL "https://api.krelo.dev"
#endif

namespace krelo::core {

// The order matters: the variable wins over the home directory, and the temporary directory is
// used only when no absolute home is found.
std::filesystem::path default_support_dir() {
    // Empty counts as unset; a relative one is refused (named_directory).
    if (auto dir = named_directory_or_refused(kSupportDirVariable)) return *dir;
    if (auto home = absolute_home()) return std::filesystem::path(*home) / "Library" / "Application Support" / "Krelo";
    return per_user_temp_dir() / "Krelo";
}

std::filesystem::path default_sources_dir() { return default_support_dir() / "sources"; }

std::string source_state_file_name(std::string_view source_wire_name) {
    return std::string(source_wire_name) + "-state.json";
}

std::string builtin_api_host_base_url() { return KRELO_API_HOST_BASE_URL; }

// Whitespace goes first, then the slashes, so a value of " / " ends up empty and falls back to the
// built-in URL just like an unset variable.
std::string default_connection_api_base_url() {
    if (auto value = utf8_env("KRELO_API_BASE_URL")) {
        std::string_view v = protocol::text::trim_trailing_slashes(protocol::text::trim(*value));
        if (!v.empty()) return std::string(v);
    }
    return builtin_api_host_base_url();
}

namespace {

// The length includes the prefix: "krm_" and 16 more bytes make the minimum of 20. Trimming
// affects this test alone; the caller's id keeps its surrounding whitespace.
bool persistent(std::string_view id, std::string_view prefix) {
    id = protocol::text::trim(id);
    return id.size() >= 20 && id.starts_with(prefix);
}

std::string shown(const std::filesystem::path& p) { return p.string(); }

// The encoding is checked here so that the JSON reader gets valid UTF-8; load adds the record's
// name and path to the error.
protocol::Result<std::string> read_utf8(const std::filesystem::path& path) {
    auto data = read_regular_file(path);
    if (!data) return protocol::fail(std::move(data.error().message));
    if (!protocol::text::is_valid_utf8(*data)) return protocol::fail("stream did not contain valid UTF-8");
    return std::move(*data);
}

// stat follows symbolic links, so a dangling link counts as absent. So does a path that stat fails
// on for another reason.
bool exists_by_metadata(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool is_persistent_machine_id(std::string_view id) { return persistent(id, "krm_"); }
bool is_persistent_installation_id(std::string_view id) { return persistent(id, "kri_"); }

// An absent file is a success with an empty optional, not an error. Where null_allowed_ is set, a
// file holding JSON null gives the same result; otherwise null goes to the parser of T like other
// text. Read and parse failures carry different contexts, so the message shows which step failed.
template <class T>
protocol::Result<std::optional<T>> FileStore<T>::load() const {
    if (!exists_by_metadata(path)) return std::optional<T>();
    auto text = read_utf8(path);
    if (!text) return std::unexpected(std::move(text.error()).context(std::string("read ") + what_ + " " + shown(path)));
    if (null_allowed_) {
        auto parsed = protocol::from_json<std::optional<T>>(*text);
        if (!parsed) return std::unexpected(std::move(parsed.error()).context(std::string("parse ") + what_ + " " + shown(path)));
        return *parsed;
    }
    auto parsed = protocol::from_json<T>(*text);
    if (!parsed) return std::unexpected(std::move(parsed.error()).context(std::string("parse ") + what_ + " " + shown(path)));
    return std::optional<T>(std::move(*parsed));
}

template <class T>
protocol::Status FileStore<T>::save(const T& record) const {
    // A bare file name has an empty parent and lies in the working directory, so there is no
    // directory to prepare.
    auto parent = path.parent_path();
    if (!parent.empty()) {
        if (auto ready = ensure_private_directory(parent); !ready) {
            // A refusal names the directory already.
            auto step = ready.error().kind<PrivateDirectoryStep>();
            if (step == PrivateDirectoryStep::Create) ready.error().context("create secret dir " + shown(parent));
            if (step == PrivateDirectoryStep::Restrict) ready.error().context("chmod secret dir " + shown(parent));
            return ready;
        }
    }
    auto written = write_secret_file_0600(path, protocol::to_pretty_json(record));
    if (!written) return std::unexpected(std::move(written.error()).context(std::string("write ") + what_ + " " + shown(path)));
    return {};
}

// Returns the record that was removed, or empty if there was no file. Because load runs first, a
// file that cannot be read or parsed makes reset fail and stays in place.
template <class T>
protocol::Result<std::optional<T>> FileStore<T>::reset() const {
    if (!exists_by_metadata(path)) return std::optional<T>();
    KRELO_TRY(std::optional<T> removed, load());
    std::error_code ec;
    // remove returns false without an error code when the file has vanished since the load; that
    // counts as success, as the file is gone either way.
    if (!std::filesystem::remove(path, ec) && ec)
        return std::unexpected(protocol::Error(os_error_text(ec.value())).context(std::string("remove ") + what_ + " " + shown(path)));
    return removed;
}

// The member functions are defined in this source file, so other files can link only against the
// types listed here. A store for a new record type needs its own line.
template class FileStore<LocalDeviceBinding>;
template class FileStore<LocalMachineBinding>;
template class FileStore<LocalConnectionBinding>;
template class FileStore<LocalSourceState>;
template class FileStore<protocol::LocalAccountBinding>;

}  // namespace krelo::core

// The quoted names are the keys in the files, so renaming one leaves files already written
// unreadable or loses the value. Renaming the C++ member alone does no harm.
template <>
struct krelo::protocol::Record<krelo::core::LocalDeviceBinding> {
    using T = krelo::core::LocalDeviceBinding;
    static constexpr std::string_view name = "LocalDeviceBinding";
    static constexpr auto fields = std::tuple{field("device_id", &T::device_id, Write::Always, Read::Required),
                                              field("machine_id", &T::machine_id, Write::NullWhenAbsent, Read::Optional),
                                              field("sources", &T::sources, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::core::LocalMachineBinding> {
    using T = krelo::core::LocalMachineBinding;
    static constexpr std::string_view name = "LocalMachineBinding";
    static constexpr auto fields =
        std::tuple{field("machine_id", &T::machine_id, Write::Always, Read::Required),
                   field("installation_id", &T::installation_id, Write::Always, Read::Required),
                   field("hardware_uuid", &T::hardware_uuid, Write::NullWhenAbsent, Read::Optional)};
};
// claim_code is left out of the file when absent, whereas an absent machine_id is written as null.
// api_base_url may be missing from a file and then takes the member's default.
template <>
struct krelo::protocol::Record<krelo::core::LocalConnectionBinding> {
    using T = krelo::core::LocalConnectionBinding;
    static constexpr std::string_view name = "LocalConnectionBinding";
    static constexpr auto fields =
        std::tuple{field("setup_run_id", &T::setup_run_id, Write::Always, Read::Required),
                   field("setup_run_token_expires_at", &T::setup_run_token_expires_at, Write::Always, Read::Required),
                   field("machine_id", &T::machine_id, Write::NullWhenAbsent, Read::Optional),
                   field("claim_code", &T::claim_code, Write::OmitWhenAbsent, Read::Optional),
                   field("api_base_url", &T::api_base_url, Write::Always, Read::Defaulted)};
};
// Neither field is required on reading, so a state file may lack both.
template <>
struct krelo::protocol::Record<krelo::core::LocalSourceState> {
    using T = krelo::core::LocalSourceState;
    static constexpr std::string_view name = "LocalSourceState";
    static constexpr auto fields =
        std::tuple{field("first_seen_at", &T::first_seen_at, Write::NullWhenAbsent, Read::Optional),
                   field("last_health", &T::last_health, Write::NullWhenAbsent, Read::Optional)};
};

KRELO_RECORD_CODEC(krelo::core::LocalDeviceBinding);
KRELO_RECORD_CODEC(krelo::core::LocalMachineBinding);
KRELO_RECORD_CODEC(krelo::core::LocalConnectionBinding);
KRELO_RECORD_CODEC(krelo::core::LocalSourceState);
