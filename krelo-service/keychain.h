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

#include "protocol/shared_enums.h"

namespace krelo::service {

using protocol::SourceKind;

// The generic-password operations the store needs; statuses as the Keychain
// gives them (0 ok, -25300 item not found).
class TelemetryKeychain {
public:
    virtual ~TelemetryKeychain() = default;
    virtual int add(const std::string& service, const std::string& account, const std::string& secret) = 0;
    virtual int remove(const std::string& service, const std::string& account) = 0;
    // Removes one item of the service whatever its account.
    virtual int remove_any(const std::string& service) = 0;
    virtual std::string describe(int status) = 0;
};

inline constexpr int kItemNotFound = -25300;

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

class TelemetryKeyStore {
public:
    TelemetryKeyStore(std::filesystem::path root, bool use_keychain, std::shared_ptr<TelemetryKeychain> keychain = {});
    // KRELO_TELEMETRY_KEY_STORE_DIR selects file mode in that directory;
    // otherwise Keychain mode under the support directory.
    static TelemetryKeyStore production(const std::filesystem::path& support_dir,
                                        std::shared_ptr<TelemetryKeychain> keychain);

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
