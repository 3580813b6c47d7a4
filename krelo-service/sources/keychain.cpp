/*
 * Stores, lists and removes the telemetry keys of Codex and Claude Code, one directory per source
 * under a root. In Keychain mode the secret lies in the Keychain and an empty file named after the
 * escaped key id serves as its index entry; in file mode the file itself holds the secret. Listing
 * reads the directories in both modes, so a key without a file is not listed. Public operations
 * that change or list keys take one process-wide mutex and call the _locked variants inside.
 * PlatformTelemetryKeychain does the Keychain work, with the security command-line tool for
 * deletions the direct call cannot make or does not offer.
 */
#include "krelo-service/sources/keychain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "krelo-core/atomic_file.h"
#include "krelo-core/platform/keychain.h"
#include "krelo-core/platform/security_tool.h"
#include "krelo-core/process_runner.h"
#include "krelo-core/account_store.h"
#include "krelo-core/support_paths.h"
#include "protocol/text.h"

namespace krelo::service {
namespace fs = std::filesystem;
using Kind = TelemetryKeychainError::Kind;

namespace {

// One lock for every store in the process: two saves for one source must not
// interleave their write and prune, or each could prune the other's key.
std::mutex& store_mutex() {
    // Not recursive: code that already holds it must call remove_locked and indexed_refs_locked,
    // since remove and indexed_refs would lock it a second time.
    static std::mutex m;
    return m;
}

// Keys of this service have no index files in this store; sweep_all clears them through the
// Keychain alone.
constexpr std::string_view kDeviceSecretService = "krelo.telemetry.device-secret";
constexpr int kSweepLimit = 256;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Pi is just the filler for kinds that have no source to report: display() reads the source for
// UnsupportedSource only, and the path and detail only for the kinds that print them.
TelemetryKeychainError make_error(Kind kind, SourceKind source = SourceKind::Pi, fs::path path = {},
                                  std::string detail = {}) {
    TelemetryKeychainError e;
    e.kind = kind;
    e.source = source;
    e.path = std::move(path);
    e.detail = std::move(detail);
    return e;
}
// The error number is passed in rather than read from errno here, because building the strings
// first could change errno.
TelemetryKeychainError io_error(const fs::path& path, int err) {
    return make_error(Kind::Io, SourceKind::Pi, path, os_error(err));
}
TelemetryKeychainError store_error(std::string text) {
    return make_error(Kind::Store, SourceKind::Pi, {}, std::move(text));
}

std::string_view source_display(SourceKind s) {
    switch (s) {
        case SourceKind::Codex: return "Codex";
        case SourceKind::ClaudeCode: return "ClaudeCode";
        case SourceKind::Pi: break;
    }
    return "Pi";
}

// Neither "%" nor "/" is in this set. Escaping "%" keeps the encoding reversible, and escaping "/"
// keeps a key id from reaching into another directory.
bool safe_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Accepts both letter cases, though escape_key_id writes capitals; -1 marks a character that is no
// hex digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Checks shared by save and delete: a trimmed, non-empty id of a source that has keys.
KeyResult<std::string> checked_key_id(SourceKind source, std::string_view key_id) {
    // Trimming here makes save and remove agree on the name: " k1 " and "k1" mean the same key.
    // The empty check comes first, so an empty id for Pi gives EmptyKeyId, not UnsupportedSource.
    auto id = protocol::text::trim(key_id);
    if (id.empty()) return make_error(Kind::EmptyKeyId);
    if (!telemetry_service(source)) return make_error(Kind::UnsupportedSource, source);
    return std::string(id);
}

// The one atomic writer: the key is never half written, and its rename
// survives a power loss.
std::optional<TelemetryKeychainError> write_secret_file_0600(const fs::path& target, std::string_view bytes) {
    if (auto written = core::write_secret_file_0600(target, bytes); !written)
        return make_error(Kind::Io, SourceKind::Pi, target, written.error().message());
    return std::nullopt;
}

std::optional<TelemetryKeychainError> make_dir_0700(const fs::path& dir) {
    if (const int err = core::make_directories(dir, 0700); err != 0) return io_error(dir, err);
    // The mode passed at creation is narrowed by the umask and does not apply to a directory that
    // already exists, so chmod sets it outright.
    if (::chmod(dir.c_str(), 0700) != 0) return io_error(dir, errno);
    return std::nullopt;
}

}  // namespace

std::string TelemetryKeychainError::display() const {
    switch (kind) {
        case Kind::UnsupportedSource:
            return "telemetry key storage is unsupported for " + std::string(source_display(source));
        case Kind::EmptyKeyId: return "telemetry key id is required";
        case Kind::Missing: return "telemetry key is missing";
        case Kind::InvalidUtf8: return "telemetry key is not valid UTF-8";
        case Kind::Io:
            return "telemetry key file operation failed for " + protocol::text::lossy_utf8(path.native()) + ": " +
                   detail;
        case Kind::Store: return "telemetry key store operation failed: " + detail;
    }
    return {};
}

// The returned text is both the Keychain service and the directory name, so changing it would cut
// off keys already stored. sweep_all repeats the two names as literals, which must stay equal to
// these. No value means the source has no key storage, and checked_key_id relies on that.
std::optional<std::string_view> telemetry_service(SourceKind source) {
    switch (source) {
        case SourceKind::Codex: return "krelo-telemetry-key-codex";
        case SourceKind::ClaudeCode: return "krelo-telemetry-key-claude_code";
        case SourceKind::Pi: break;
    }
    return std::nullopt;
}

std::string TelemetryKeyRef::label() const {
    // The index never lists Pi, so a service always exists here.
    return "keychain://" + std::string(telemetry_service(source).value_or("")) + "/" + key_id;
}

// For example "a/b" becomes "a%2Fb" and ".k" becomes "%2Ek", while "a.k" stays as it is because
// its dot is not the first character.
std::string escape_key_id(std::string_view key_id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < key_id.size(); ++i) {
        // The byte must be unsigned: where char is signed, a byte above 0x7F would be negative and
        // the shift below would give an index outside the hex table.
        auto c = static_cast<unsigned char>(key_id[i]);
        // A leading "." would make the file look like one of our temp files
        // and hide the key from listing, pruning and the sweep.
        if (safe_byte(c) && !(i == 0 && c == '.')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string unescape_key_id(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Decodes "%" only when two hex digits follow: in "a%2Fb" they give 2 * 16 + 15 = 47,
        // which is "/". A "%" without them, as in "a%2", is kept as it stands, so names not
        // written by escape_key_id can still be listed.
        if (name[i] == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 && hex_value(name[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return protocol::text::lossy_utf8(out);
}

TelemetryKeyStore::TelemetryKeyStore(fs::path root, bool use_keychain, std::shared_ptr<TelemetryKeychain> keychain)
    : root_(std::move(root)), use_keychain_(use_keychain), keychain_(std::move(keychain)) {}

// With the variable set, secrets are written to files under that directory and the Keychain is
// left alone. Otherwise the Keychain holds them and the support directory holds the index.
TelemetryKeyStore TelemetryKeyStore::production() {
    if (const char* dir = std::getenv("KRELO_TELEMETRY_KEY_STORE_DIR")) return TelemetryKeyStore(dir, false);
    return TelemetryKeyStore(core::default_support_dir() / "telemetry-keys", true, platform_telemetry_keychain());
}

// Expects a ref whose source has a service, as checked_key_id and the listing provide; for another
// source the service directory would drop out of the path.
fs::path TelemetryKeyStore::file_path(const TelemetryKeyRef& ref) const {
    return root_ / std::string(telemetry_service(ref.source).value_or("")) / escape_key_id(ref.key_id);
}

std::optional<TelemetryKeychainError> TelemetryKeyStore::ensure_file_parent(const fs::path& path) {
    if (!path.has_parent_path()) return std::nullopt;
    // Root and service directory are handled one after the other, so that both end up with mode
    // 0700 and not just the inner one.
    if (auto e = make_dir_0700(root_)) return e;
    return make_dir_0700(path.parent_path());
}

KeyResult<bool> TelemetryKeyStore::delete_file_secret(const TelemetryKeyRef& ref) {
    auto path = file_path(ref);
    if (::unlink(path.c_str()) == 0) return true;
    // A file that is already gone gives false instead of an error, so removing the same key twice
    // is harmless.
    if (errno == ENOENT) return false;
    return io_error(path, errno);
}

KeyResult<bool> TelemetryKeyStore::delete_keychain_secret(SourceKind source, const std::string& key_id) {
    auto service = telemetry_service(source);
    if (!service) return make_error(Kind::UnsupportedSource, source);
    if (!keychain_) return store_error("no keychain is available");
    auto r = keychain_->remove(std::string(*service), key_id);
    if (r.outcome == KeychainRemoval::Outcome::Removed) return true;
    if (r.outcome == KeychainRemoval::Outcome::Missing) return false;
    return store_error(r.detail);
}

// Stores the secret first and prunes the source's other keys last, so a save that fails leaves
// those other keys in place. The mutex is held throughout, as the prune would otherwise race with
// a second save.
std::optional<TelemetryKeychainError> TelemetryKeyStore::save(SourceKind source, std::string_view key_id,
                                                              std::string_view secret) {
    auto checked = checked_key_id(source, key_id);
    if (auto* e = std::get_if<TelemetryKeychainError>(&checked)) return *e;
    TelemetryKeyRef ref{std::get<std::string>(checked), source};
    std::lock_guard lock(store_mutex());
    auto path = file_path(ref);
    // An item of the same name is deleted before the add so that the new secret takes its place.
    // The result of that delete is ignored, as there is usually nothing to delete, and the add
    // decides whether the save works.
    if (use_keychain_) {
        (void)delete_keychain_secret(source, ref.key_id);
        if (!keychain_) return store_error("no keychain is available");
        if (auto failed = keychain_->add(std::string(*telemetry_service(source)), ref.key_id, std::string(secret)))
            return store_error(*failed);
        // The empty file is what makes the Keychain item visible to listing and pruning. If it
        // cannot be written, the item is taken out again, since no later listing would lead to it.
        auto failed = ensure_file_parent(path);
        if (!failed) failed = write_secret_file_0600(path, "");
        if (failed) {
            (void)delete_keychain_secret(source, ref.key_id);
            return failed;
        }
    } else {
        if (auto e = ensure_file_parent(path)) return e;
        if (auto e = write_secret_file_0600(path, secret)) return e;
    }
    // Failures while pruning are not reported, because the new key is already stored; an old key
    // that could not be removed stays until the next save or sweep.
    prune_other_keys_for_source(ref);
    return std::nullopt;
}

// Must run with the mutex held, as save does. It keeps a single key per source and leaves the
// other source's keys untouched.
void TelemetryKeyStore::prune_other_keys_for_source(const TelemetryKeyRef& keep) {
    auto refs = indexed_refs_locked();
    auto* list = std::get_if<std::vector<TelemetryKeyRef>>(&refs);
    if (list == nullptr) return;
    for (const auto& r : *list)
        if (r.source == keep.source && r.key_id != keep.key_id) (void)remove_locked(r.source, r.key_id);
}

KeyResult<bool> TelemetryKeyStore::remove(SourceKind source, std::string_view key_id) {
    std::lock_guard lock(store_mutex());
    return remove_locked(source, key_id);
}

KeyResult<bool> TelemetryKeyStore::remove_locked(SourceKind source, std::string_view key_id) {
    auto checked = checked_key_id(source, key_id);
    if (auto* e = std::get_if<TelemetryKeychainError>(&checked)) return *e;
    TelemetryKeyRef ref{std::get<std::string>(checked), source};
    bool removed = false;
    // The Keychain item goes first. If that fails, the function returns with the index file still
    // there, so the key stays listed and can be tried again; the other order would leave an item
    // that no listing shows.
    if (use_keychain_) {
        auto k = delete_keychain_secret(source, ref.key_id);
        if (auto* e = std::get_if<TelemetryKeychainError>(&k)) return *e;
        removed = std::get<bool>(k);
    }
    auto f = delete_file_secret(ref);
    if (auto* e = std::get_if<TelemetryKeychainError>(&f)) return *e;
    // True when either place held something: an index file whose Keychain item had already
    // vanished still counts as removed.
    return removed || std::get<bool>(f);
}

KeyResult<std::vector<TelemetryKeyRef>> TelemetryKeyStore::indexed_refs() {
    std::lock_guard lock(store_mutex());
    return indexed_refs_locked();
}

KeyResult<std::vector<TelemetryKeyRef>> TelemetryKeyStore::indexed_refs_locked() {
    std::vector<TelemetryKeyRef> refs;
    // Pi is left out because it has no service; the dereference of telemetry_service below depends
    // on that.
    for (SourceKind source : {SourceKind::Codex, SourceKind::ClaudeCode}) {
        fs::path dir = root_ / std::string(*telemetry_service(source));
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) {
            // A missing directory means that no key has been saved for this source yet, so the
            // other source is still read.
            if (errno == ENOENT) continue;
            return io_error(dir, errno);
        }
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call, again at the end of the loop body because fstatat may
        // have set it.
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            struct stat st {};
            bool regular = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
            // Only regular files count, so "." and "..", subdirectories and symbolic links are
            // passed over. Names with a leading dot are temp files, and names that are not valid
            // UTF-8 are skipped because the lossy conversion changes them.
            if (regular && !name.starts_with(".") && protocol::text::lossy_utf8(name) == name)
                refs.push_back({unescape_key_id(name), source});
            errno = 0;
        }
        // Saved before closedir, which may overwrite errno.
        int err = errno;
        ::closedir(d);
        if (err != 0) return io_error(dir, err);
    }
    return refs;
}

// Latest means greatest in byte order, not newest in time: of "k10" and "k9" it returns "k9",
// because "9" sorts after "1". It takes no lock itself since indexed_refs does.
KeyResult<std::optional<std::string>> TelemetryKeyStore::latest_key_id(SourceKind source) {
    auto refs = indexed_refs();
    if (auto* e = std::get_if<TelemetryKeychainError>(&refs)) return *e;
    std::optional<std::string> latest;
    for (const auto& r : std::get<std::vector<TelemetryKeyRef>>(refs))
        if (r.source == source && (!latest || r.key_id > *latest)) latest = r.key_id;
    return latest;
}

// Removes the listed keys, then Keychain items that no file points to, then the emptied
// directories. Only a failed listing stops it; later failures are collected in errors and the
// sweep goes on.
KeyResult<TelemetryKeySweepResult> TelemetryKeyStore::sweep_all() {
    std::lock_guard lock(store_mutex());
    auto refs = indexed_refs_locked();
    if (auto* e = std::get_if<TelemetryKeychainError>(&refs)) return *e;
    TelemetryKeySweepResult out;
    for (const auto& r : std::get<std::vector<TelemetryKeyRef>>(refs)) {
        auto d = remove_locked(r.source, r.key_id);
        if (auto* e = std::get_if<TelemetryKeychainError>(&d))
            out.errors.push_back("failed to remove telemetry key: " + e->display());
        else if (std::get<bool>(d))
            out.removed.push_back(r);
        else
            out.missing.push_back(r);
    }
    // The first pass finds only keys with an index file. This one asks the Keychain by service
    // name alone, so it also catches items whose file was lost, and the device secret.
    if (use_keychain_ && keychain_) {
        for (std::string service : {std::string("krelo-telemetry-key-codex"),
                                    std::string("krelo-telemetry-key-claude_code"), std::string(kDeviceSecretService)}) {
            std::string prefix = "failed to remove unindexed telemetry keychain items for " + service + ": ";
            int count = 0;
            for (;;) {
                auto r = keychain_->remove_any(service);
                if (r.outcome == KeychainRemoval::Outcome::Removed) {
                    // Bounds the loop against a service that keeps answering Removed: the 256th
                    // removal ends it with an error entry. The number is also written out in the
                    // message and has to follow kSweepLimit.
                    if (++count >= kSweepLimit) {
                        out.errors.push_back(prefix + "stopped after 256 deletes; service still has matching items");
                        break;
                    }
                    continue;
                }
                if (r.outcome == KeychainRemoval::Outcome::Missing) {
                    if (count > 0) out.unindexed_removed.push_back(service + "/* (" + std::to_string(count) + ")");
                } else {
                    out.errors.push_back(prefix + r.detail);
                }
                break;
            }
        }
    }
    auto remove_empty = [&](const fs::path& dir, std::string_view what) {
        // rmdir takes away empty directories only, so one that still holds a file is left standing
        // without an error, as is one that never existed.
        if (::rmdir(dir.c_str()) == 0 || errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return;
        out.errors.push_back("failed to remove telemetry key " + std::string(what) + " " +
                             protocol::text::lossy_utf8(dir.native()) + ": " + os_error(errno));
    };
    // The service directories go before the root, which cannot be removed while they are in it.
    remove_empty(root_ / "krelo-telemetry-key-codex", "directory");
    remove_empty(root_ / "krelo-telemetry-key-claude_code", "directory");
    remove_empty(root_, "root");
    return out;
}

namespace {

std::string status_description(int status) {
    return platform::keychain_status_message(status).value_or("OSStatus " + std::to_string(status));
}

// A failed call's description: what the Keychain could not do when it says
// (the stand-in's file and the system's reason), else the status's message.
std::string failure_description(const platform::Keychain& keychain, int status) {
    return keychain.failure_detail(status).value_or(status_description(status));
}

std::string tool_text(const std::string& bytes) { return std::string(protocol::text::trim(protocol::text::lossy_utf8(bytes))); }

}  // namespace

bool security_cli_delete_reports_missing(const core::ExitStatus& status, const std::string& stderr_bytes) {
    // Exit code 44 is enough by itself; for other results the tool's error text decides.
    if (status.exited && status.code == 44) return true;
    auto text = protocol::text::lossy_utf8(stderr_bytes);
    // Lowers ASCII letters only, so the match does not depend on the locale: "Item Not Found"
    // matches "item not found".
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text.find("could not be found") != std::string::npos || text.find("item not found") != std::string::npos;
}

namespace {

// Prefers the tool's error text, then its normal output, then the exit status, so the detail is
// not empty even when the tool prints nothing.
std::string security_detail(const core::ProcessOutput& out) {
    if (auto e = tool_text(out.stderr_bytes); !e.empty()) return e;
    if (auto o = tool_text(out.stdout_bytes); !o.empty()) return o;
    return "security exited with status " + out.status.describe();
}

// Runs the security tool; Removed, Missing, or Failed with its detail.
KeychainRemoval security_delete(const std::string& service, const std::optional<std::string>& account,
                                const std::string& prefix) {
    auto ran = platform::security_delete_generic_password(service, account);
    // The prefix is used for failures alone, so the text of an earlier Keychain error disappears
    // when the tool succeeds or finds nothing.
    if (!ran) return {KeychainRemoval::Outcome::Failed, prefix + ran.error().message()};
    if (ran->status.success()) return {KeychainRemoval::Outcome::Removed, {}};
    if (security_cli_delete_reports_missing(ran->status, ran->stderr_bytes)) return {KeychainRemoval::Outcome::Missing, {}};
    return {KeychainRemoval::Outcome::Failed, prefix + security_detail(*ran)};
}

// Saving has no fallback, while deleting one item falls back to the security tool, and deleting by
// service alone uses the tool directly. The class holds no state and asks for the platform
// Keychain on each call.
class PlatformTelemetryKeychain final : public TelemetryKeychain {
public:
    std::optional<std::string> add(const std::string& service, const std::string& account,
                                   const std::string& secret) override {
        const auto keychain = platform::keychain();
        int status = keychain->add_generic_password(service, account, secret);
        if (status == platform::kKeychainOk) return std::nullopt;
        return failure_description(*keychain, status);
    }
    KeychainRemoval remove(const std::string& service, const std::string& account) override {
        const auto keychain = platform::keychain();
        int status = keychain->delete_generic_password(service, account);
        if (status == platform::kKeychainOk) return {KeychainRemoval::Outcome::Removed, {}};
        if (status == platform::kKeychainItemNotFound) return {KeychainRemoval::Outcome::Missing, {}};
        // Described before the fallback runs the Keychain again.
        std::string prefix = failure_description(*keychain, status) + "; security CLI delete fallback failed: ";
        // Reached only for a status that is neither success nor not-found; the tool's answer then
        // becomes the result.
        return security_delete(service, account, prefix);
    }
    KeychainRemoval remove_any(const std::string& service) override {
        // Without an account the tool matches by service and deletes one item per run, which is
        // why sweep_all repeats the call until it answers Missing.
        return security_delete(service, std::nullopt, "");
    }
};

}  // namespace

std::shared_ptr<TelemetryKeychain> platform_telemetry_keychain() {
    return std::make_shared<PlatformTelemetryKeychain>();
}

}  // namespace krelo::service
