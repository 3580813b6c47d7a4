#include "krelo-service/scan/scan_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "krelo-core/atomic_file.h"
#include "krelo-core/file_read.h"
#include "krelo-core/support_paths.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

using protocol::Error;
using protocol::Result;
using protocol::Status;
using protocol::json::Value;
namespace json = protocol::json;

Error invalid(std::string message) { return Error(json::ReadError::Invalid, std::move(message)); }

Result<std::uint64_t> read_u64(const Value& v) {
    if (v.is_u64()) return v.as_u64();
    return std::unexpected(invalid(json::describe_unexpected(v).insert(0, "invalid type: ") + ", expected u64"));
}

Result<std::string> read_string(const Value& v) {
    if (v.is_string()) return v.as_string();
    return std::unexpected(invalid("invalid type: " + json::describe_unexpected(v) + ", expected a string"));
}

Result<ScanIndexEntry> read_entry(const Value& v) {
    ScanIndexEntry e;
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() < 3 || a.size() > 4)
            return std::unexpected(invalid("invalid length " + std::to_string(a.size()) +
                                           ", expected struct ScanIndexEntry with 4 elements"));
        KRELO_TRY(e.size_bytes, read_u64(a[0]));
        KRELO_TRY(e.modified_unix_seconds, read_u64(a[1]));
        KRELO_TRY(e.source_file_fingerprint, read_string(a[2]));
        if (a.size() == 4 && !a[3].is_null()) {
            KRELO_TRY(e.last_snapshot_fingerprint, read_string(a[3]));
        }
        return e;
    }
    if (!v.is_object())
        return std::unexpected(
            invalid("invalid type: " + json::describe_unexpected(v) + ", expected struct ScanIndexEntry"));
    bool seen[4] = {};
    static constexpr std::string_view names[4] = {"size_bytes", "modified_unix_seconds", "source_file_fingerprint",
                                                  "last_snapshot_fingerprint"};
    for (const auto& [k, m] : v.as_object()) {
        int idx = -1;
        for (int i = 0; i < 4; ++i)
            if (k == names[i]) idx = i;
        if (idx < 0) continue;
        if (seen[idx]) return std::unexpected(invalid("duplicate field `" + k + "`"));
        seen[idx] = true;
        switch (idx) {
            case 0: {
                KRELO_TRY(e.size_bytes, read_u64(m));
                break;
            }
            case 1: {
                KRELO_TRY(e.modified_unix_seconds, read_u64(m));
                break;
            }
            case 2: {
                KRELO_TRY(e.source_file_fingerprint, read_string(m));
                break;
            }
            default:
                if (!m.is_null()) {
                    KRELO_TRY(e.last_snapshot_fingerprint, read_string(m));
                }
        }
    }
    for (int i = 0; i < 3; ++i)
        if (!seen[i]) return std::unexpected(invalid("missing field `" + std::string(names[i]) + "`"));
    return e;
}

Result<std::map<std::string, ScanIndexEntry>> read_files(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid("invalid type: " + json::describe_unexpected(v) + ", expected a map"));
    std::map<std::string, ScanIndexEntry> files;
    for (const auto& [k, m] : v.as_object()) {
        KRELO_TRY(auto e, read_entry(m));
        files.insert_or_assign(k, std::move(e));
    }
    return files;
}

void append_u64(std::string& s, std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    s.append(buf, end);
}

// Reads exactly the layout `to_text` writes. Anything else -- other spacing,
// unknown members, the array form, unsorted or repeated keys, escapes other
// than the short ones, numbers out of range -- is declined, and the strict
// reader decides. What it accepts, the strict reader reads the same way.
// Length of the leading run of bytes a JSON string holds as they are:
// printable ASCII other than the quote and the backslash. Eight bytes at a
// time; the lowest flagged byte of a word is exact (a borrow only flags bytes
// above a true hit).
std::size_t plain_run(const char* p, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        std::uint64_t hit = ((w - ones * 0x20) & ~w & highs) | zero_bytes(w ^ (ones * '"')) |
                            zero_bytes(w ^ (ones * '\\')) | (w & highs);
        if (hit != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return i + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
            break;
        }
    }
    for (; i < n; ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    }
    return i;
}

// The writer's escaping, with a plain string copied in one piece.
void quoted(std::string& s, std::string_view t) {
    if (plain_run(t.data(), t.size()) != t.size()) {
        json::append_escaped(s, t);
        return;
    }
    s += '"';
    s.append(t);
    s += '"';
}

