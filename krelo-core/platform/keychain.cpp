/*
 * Keeps each secret in a file of its own and turns file errors into keychain statuses. Each
 * operation on items takes the process-wide mutex and clears this thread's failure text before it
 * touches a file; add and update differ only in the existence check ahead of their shared write.
 * keychain() hands out the installed object or a new file-backed one, which may be short-lived
 * because the mutex and the failure text live outside it.
 */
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

// Two lower-case digits per byte, so that no slash or dot of a service or account reaches the file
// name: "a/b" becomes 612f62. The loop variable is unsigned because a negative char would index
// before the table.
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
// Read and replaced only with install_mutex held; null means that no Keychain is installed.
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

// What the stand-in could not do in this thread's last call, which the
// status alone does not say. Every call starts by clearing it.
thread_local std::optional<std::string> t_last_failure;

// Records the detail and returns the status together, so that a failing step can report both in
// one return statement.
int io_failure(std::string_view what, const std::filesystem::path& path, std::string reason) {
    t_last_failure = std::string(what) + " " + path.string() + ": " + std::move(reason);
    return kKeychainIoError;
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

// The dot is no hex digit, so it keeps the two parts apart: "ab" with "c" gives 6162.63, "a" with
// "bc" gives 61.6263.
std::filesystem::path FileKeychain::item_path(const std::string& service, const std::string& account) const {
    return dir_ / (hex(service) + "." + hex(account));
}

// The text belongs to the thread, not to this object: ask on the thread that made the call, before
// it calls any FileKeychain again.
std::optional<std::string> FileKeychain::failure_detail(int status) const {
    if (status != kKeychainIoError) return std::nullopt;
    return t_last_failure;
}

int FileKeychain::write_item(const std::filesystem::path& path, const std::string& data) {
    if (const int err = core::make_directories(dir_, 0700); err != 0)
        return io_failure("failed to create", dir_, core::os_error_text(err));
    // Done on every write, so a directory that already stood there with a wider mode is narrowed
    // before the secret goes in.
    if (::chmod(dir_.c_str(), 0700) != 0) return io_failure("failed to set the mode of", dir_, core::os_error_text(errno));
    if (auto written = core::write_secret_file_0600(path, data); !written)
        return io_failure("failed to write", path, written.error().message());
    return kKeychainOk;
}

KeychainFind FileKeychain::find_generic_password(const std::string& service, const std::string& account) {
    std::lock_guard lock(file_mutex());
    t_last_failure.reset();
    const auto path = item_path(service, account);
    auto data = core::read_regular_file(path);
    if (!data) {
        // ENOTDIR means that a parent of the path is not a directory, so no item can exist there
        // either.
        if (data.error().os_error == ENOENT || data.error().os_error == ENOTDIR) return {kKeychainItemNotFound, {}};
        return {io_failure("failed to read", path, data.error().message), {}};
    }
    return {kKeychainOk, std::move(*data)};
}

int FileKeychain::add_generic_password(const std::string& service, const std::string& account,
                                       const std::string& data) {
    std::lock_guard lock(file_mutex());
    t_last_failure.reset();
    auto path = item_path(service, account);
    struct stat st{};
    // lstat does not follow links, so even a dangling link at this path counts as an existing
    // item.
    if (::lstat(path.c_str(), &st) == 0) return kKeychainDuplicateItem;
    return write_item(path, data);
}

int FileKeychain::update_generic_password(const std::string& service, const std::string& account,
                                          const std::string& data) {
    std::lock_guard lock(file_mutex());
    t_last_failure.reset();
    auto path = item_path(service, account);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return kKeychainItemNotFound;
    return write_item(path, data);
}

int FileKeychain::delete_generic_password(const std::string& service, const std::string& account) {
    std::lock_guard lock(file_mutex());
    t_last_failure.reset();
    const auto path = item_path(service, account);
    if (::unlink(path.c_str()) == 0) return kKeychainOk;
    if (errno == ENOENT || errno == ENOTDIR) return kKeychainItemNotFound;
    return io_failure("failed to remove", path, core::os_error_text(errno));
}

int FileKeychain::delete_any_generic_password(const std::string& service) {
    std::lock_guard lock(file_mutex());
    t_last_failure.reset();
    std::error_code ec;
    // The dot ends the service part: "a" gives "61.", which does not match the items of "ab",
    // whose names start with "6162.".
    std::string prefix = hex(service) + ".";
    std::filesystem::directory_iterator it(dir_, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return kKeychainItemNotFound;
        return io_failure("failed to list", dir_, core::os_error_text(ec.value()));
    }
    for (const auto& entry : it) {
        auto name = entry.path().filename().string();
        // An item's name is hex digits and one dot, so the ".tmp." test cannot pass over an item.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find(".tmp.") == std::string::npos) {
            // Stops at the first match, in whatever order the directory lists them; to clear a
            // service, a caller repeats the call until it answers kKeychainItemNotFound.
            if (::unlink(entry.path().c_str()) == 0) return kKeychainOk;
            return io_failure("failed to remove", entry.path(), core::os_error_text(errno));
        }
    }
    return kKeychainItemNotFound;
}

std::filesystem::path default_keychain_dir() { return core::default_support_dir() / "keychain"; }

std::shared_ptr<Keychain> keychain() {
    {
        std::lock_guard lock(install_mutex());
        // Returns a copy of the shared pointer made under the lock, so the object outlives the
        // scope that installed it for as long as the caller holds on to it.
        if (installed()) return installed();
    }
    return std::make_shared<FileKeychain>(default_keychain_dir());
}

ScopedKeychain::ScopedKeychain(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(install_mutex());
    // A null argument hides an outer installed Keychain, and keychain() then gives the file-backed
    // one.
    previous_ = std::exchange(installed(), std::move(keychain));
}

// Scopes must end in the reverse order of their creation. If A is installed, then B, and A's scope
// ends first, B is uninstalled early and the end of B's scope puts A back for good.
ScopedKeychain::~ScopedKeychain() {
    std::lock_guard lock(install_mutex());
    installed() = std::move(previous_);
}

}  // namespace krelo::platform
