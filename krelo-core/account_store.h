// The support directory and the binding files kept in it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/account_records.h"
#include "protocol/codec.h"
#include "protocol/result.h"
#include "protocol/source_health.h"

namespace krelo::core {

// KRELO_LOCAL_PLATFORM_SUPPORT_DIR exactly as given (a relative one is
// refused: named_directory_or_refused, support_paths.h); else
// HOME/Library/Application Support/Krelo; else per_user_temp_dir()/Krelo.
std::filesystem::path default_support_dir();
// default_support_dir()/sources
std::filesystem::path default_sources_dir();
// "<wire name>-state.json"
std::string source_state_file_name(std::string_view source_wire_name);
// KRELO_API_BASE_URL trimmed and without trailing "/", else the built-in
// API host base URL.
std::string default_connection_api_base_url();
// The built-in API host base URL (scheme and host only), a build setting.
std::string builtin_api_host_base_url();

struct LocalDeviceBinding {
    std::string device_id;
    std::optional<std::string> machine_id;
    std::vector<std::string> sources;
    friend bool operator==(const LocalDeviceBinding&, const LocalDeviceBinding&) = default;
};

struct LocalMachineBinding {
    std::string machine_id;
    std::string installation_id;
    std::optional<std::string> hardware_uuid;
    friend bool operator==(const LocalMachineBinding&, const LocalMachineBinding&) = default;
};

struct LocalConnectionBinding {
    std::string setup_run_id;
    std::string setup_run_token_expires_at;
    std::optional<std::string> machine_id;
    std::optional<std::string> claim_code;
    // A file without the key takes the default at the moment of reading.
    std::string api_base_url = default_connection_api_base_url();
    friend bool operator==(const LocalConnectionBinding&, const LocalConnectionBinding&) = default;
};

struct LocalSourceState {
    std::optional<std::string> first_seen_at;
    std::optional<protocol::SourceHealth> last_health;
    friend bool operator==(const LocalSourceState&, const LocalSourceState&) = default;
};

// Trimmed, at least 20 bytes, "krm_" / "kri_" prefix (case-sensitive).
bool is_persistent_machine_id(std::string_view id);
bool is_persistent_installation_id(std::string_view id);

// One JSON file per store; no caching. `what` names the record in the
// error contexts ("read device binding <path>").
template <class T>
class FileStore {
public:
    protocol::Result<std::optional<T>> load() const;
    protocol::Status save(const T& record) const;
    protocol::Result<std::optional<T>> reset() const;
    std::filesystem::path path;

protected:
    FileStore(std::filesystem::path p, const char* what, bool null_allowed)
        : path(std::move(p)), what_(what), null_allowed_(null_allowed) {}

private:
    const char* what_;
    bool null_allowed_;
};

struct FileDeviceStore : FileStore<LocalDeviceBinding> {
    FileDeviceStore() : FileDeviceStore(default_support_dir() / "device.json") {}
    explicit FileDeviceStore(std::filesystem::path p) : FileStore(std::move(p), "device binding", true) {}
};
struct FileAccountStore : FileStore<protocol::LocalAccountBinding> {
    FileAccountStore() : FileAccountStore(default_support_dir() / "account.json") {}
    explicit FileAccountStore(std::filesystem::path p) : FileStore(std::move(p), "account binding", false) {}
};
struct FileMachineStore : FileStore<LocalMachineBinding> {
    FileMachineStore() : FileMachineStore(default_support_dir() / "machine.json") {}
    explicit FileMachineStore(std::filesystem::path p) : FileStore(std::move(p), "machine binding", true) {}
    // Machine bindings are replaced, never reset.
    protocol::Result<std::optional<LocalMachineBinding>> reset() const = delete;
};
struct FileConnectionStore : FileStore<LocalConnectionBinding> {
    FileConnectionStore() : FileConnectionStore(default_support_dir() / "connection.json") {}
    explicit FileConnectionStore(std::filesystem::path p) : FileStore(std::move(p), "connection binding", true) {}
};
struct FileSourceStateStore : FileStore<LocalSourceState> {
    explicit FileSourceStateStore(std::filesystem::path p) : FileStore(std::move(p), "source state", true) {}
};

}  // namespace krelo::core

KRELO_RECORD(krelo::core::LocalDeviceBinding);
KRELO_RECORD(krelo::core::LocalMachineBinding);
KRELO_RECORD(krelo::core::LocalConnectionBinding);
KRELO_RECORD(krelo::core::LocalSourceState);