class CanonicalIndexReader {
public:
    explicit CanonicalIndexReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<ScanIndex> read() {
        ScanIndex index;
        if (!lit("{\n  \"files\": ")) return std::nullopt;
        if (lit("{}")) return lit("\n}") && p_ == end_ ? std::optional(std::move(index)) : std::nullopt;
        if (!lit("{\n")) return std::nullopt;
        while (true) {
            if (!lit("    ")) return std::nullopt;
            std::string next_key;
            if (!str(next_key)) return std::nullopt;
            if (!index.files.empty() && !(index.files.rbegin()->first < next_key)) return std::nullopt;
            ScanIndexEntry e;
            if (!lit(": {\n      \"size_bytes\": ") || !u64(e.size_bytes) ||
                !lit(",\n      \"modified_unix_seconds\": ") || !u64(e.modified_unix_seconds) ||
                !lit(",\n      \"source_file_fingerprint\": ") || !str(e.source_file_fingerprint) ||
                !lit(",\n      \"last_snapshot_fingerprint\": "))
                return std::nullopt;
            if (!lit("null")) {
                std::string last;
                if (!str(last)) return std::nullopt;
                e.last_snapshot_fingerprint = std::move(last);
            }
            if (!lit("\n    }")) return std::nullopt;
            index.files.emplace_hint(index.files.end(), std::move(next_key), std::move(e));
            if (lit(",\n")) continue;
            if (lit("\n  }\n}") && p_ == end_) return index;
            return std::nullopt;
        }
    }

private:
    bool lit(std::string_view s) {
        if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
        p_ += s.size();
        return true;
    }

    // Digits only, no leading zero, within u64.
    bool u64(std::uint64_t& out) {
        const char* start = p_;
        std::uint64_t v = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            unsigned d = static_cast<unsigned>(*p_ - '0');
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
            ++p_;
        }
        if (p_ == start || (*start == '0' && p_ - start > 1)) return false;
        out = v;
        return true;
    }

    bool str(std::string& out) {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        while (true) {
            const char* run = p_;
            while (p_ != end_) {
                p_ += plain_run(p_, static_cast<std::size_t>(end_ - p_));
                if (p_ == end_) break;
                auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20) break;
                if (c >= 0x80) {
                    auto d = protocol::text::decode_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
                    if (!d.valid || d.length == 0) return false;
                    p_ += d.length;
                } else {
                    ++p_;
                }
            }
            out.append(run, p_);
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_++ == '"') return true;
            if (p_ == end_) return false;
            switch (*p_++) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default: return false;  // \u and anything else: the strict reader's business
            }
        }
    }

    const char* p_;
    const char* end_;
};

Result<ScanIndex> strict_from_text(std::string_view text);


}  // namespace

std::string local_index_key(std::string_view path) { return protocol::text::lossy_utf8(path); }

std::string_view local_index_key_view(std::string_view path, std::string& storage) {
    // Paths are nearly always ASCII: checked eight bytes at a time before the
    // full decoder is asked.
    std::size_t i = 0;
    for (; i + 8 <= path.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, path.data() + i, 8);
        if (w & 0x8080808080808080ULL) break;
    }
    while (i < path.size() && static_cast<unsigned char>(path[i]) < 0x80) ++i;
    if (i == path.size() || protocol::text::is_valid_utf8(path.substr(i))) return path;
    storage = local_index_key(path);
    return storage;
}

std::string source_file_fingerprint_with_context(std::string_view path, std::uint64_t size, std::uint64_t mtime,
                                                 std::string_view version, std::string_view context) {
    std::string decoded;
    const std::string_view key = local_index_key_view(path, decoded);
    char size_text[24], time_text[24];
    auto size_end = std::to_chars(size_text, size_text + sizeof size_text, size).ptr;
    auto time_end = std::to_chars(time_text, time_text + sizeof time_text, mtime).ptr;
    const std::string_view parts[] = {key, std::string_view(size_text, static_cast<std::size_t>(size_end - size_text)),
                                      std::string_view(time_text, static_cast<std::size_t>(time_end - time_text)),
                                      version, context};
    return sha256_hex_parts(parts);
}

std::string scan_index_file_name(SnapshotSource source, bool titles, bool labels, bool artifacts) {
    std::string suffix;
    if (!titles) suffix += "-no-titles";
    if (!labels) suffix += "-no-labels";
    if (artifacts) suffix += "-artifacts";
    return std::string(wire_name(source)) + "-scan-index" + suffix + ".json";
}

