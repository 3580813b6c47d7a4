#include "krelo-core/token_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "krelo-core/account_store.h"
#include "krelo-core/atomic_file.h"
#include "krelo-core/clock.h"
#include "krelo-core/file_read.h"
#include "krelo-core/platform/keychain.h"
#include "krelo-core/platform/security_tool.h"
#include "krelo-core/support_paths.h"
#include "protocol/text.h"

namespace krelo::core {
namespace {

namespace text = protocol::text;

std::atomic<long long> g_keychain_timeout_ms{8000};
std::atomic<LinkFunction> g_link{::link};

std::string keychain_message(int status) {
    return platform::keychain_status_message(status).value_or("error code " + std::to_string(status));
}

TokenStatus as_status(const TokenResult<std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

std::string TokenStoreError::display() const {
    switch (kind_) {
        case Kind::Missing: return "control token is missing";
        case Kind::Store: return "control token store failed: " + detail_;
        case Kind::InvalidUtf8: return "control token is not valid UTF-8";
    }
    return {};
}

std::string TokenStoreError::debug() const {
    switch (kind_) {
        case Kind::Missing: return "Missing";
        case Kind::Store: return "Store(\"" + detail_ + "\")";
        case Kind::InvalidUtf8: return "InvalidUtf8";
    }
    return {};
}

std::chrono::milliseconds keychain_timeout() { return std::chrono::milliseconds(g_keychain_timeout_ms.load()); }

ScopedKeychainTimeout::ScopedKeychainTimeout(std::chrono::milliseconds timeout) : previous_(keychain_timeout()) {
    g_keychain_timeout_ms = timeout.count();
}
ScopedKeychainTimeout::~ScopedKeychainTimeout() { g_keychain_timeout_ms = previous_.count(); }

TokenResult<std::string> run_keychain_with_timeout(const std::string& operation, const std::string& account,
                                                   std::function<TokenResult<std::string>()> work) {
    auto timed_out = [&] {
        return std::unexpected(TokenStoreError::store("keychain " + operation + " timed out for " + account));
    };
    auto promise = std::make_shared<std::promise<TokenResult<std::string>>>();
    auto future = promise->get_future();
    try {
        std::thread([promise, work = std::move(work)]() mutable {
            try {
                promise->set_value(work());
            } catch (...) {
                // Ends without a result; the caller sees the time-out text.
            }
        }).detach();
    } catch (const std::system_error&) {
        // No worker: treated like a Keychain that does not answer.
        return timed_out();
    }
    if (future.wait_for(keychain_timeout()) != std::future_status::ready) return timed_out();
    try {
        return future.get();
    } catch (const std::future_error&) {
        return timed_out();
    }
}

TokenResult<std::string> keychain_load(const std::string& account) {
    auto found = platform::keychain()->find_generic_password(kKeychainService, account);
    if (found.status == platform::kKeychainItemNotFound) return std::unexpected(TokenStoreError::missing());
    if (found.status != platform::kKeychainOk)
        return std::unexpected(TokenStoreError::store(keychain_message(found.status)));
    if (!text::is_valid_utf8(found.data)) return std::unexpected(TokenStoreError::invalid_utf8());
    return found.data;
}

TokenStatus keychain_save(const std::string& account, const std::string& secret) {
    auto kc = platform::keychain();
    int status = kc->add_generic_password(kKeychainService, account, secret);
    if (status == platform::kKeychainDuplicateItem) status = kc->update_generic_password(kKeychainService, account, secret);
    if (status != platform::kKeychainOk) return std::unexpected(TokenStoreError::store(keychain_message(status)));
    return {};
}

TokenStatus keychain_delete(const std::string& account) {
    int status = platform::keychain()->delete_generic_password(kKeychainService, account);
    if (status == platform::kKeychainOk || status == platform::kKeychainItemNotFound) return {};
    std::string framework = keychain_message(status);
    auto run = platform::security_delete_generic_password(kKeychainService, account);
    if (!run)
        return std::unexpected(
            TokenStoreError::store(framework + "; security CLI delete fallback failed: " + run.error().message()));
    if (run->status.success() || (run->status.exited && run->status.code == 44)) return {};
    std::string err = text::ascii_lower(text::lossy_utf8(run->stderr_bytes));
    if (err.find("could not be found") != std::string::npos || err.find("item not found") != std::string::npos)
        return {};
    std::string detail(text::trim(text::lossy_utf8(run->stderr_bytes)));
    if (detail.empty()) detail = text::trim(text::lossy_utf8(run->stdout_bytes));
    if (detail.empty()) detail = "security exited with status " + run->status.describe();
    return std::unexpected(TokenStoreError::store(framework + "; security CLI delete fallback failed: " + detail));
}

std::filesystem::path file_secret_path(const std::string& account) {
    // Raw bytes, untrimmed; an empty value counts as unset and a relative
    // one is refused, since either would put the secrets in the working
    // directory.
    std::filesystem::path dir =
        named_directory_or_refused(kSecretFallbackDirVariable).value_or(default_support_dir() / "secrets");
    std::string name;
    for (std::size_t i = 0; i < account.size();) {
        auto d = text::decode_at(account, i);
        char c = account[i];
        bool keep = d.length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
        name += keep ? c : '_';
        i += d.length;
    }
    return dir / name;
}

TokenResult<std::string> read_secret_file(const std::filesystem::path& path) {
    struct ::stat st {};
    auto data = read_regular_file(path, kMaxReadFileBytes, &st);
    if (!data) {
        if (data.error().os_error == ENOENT) return std::unexpected(TokenStoreError::missing());
        return std::unexpected(TokenStoreError::store(std::move(data.error().message)));
    }
    // Another user's file, or one others may rewrite, cannot be trusted.
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return std::unexpected(TokenStoreError::store(
            "refusing secret file that is not owned by this user or is writable by group or others"));
    if (!text::is_valid_utf8(*data)) return std::unexpected(TokenStoreError::store("stream did not contain valid UTF-8"));
    std::string_view trimmed = text::trim(*data);
    if (trimmed.empty()) return std::unexpected(TokenStoreError::missing());
    return std::string(trimmed);
}

TokenStatus set_user_only_directory_permissions(const std::filesystem::path& dir) {
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(TokenStoreError::store(os_error_text(errno)));
    return {};
}

namespace {

TokenStatus refusal_of(const char* variable) {
    if (auto named = named_directory(variable); !named)
        return std::unexpected(TokenStoreError::store(named.error().message()));
    return {};
}

// The refusal of a relative override among those a secret file's path
// follows, in the variable's words rather than those of the path standing in.
TokenStatus secret_directory_usable() {
    auto named = named_directory(kSecretFallbackDirVariable);
    if (!named) return std::unexpected(TokenStoreError::store(named.error().message()));
    if (*named) return {};
    return refusal_of(kSupportDirVariable);
}

// The secret's directory: created 0700, or made 0700 when it is ours; one the
// user named is only checked.
TokenStatus prepare_secret_parent(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    if (parent.empty()) return {};
    if (auto ready = ensure_private_directory(parent); !ready)
        return std::unexpected(TokenStoreError::store(ready.error().message()));
    return {};
}

}  // namespace

TokenStatus write_secret_file(const std::filesystem::path& path, const std::string& secret) {
    if (auto s = prepare_secret_parent(path); !s) return s;
    if (auto w = write_secret_file_0600(path, secret); !w)
        return std::unexpected(TokenStoreError::store(w.error().message()));
    return {};
}

namespace {

// Writes `secret` over the file unless a secret is there by now, under an
// exclusive lock on the file, which is created empty when missing (a reader
// takes an empty file for none). Creators that meet a blank file, or a file
// system without hard links, take turns here and each reads the path afresh
// once it holds the lock: the first one writes and the others find its
// secret. The atomic write replaces the locked file, so a later comer locks
// the new one and finds the secret as well. True when this call wrote.
TokenResult<bool> write_unless_secret_present(const std::filesystem::path& path, const std::string& secret) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(TokenStoreError::store(os_error_text(errno)));
    // Where the file system cannot lock either, the check and the write go
    // ahead unlocked: nothing better is left.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    TokenResult<bool> wrote = false;
    auto present = read_secret_file(path);
    if (!present && present.error().kind() == TokenStoreError::Kind::Missing) {
        if (auto w = write_secret_file_0600(path, secret); !w)
            wrote = std::unexpected(TokenStoreError::store(w.error().message()));
        else
            wrote = true;
    } else if (!present) {
        wrote = std::unexpected(present.error());
    }
    ::close(fd);
    return wrote;
}

}  // namespace

ScopedLinkFunction::ScopedLinkFunction(LinkFunction link) : previous_(g_link.exchange(link)) {}
ScopedLinkFunction::~ScopedLinkFunction() { g_link = previous_; }

TokenResult<bool> create_secret_file(const std::filesystem::path& path, const std::string& secret) {
    if (auto s = prepare_secret_parent(path); !s) return std::unexpected(s.error());
    // The whole secret is written and synchronised under a temporary name,
    // then linked to the target: link() never replaces, so the first creator
    // wins and no reader ever sees a partial file.
    std::filesystem::path temp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0; ++attempt) {
        temp = atomic_temp_path(path, ::getpid(), now_epoch_nanos(), attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 16))
            return std::unexpected(TokenStoreError::store(os_error_text(errno)));
    }
    int err = 0;
    if (!write_all(fd, secret) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    int link_err = 0;
    if (err == 0 && g_link.load()(temp.c_str(), path.c_str()) != 0) link_err = errno;
    ::unlink(temp.c_str());
    if (err != 0) return std::unexpected(TokenStoreError::store(os_error_text(err)));
    if (link_err == EEXIST) return false;
    if (link_err == EPERM || link_err == EOPNOTSUPP || link_err == ENOSYS)
        return write_unless_secret_present(path, secret);
    if (link_err != 0) return std::unexpected(TokenStoreError::store(os_error_text(link_err)));
    sync_parent_directory(path);
    return true;
}

TokenResult<std::string> load_file_secret(const std::string& account) {
    if (auto usable = secret_directory_usable(); !usable) return std::unexpected(usable.error());
    return read_secret_file(file_secret_path(account));
}

TokenStatus save_file_secret(const std::string& account, const std::string& secret) {
    if (auto usable = secret_directory_usable(); !usable) return usable;
    return write_secret_file(file_secret_path(account), secret);
}

TokenResult<std::string> KeychainSecretStore::load() const {
    auto file = load_file_secret(account);
    if (file || file.error().kind() != TokenStoreError::Kind::Missing) return file;
    std::string acct = account;
    auto kc = run_keychain_with_timeout("load", account, [acct] { return keychain_load(acct); });
    if (kc || kc.error().kind() == TokenStoreError::Kind::Missing) return kc;
    auto again = load_file_secret(account);
    if (again) return again;
    if (again.error().kind() == TokenStoreError::Kind::Missing) return kc;
    return again;
}

TokenStatus KeychainSecretStore::save(const std::string& secret) const {
    std::string acct = account;
    auto kc = as_status(run_keychain_with_timeout("save", account, [acct, secret]() -> TokenResult<std::string> {
        if (auto s = keychain_save(acct, secret); !s) return std::unexpected(s.error());
        return std::string();
    }));
    auto file = save_file_secret(account, secret);
    if (kc) {
        // An old mirror would otherwise win over the new Keychain value.
        if (!file) ::unlink(file_secret_path(account).c_str());
        return {};
    }
    if (file) return {};
    return std::unexpected(TokenStoreError::store(kc.error().display() + "; file fallback failed: " + file.error().display()));
}

TokenStatus KeychainSecretStore::delete_secret() const {
    std::string acct = account;
    auto kc = as_status(run_keychain_with_timeout("delete", account, [acct]() -> TokenResult<std::string> {
        if (auto s = keychain_delete(acct); !s) return std::unexpected(s.error());
        return std::string();
    }));
    TokenStatus file = secret_directory_usable();
    if (file && ::unlink(file_secret_path(account).c_str()) != 0 && errno != ENOENT)
        file = std::unexpected(TokenStoreError::store(os_error_text(errno)));
    if (kc) return file;
    if (file) return kc;
    return std::unexpected(TokenStoreError::store(kc.error().display() + "; file fallback failed: " + file.error().display()));
}

TokenResult<std::string> generate_control_token() {
    unsigned char bytes[32];
    if (::getentropy(bytes, sizeof bytes) != 0) return std::unexpected(TokenStoreError::store(os_error_text(errno)));
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TokenResult<std::string> load_or_create_control_token() {
    if (auto env = utf8_env("KRELO_SERVICE_CONTROL_TOKEN")) return *env;
    if (auto usable = refusal_of(kSupportDirVariable); !usable) return std::unexpected(usable.error());
    FileControlTokenStore store(default_support_dir() / "control-token");
    auto loaded = store.load();
    if (loaded || loaded.error().kind() != TokenStoreError::Kind::Missing) return loaded;
    auto token = generate_control_token();
    if (!token) return token;
    // Two daemons starting for the first time at once must end with one
    // token: the first to create the file wins, the other reads its token.
    auto created = create_secret_file(store.path, *token);
    if (!created) return std::unexpected(created.error());
    if (*created) return token;
    auto winner = store.load();
    if (winner || winner.error().kind() != TokenStoreError::Kind::Missing) return winner;
    // A blank file counts as no token: it is replaced, once, by whichever
    // starter holds its lock first.
    auto wrote = write_unless_secret_present(store.path, *token);
    if (!wrote) return std::unexpected(wrote.error());
    if (*wrote) return token;
    return store.load();
}

}  // namespace krelo::core
