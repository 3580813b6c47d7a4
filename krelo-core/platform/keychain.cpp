#include "krelo-core/platform/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "krelo-core/account_store.h"
#include "krelo-core/atomic_file.h"
#include "krelo-core/file_read.h"
#include "krelo-core/support_paths.h"

namespace krelo::platform {
namespace {

std::string hex(const std::string& s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::mutex& install_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Keychain>& installed() {
    static std::shared_ptr<Keychain> k;
    return k;
}

// Serialises the stand-in's add/update so that "add" reports a duplicate
// exactly when an item exists.
std::mutex& file_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::optional<std::string> keychain_status_message(int status) {
    switch (status) {
        case kKeychainOk: return "No error.";
        case kKeychainDuplicateItem: return "The specified item already exists in the keychain.";
        case kKeychainItemNotFound: return "The specified item could not be found in the keychain.";
        case kKeychainIoError: return "I/O error.";
        default: return std::nullopt;
    }
}

std::filesystem::path FileKeychain::item_path(const std::string& service, const std::string& account) const {
    return dir_ / (hex(service) + "." + hex(account));
}

int FileKeychain::write_item(const std::filesystem::path& path, const std::string& data) {
    if (core::make_directories(dir_, 0700) != 0 || ::chmod(dir_.c_str(), 0700) != 0) return kKeychainIoError;
    return core::write_secret_file_0600(path, data) ? kKeychainOk : kKeychainIoError;
}

KeychainFind FileKeychain::find_generic_password(const std::string& service, const std::string& account) {
    std::lock_guard lock(file_mutex());
    auto data = core::read_regular_file(item_path(service, account));
    if (!data)
        return {data.error().os_error == ENOENT || data.error().os_error == ENOTDIR ? kKeychainItemNotFound
                                                                                    : kKeychainIoError,
                {}};
    return {kKeychainOk, std::move(*data)};
}

int FileKeychain::add_generic_password(const std::string& service, const std::string& account,
                                       const std::string& data) {
    std::lock_guard lock(file_mutex());
    auto path = item_path(service, account);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return kKeychainDuplicateItem;
    return write_item(path, data);
}

int FileKeychain::update_generic_password(const std::string& service, const std::string& account,
                                          const std::string& data) {
    std::lock_guard lock(file_mutex());
    auto path = item_path(service, account);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return kKeychainItemNotFound;
    return write_item(path, data);
}

int FileKeychain::delete_generic_password(const std::string& service, const std::string& account) {
    std::lock_guard lock(file_mutex());
    if (::unlink(item_path(service, account).c_str()) == 0) return kKeychainOk;
    return errno == ENOENT || errno == ENOTDIR ? kKeychainItemNotFound : kKeychainIoError;
}

int FileKeychain::delete_any_generic_password(const std::string& service) {
    std::lock_guard lock(file_mutex());
    std::error_code ec;
    std::string prefix = hex(service) + ".";
    std::filesystem::directory_iterator it(dir_, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory ? kKeychainItemNotFound : kKeychainIoError;
    for (const auto& entry : it) {
        auto name = entry.path().filename().string();
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find(".tmp.") == std::string::npos) {
            return ::unlink(entry.path().c_str()) == 0 ? kKeychainOk : kKeychainIoError;
        }
    }
    return kKeychainItemNotFound;
}

std::filesystem::path default_keychain_dir() { return core::default_support_dir() / "keychain"; }

std::shared_ptr<Keychain> keychain() {
    {
        std::lock_guard lock(install_mutex());
        if (installed()) return installed();
    }
    return std::make_shared<FileKeychain>(default_keychain_dir());
}

ScopedKeychain::ScopedKeychain(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(install_mutex());
    previous_ = std::exchange(installed(), std::move(keychain));
}

ScopedKeychain::~ScopedKeychain() {
    std::lock_guard lock(install_mutex());
    installed() = std::move(previous_);
}

}  // namespace krelo::platform