std::optional<ScanIndex> read_canonical_scan_index(std::string_view text) { return CanonicalIndexReader(text).read(); }

Result<ScanIndex> read_scan_index_strictly(std::string_view text) { return strict_from_text(text); }

Result<ScanIndex> ScanIndex::from_text(std::string_view text) {
    if (auto fast = read_canonical_scan_index(text)) return std::move(*fast);
    return strict_from_text(text);
}

namespace {

Result<ScanIndex> strict_from_text(std::string_view text) {
    KRELO_TRY(Value root, json::parse(text));
    ScanIndex index;
    if (root.is_array()) {
        if (root.as_array().size() != 1)
            return std::unexpected(invalid("invalid length " + std::to_string(root.as_array().size()) +
                                           ", expected struct ScanIndex with 1 element"));
        KRELO_TRY(index.files, read_files(root.as_array()[0]));
        return index;
    }
    if (!root.is_object())
        return std::unexpected(invalid("invalid type: " + json::describe_unexpected(root) + ", expected struct ScanIndex"));
    bool seen = false;
    for (const auto& [k, m] : root.as_object()) {
        if (k != "files") continue;
        if (seen) return std::unexpected(invalid("duplicate field `files`"));
        seen = true;
        KRELO_TRY(index.files, read_files(m));
    }
    if (!seen) return std::unexpected(invalid("missing field `files`"));
    return index;
}

}  // namespace

