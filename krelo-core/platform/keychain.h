// Generic-password items keyed by service and account, with the two statuses
// callers rely on: item not found and duplicate item. On this machine the
// items are 0600 files in a 0700 directory (see FileKeychain); tests install
// their own Keychain to simulate failures and hangs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krelo::platform {

inline constexpr int kKeychainOk = 0;
inline constexpr int kKeychainDuplicateItem = -25299;
inline constexpr int kKeychainItemNotFound = -25300;
inline constexpr int kKeychainIoError = -36;

struct KeychainFind {
    int status = kKeychainOk;
    std::string data;  // raw bytes, when status is kKeychainOk
};

class Keychain {
public:
    virtual ~Keychain() = default;
    virtual KeychainFind find_generic_password(const std::string& service, const std::string& account) = 0;
    // kKeychainDuplicateItem when the item exists.
    virtual int add_generic_password(const std::string& service, const std::string& account,
                                     const std::string& data) = 0;
    // kKeychainItemNotFound when the item is absent.
    virtual int update_generic_password(const std::string& service, const std::string& account,
                                        const std::string& data) = 0;
    virtual int delete_generic_password(const std::string& service, const std::string& account) = 0;
    // Removes one item of the service, whatever its account.
    virtual int delete_any_generic_password(const std::string& service) = 0;
    // What made this thread's last call fail with `status`, when there is
    // more to say than the status's message: the stand-in names the file
    // and the system's reason. (The macOS build has nothing more than the
    // status, whose message SecCopyErrorMessageString gives.)
    virtual std::optional<std::string> failure_detail(int status) const {
        (void)status;
        return std::nullopt;
    }
};

// The platform's message for a status, when it has one.
std::optional<std::string> keychain_status_message(int status);

// Items as files named by the hex of service and account.
class FileKeychain final : public Keychain {
public:
    explicit FileKeychain(std::filesystem::path dir) : dir_(std::move(dir)) {}
    KeychainFind find_generic_password(const std::string& service, const std::string& account) override;
    int add_generic_password(const std::string& service, const std::string& account, const std::string& data) override;
    int update_generic_password(const std::string& service, const std::string& account,
                                const std::string& data) override;
    int delete_generic_password(const std::string& service, const std::string& account) override;
    int delete_any_generic_password(const std::string& service) override;
    // "failed to write <file>: <reason>" after an I/O error of this thread's last call.
    std::optional<std::string> failure_detail(int status) const override;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path item_path(const std::string& service, const std::string& account) const;
    int write_item(const std::filesystem::path& path, const std::string& data);
    std::filesystem::path dir_;
};

// The directory of the stand-in: the support directory joined with "keychain".
std::filesystem::path default_keychain_dir();

// The Keychain in use: the installed one, else a FileKeychain on
// default_keychain_dir() (resolved on each call).
std::shared_ptr<Keychain> keychain();

// Installs a Keychain for the life of the object (tests).
class ScopedKeychain {
public:
    explicit ScopedKeychain(std::shared_ptr<Keychain> keychain);
    ~ScopedKeychain();
    ScopedKeychain(const ScopedKeychain&) = delete;
    ScopedKeychain& operator=(const ScopedKeychain&) = delete;

private:
    std::shared_ptr<Keychain> previous_;
};

}  // namespace krelo::platform
