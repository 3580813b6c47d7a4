// Telemetry ingest keys handed to the daemon, one per source. In Keychain
// mode the secret lives in the Keychain and the index keeps an empty file per
// key, so keys can be listed without reading a secret; in file mode the index
// file holds the secret itself. Messages never carry a secret.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "krelo-core/process_runner.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

using protocol::SourceKind;

struct KeychainRemoval {
    enum class Outcome { Removed, Missing, Failed };
    Outcome outcome = Outcome::Missing;
    std::string detail;  // why, when Failed (never the secret)
};

// The generic-password operations the store needs.
class TelemetryKeychain {
public:
    virtual ~TelemetryKeychain() = default;
    // The failure's description, or none when the item was added. A failure
    // names what could not be done where the Keychain says more than a
    // status (the stand-in's file and the system's reason).
    virtual std::optional<std::string> add(const std::string& service, const std::string& account,
                                           const std::string& secret) = 0;
    virtual KeychainRemoval remove(const std::string& service, const std::string& account) = 0;
    // Removes one item of the service whatever its account.
    virtual KeychainRemoval remove_any(const std::string& service) = 0;
};

// The platform Keychain, with the security tool as the fallback for a
// deletion the Keychain refuses, and for the by-service sweep.
std::shared_ptr<TelemetryKeychain> platform_telemetry_keychain();

struct TelemetryKeychainError {
    enum class Kind { UnsupportedSource, EmptyKeyId, Missing, InvalidUtf8, Io, Store };
    Kind kind = Kind::Store;
    SourceKind source = SourceKind::Pi;  // UnsupportedSource
    std::filesystem::path path;          // Io
    std::string detail;                  // Io: the system error; Store: the text
    std::string display() const;
};

template <class T>
using KeyResult = std::variant<T, TelemetryKeychainError>;

struct TelemetryKeyRef {
    std::string key_id;
    SourceKind source = SourceKind::Codex;
    friend bool operator==(const TelemetryKeyRef&, const TelemetryKeyRef&) = default;
    // "keychain://<service>/<key id>".
    std::string label() const;
};

struct TelemetryKeySweepResult {
    std::vector<TelemetryKeyRef> removed;
    std::vector<TelemetryKeyRef> missing;
    std::vector<std::string> unindexed_removed;
    std::vector<std::string> errors;
};

std::optional<std::string_view> telemetry_service(SourceKind source);
std::string escape_key_id(std::string_view key_id);
std::string unescape_key_id(std::string_view file_name);
// The security tool's way of saying the item was not there.
bool security_cli_delete_reports_missing(const core::ExitStatus& status, const std::string& stderr_bytes);

class TelemetryKeyStore {
public:
    TelemetryKeyStore(std::filesystem::path root, bool use_keychain, std::shared_ptr<TelemetryKeychain> keychain = {});
    // KRELO_TELEMETRY_KEY_STORE_DIR selects file mode in that directory;
    // otherwise Keychain mode under the support directory, on the platform Keychain.
    static TelemetryKeyStore production();

    std::optional<TelemetryKeychainError> save(SourceKind source, std::string_view key_id, std::string_view secret);
    KeyResult<bool> remove(SourceKind source, std::string_view key_id);
    KeyResult<std::optional<std::string>> latest_key_id(SourceKind source);
    KeyResult<std::vector<TelemetryKeyRef>> indexed_refs();
    KeyResult<TelemetryKeySweepResult> sweep_all();

    const std::filesystem::path& root() const { return root_; }
    bool use_keychain() const { return use_keychain_; }

private:
    std::filesystem::path file_path(const TelemetryKeyRef& ref) const;
    std::optional<TelemetryKeychainError> ensure_file_parent(const std::filesystem::path& path);
    KeyResult<bool> delete_file_secret(const TelemetryKeyRef& ref);
    KeyResult<bool> delete_keychain_secret(SourceKind source, const std::string& key_id);
    KeyResult<bool> remove_locked(SourceKind source, std::string_view key_id);
    KeyResult<std::vector<TelemetryKeyRef>> indexed_refs_locked();
    void prune_other_keys_for_source(const TelemetryKeyRef& keep);

    std::filesystem::path root_;
    bool use_keychain_;
    std::shared_ptr<TelemetryKeychain> keychain_;
};

}  // namespace krelo::service