namespace {

// The file's bytes, read without blocking on a FIFO or following a link into
// a device; an index may be large, so the cap is generous.
std::expected<std::string, core::FileReadError> read_whole(const std::string& path) {
    return core::read_regular_file(path, std::size_t{1} << 32);
}

std::atomic<ScanIndexReadFunction> index_read{nullptr};

std::expected<std::string, core::FileReadError> read_index_bytes(const std::string& path) {
    if (auto seam = index_read.load()) return seam(path);
    return read_whole(path);
}

// The file's text; none when its metadata cannot be read (the file is
// absent, as far as the index goes).
std::expected<std::optional<std::string>, core::FileReadError> open_index_text(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto text = read_index_bytes(path);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

Error open_error(const std::string& path, core::FileReadError failure) {
    return Error(std::move(failure.message)).context("open scan index " + protocol::text::lossy_utf8(path));
}

// Failures of the process rather than of the file: setting the index aside
// for one of them would only cost a full rescan.
bool says_nothing_about_the_file(int os_error) {
    return os_error == EMFILE || os_error == ENFILE || os_error == ENOMEM;
}

}  // namespace

ScanIndexReadFunction set_scan_index_read_for_testing(ScanIndexReadFunction read) { return index_read.exchange(read); }

Result<ScanIndex> ScanIndex::load(const std::string& path) {
    auto text = open_index_text(path);
    if (!text) return std::unexpected(open_error(path, std::move(text.error())));
    if (!*text) return ScanIndex{};
    auto parsed = from_text(**text);
    if (!parsed) return std::unexpected(std::move(parsed.error()).context("parse scan index " + protocol::text::lossy_utf8(path)));
    return parsed;
}

Result<LoadedScanIndex> load_scan_index_setting_aside_damage(const std::string& path) {
    SetAsideScanIndex set_aside;
    auto text = open_index_text(path);
    if (text) {
        if (!*text) return LoadedScanIndex{};
        auto parsed = ScanIndex::from_text(**text);
        if (parsed) return LoadedScanIndex{std::move(*parsed), std::nullopt};
        set_aside.fault = ScanIndexFault::DoesNotParse;
        set_aside.reason = parsed.error().message();
    } else {
        if (says_nothing_about_the_file(text.error().os_error))
            return std::unexpected(open_error(path, std::move(text.error())).set_kind(ScanIndexLoadStep::Open));
        set_aside.fault = ScanIndexFault::CannotBeRead;
        set_aside.reason = std::move(text.error().message);
    }
    // Kept for a look rather than removed; rename replaces an earlier one.
    // A file the folder's owner cannot read (another owner's, 0600) is still
    // the folder's to rename.
    set_aside.damaged_path = path + std::string(kDamagedScanIndexSuffix);
    auto set_aside_error = [&] {
        return ::rename(path.c_str(), set_aside.damaged_path.c_str()) == 0 ? 0 : errno;
    };
    int err = set_aside_error();
    // A directory cannot replace the file an earlier repair set aside; that
    // file goes (unlink never takes a directory) and the rename is tried once more.
    if (err == ENOTDIR && ::unlink(set_aside.damaged_path.c_str()) == 0) err = set_aside_error();
    if (err != 0)
        return std::unexpected(Error(ScanIndexLoadStep::SetAside, core::os_error_text(err))
                                   .context("set aside scan index " + protocol::text::lossy_utf8(path)));
    return LoadedScanIndex{ScanIndex{}, std::move(set_aside)};
}

namespace {

// Writes the file format into `s`, handing it to `flush` whenever it holds a
// good part of a page and at the end; `flush` may clear it.
template <class Flush>
void write_index_text(const std::map<std::string, ScanIndexEntry>& files, std::string& s, Flush&& flush) {
    constexpr std::size_t kChunk = 1 << 16;
    s += "{\n  \"files\": ";
    if (files.empty()) {
        s += "{}";
    } else {
        s += "{\n";
        bool first = true;
        for (const auto& [k, e] : files) {
            if (!first) s += ",\n";
            first = false;
            s += "    ";
            quoted(s, k);
            s += ": {\n      \"size_bytes\": ";
            append_u64(s, e.size_bytes);
            s += ",\n      \"modified_unix_seconds\": ";
            append_u64(s, e.modified_unix_seconds);
            s += ",\n      \"source_file_fingerprint\": ";
            quoted(s, e.source_file_fingerprint);
            s += ",\n      \"last_snapshot_fingerprint\": ";
            if (e.last_snapshot_fingerprint) quoted(s, *e.last_snapshot_fingerprint); else s += "null";
            s += "\n    }";
            if (s.size() >= kChunk && !flush(s)) return;
        }
        s += "\n  }";
    }
    s += "\n}";
    flush(s);
}

// Whether the file at `path` already holds exactly the text of `files`:
// compared piece by piece as it is written, so an unchanged index costs
// neither the whole text nor a copy of the file in memory.
bool file_holds_index_text(const std::string& path, const std::map<std::string, ScanIndexEntry>& files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t compared = 0;
    bool same = true;
    std::string chunk, current;
    auto compare = [&](std::string& piece) {
        if (!same) return false;
        if (compared + piece.size() > file_size) return same = false;
        current.resize(piece.size());
        std::size_t got = 0;
        while (got < piece.size()) {
            ssize_t n = ::read(fd, current.data() + got, piece.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return same = false;
            got += static_cast<std::size_t>(n);
        }
        if (current != piece) return same = false;
        compared += piece.size();
        piece.clear();
        return true;
    };
    chunk.reserve((1 << 16) + 4096);
    write_index_text(files, chunk, compare);
    if (!same || compared != file_size) return false;
    char extra;
    while (true) {
        ssize_t n = ::read(fd, &extra, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 0;
    }
}

// Why a file at `p` could not be created or replaced, as an errno value; 0
// when nothing stands in the way.
int creation_error(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
    const std::filesystem::path parent = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

}  // namespace

std::string ScanIndex::to_text() const {
    std::string s;
    std::size_t estimate = 32;
    for (const auto& [k, e] : files)
        estimate += k.size() + e.source_file_fingerprint.size() +
                    (e.last_snapshot_fingerprint ? e.last_snapshot_fingerprint->size() : 4) + 192;
    s.reserve(estimate);
    write_index_text(files, s, [](std::string&) { return true; });
    return s;
}

Status ScanIndex::save(const std::string& path) const {
    std::filesystem::path p(path);
    if (p.has_parent_path()) {
        if (const int err = core::make_directories(p.parent_path()); err != 0)
            return std::unexpected(Error(std::generic_category().message(err)).context("create scan index directory " +
                                                               protocol::text::lossy_utf8(p.parent_path().string())));
    }
    // An unchanged index is left as it is: the rescan of an unchanged tree
    // then costs no write and no sync.
    if (file_holds_index_text(path, files)) return {};
    // The atomic write below cannot tell creating from writing, so whether
    // the file can be created is asked first: a directory in its place, or a
    // folder that takes no new file, is a create error.
    if (int err = creation_error(p); err != 0)
        return std::unexpected(Error(core::os_error_text(err)).context("create scan index " + protocol::text::lossy_utf8(path)));
    std::string text = to_text();
    // Atomic replacement: an interrupted save leaves the previous index, never
    // a truncated file that would fail every later load.
    auto written = core::write_file_atomic(p, text, core::AtomicWriteOptions{.ignore_fsync_failure = true});
    if (!written) return std::unexpected(std::move(written.error()).context("write scan index " + protocol::text::lossy_utf8(path)));
    return {};
}

}  // namespace krelo::service
