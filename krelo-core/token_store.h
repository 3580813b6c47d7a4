// Secrets kept on this machine: Keychain items mirrored in owner-only files
// (KeychainSecretStore), the control-token file (FileControlTokenStore), and
// the control token's generation and first-start creation.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace krelo::core {

inline constexpr const char* kKeychainService = "local.krelo.service";
// The accounts of the daemon's own items under kKeychainService.
inline constexpr const char* kControlTokenAccount = "control-token";
inline constexpr const char* kSetupRunTokenAccount = "setup-run-token";
inline constexpr const char* kRelayDeviceSecretAccount = "relay-device-secret";

class TokenStoreError {
public:
    enum class Kind { Missing, Store, InvalidUtf8 };
    static TokenStoreError missing() { return TokenStoreError(Kind::Missing, {}); }
    static TokenStoreError store(std::string message) { return TokenStoreError(Kind::Store, std::move(message)); }
    static TokenStoreError invalid_utf8() { return TokenStoreError(Kind::InvalidUtf8, {}); }

    Kind kind() const { return kind_; }
    // The message of a Store error (never a secret).
    const std::string& detail() const { return detail_; }
    // "control token is missing", "control token store failed: {}", "control token is not valid UTF-8".
    std::string display() const;
    // "Missing", "Store(\"...\")", "InvalidUtf8".
    std::string debug() const;
    friend bool operator==(const TokenStoreError&, const TokenStoreError&) = default;

private:
    TokenStoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <class T>
using TokenResult = std::expected<T, TokenStoreError>;
using TokenStatus = std::expected<void, TokenStoreError>;

// The bound on one Keychain operation: 8 seconds; tests shorten it.
std::chrono::milliseconds keychain_timeout();
class ScopedKeychainTimeout {
public:
    explicit ScopedKeychainTimeout(std::chrono::milliseconds timeout);
    ~ScopedKeychainTimeout();
    ScopedKeychainTimeout(const ScopedKeychainTimeout&) = delete;
    ScopedKeychainTimeout& operator=(const ScopedKeychainTimeout&) = delete;

private:
    std::chrono::milliseconds previous_;
};

// Runs `operation` on a detached worker and waits at most keychain_timeout();
// then Store "keychain {operation} timed out for {account}". An abandoned
// worker's result is dropped when it arrives.
TokenResult<std::string> run_keychain_with_timeout(const std::string& operation, const std::string& account,
                                                   std::function<TokenResult<std::string>()> work);

TokenResult<std::string> keychain_load(const std::string& account);
TokenStatus keychain_save(const std::string& account, const std::string& secret);
TokenStatus keychain_delete(const std::string& account);

// KRELO_SERVICE_SECRET_FALLBACK_DIR (raw; empty counts as unset, a relative
// one is refused), else support dir/secrets; the account with every
// character outside [A-Za-z0-9-] made "_".
std::filesystem::path file_secret_path(const std::string& account);
// A refused directory override (named_directory, support_paths.h) is a
// Store error naming the variable; nothing is read, written or removed.
TokenResult<std::string> load_file_secret(const std::string& account);
TokenStatus save_file_secret(const std::string& account, const std::string& secret);
TokenStatus set_user_only_directory_permissions(const std::filesystem::path& dir);

// Shared by the secret files and the control-token file. A file not owned by
// the euid, or writable by group or others, is refused as a Store error. The
// writers ready the parent with ensure_private_directory (support_paths.h).
TokenResult<std::string> read_secret_file(const std::filesystem::path& path);
TokenStatus write_secret_file(const std::filesystem::path& path, const std::string& secret);
// Creates the file only where none exists, whole or not at all (mode 0600):
// true when this call created it, false when a file was already there. On a
// file system without hard links the creators take turns under a lock on
// the file instead, and the first one's secret stays.
TokenResult<bool> create_secret_file(const std::filesystem::path& path, const std::string& secret);

// The hard link create_secret_file publishes a file with (link(2)); tests
// stand in a file system without hard links.
using LinkFunction = int (*)(const char* from, const char* to);
class ScopedLinkFunction {
public:
    explicit ScopedLinkFunction(LinkFunction link);
    ~ScopedLinkFunction();
    ScopedLinkFunction(const ScopedLinkFunction&) = delete;
    ScopedLinkFunction& operator=(const ScopedLinkFunction&) = delete;

private:
    LinkFunction previous_;
};

class KeychainSecretStore {
public:
    explicit KeychainSecretStore(std::string account) : account(std::move(account)) {}
    TokenResult<std::string> load() const;
    TokenStatus save(const std::string& secret) const;
    TokenStatus delete_secret() const;
    std::string account;
};

class FileControlTokenStore {
public:
    explicit FileControlTokenStore(std::filesystem::path path) : path(std::move(path)) {}
    TokenResult<std::string> load() const { return read_secret_file(path); }
    TokenStatus save(const std::string& token) const { return write_secret_file(path, token); }
    std::filesystem::path path;
};

// 32 bytes of getentropy as 64 lower-case hex digits.
TokenResult<std::string> generate_control_token();
// KRELO_SERVICE_CONTROL_TOKEN as given; else the control-token file of the
// support directory, created on first use (a blank file counts as none): of
// processes creating it at once, the first creation wins and the others
// answer its token.
TokenResult<std::string> load_or_create_control_token();

}  // namespace krelo::core
