/*
 * Keeps a JSON index that maps each file key to its size, modification time and fingerprints, and
 * builds the index's file names and the fingerprints of source files. Loading goes from load
 * through from_text and read_files to read_entry; the first value of the wrong shape fails the
 * whole load, and load adds the path to the error. to_text writes a form that from_text reads
 * back, and save compares that text with the file on disk before replacing it.
 */
#include "krelo-service/scan_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "krelo-core/atomic_file.h"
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

// Accepts only a value the JSON reader holds as u64. Numbers written as strings, negative numbers
// and fractions are errors and are not converted.
Result<std::uint64_t> read_u64(const Value& v) {
    if (v.is_u64()) return v.as_u64();
    return std::unexpected(invalid(json::describe_unexpected(v).insert(0, "invalid type: ") + ", expected u64"));
}

Result<std::string> read_string(const Value& v) {
    if (v.is_string()) return v.as_string();
    return std::unexpected(invalid("invalid type: " + json::describe_unexpected(v) + ", expected a string"));
}

// Takes an entry as an object or as an array in field order. [10, 20, "ab"] gives the size 10, the
// time 20, the source fingerprint "ab" and no last snapshot fingerprint.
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
        // A missing fourth element and a null one mean the same: the optional fingerprint stays
        // unset.
        if (a.size() == 4 && !a[3].is_null()) {
            KRELO_TRY(e.last_snapshot_fingerprint, read_string(a[3]));
        }
        return e;
    }
    if (!v.is_object())
        return std::unexpected(
            invalid("invalid type: " + json::describe_unexpected(v) + ", expected struct ScanIndexEntry"));
    bool seen[4] = {};
    // The index into this list is also the index into `seen` and the case in the switch below. The
    // three required fields must come first, as the final check covers only indices 0 to 2.
    static constexpr std::string_view names[4] = {"size_bytes", "modified_unix_seconds", "source_file_fingerprint",
                                                  "last_snapshot_fingerprint"};
    for (const auto& [k, m] : v.as_object()) {
        int idx = -1;
        for (int i = 0; i < 4; ++i)
            if (k == names[i]) idx = i;
        // Unknown members are skipped, so an entry with extra fields still loads.
        if (idx < 0) continue;
        // A repeated field is an error here, instead of the last one winning.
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
            // Only index 3 can get here, since unknown names were skipped above.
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
        // Of equal file keys the last one wins, unlike repeated fields within an entry.
        files.insert_or_assign(k, std::move(e));
    }
    return files;
}

void quoted(std::string& s, std::string_view t) { json::append_escaped(s, t); }

}  // namespace

std::string local_index_key(std::string_view path) { return protocol::text::lossy_utf8(path); }

// The file's contents take no part: the same path, size, time, version and context always give the
// same fingerprint. The order of the parts belongs to the result, so changing it would make every
// stored fingerprint differ.
std::string source_file_fingerprint_with_context(std::string_view path, std::uint64_t size, std::uint64_t mtime,
                                                 std::string_view version, std::string_view context) {
    std::string key = local_index_key(path);
    std::string size_text = std::to_string(size), time_text = std::to_string(mtime);
    return sha256_hex({key, size_text, time_text, version, context});
}

// Each combination of options has an index file of its own, so scans with different options do not
// overwrite each other's entries. Titles and labels on with artifacts off adds no suffix; titles
// off and artifacts on, with labels on, adds "-no-titles-artifacts".
std::string scan_index_file_name(SnapshotSource source, bool titles, bool labels, bool artifacts) {
    std::string suffix;
    if (!titles) suffix += "-no-titles";
    if (!labels) suffix += "-no-labels";
    if (artifacts) suffix += "-artifacts";
    return std::string(wire_name(source)) + "-scan-index" + suffix + ".json";
}

// The root may be an object with "files" or an array holding just the file map. "files" is
// required: {} is an error, while {"files": {}} is an empty index.
Result<ScanIndex> ScanIndex::from_text(std::string_view text) {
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

Result<ScanIndex> ScanIndex::load(const std::string& path) {
    struct stat st {};
    // A path that stat cannot reach gives an empty index and no error, so a first scan can start
    // without a file. A file that exists but does not parse is an error.
    if (::stat(path.c_str(), &st) != 0) return ScanIndex{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Error(std::strerror(errno)).context("open scan index " + protocol::text::lossy_utf8(path)));
    std::ostringstream buf;
    buf << in.rdbuf();
    auto parsed = from_text(buf.str());
    if (!parsed) return std::unexpected(std::move(parsed.error()).context("parse scan index " + protocol::text::lossy_utf8(path)));
    return parsed;
}

// The map is sorted by key and the layout is fixed, so equal indexes give equal bytes. The
// comparison in save depends on this.
std::string ScanIndex::to_text() const {
    std::string s = "{\n  \"files\": ";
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
            s += ": {\n      \"size_bytes\": " + std::to_string(e.size_bytes) + ",\n      \"modified_unix_seconds\": " +
                 std::to_string(e.modified_unix_seconds) + ",\n      \"source_file_fingerprint\": ";
            quoted(s, e.source_file_fingerprint);
            s += ",\n      \"last_snapshot_fingerprint\": ";
            // An unset fingerprint is written as null, which read_entry turns back into unset.
            if (e.last_snapshot_fingerprint) quoted(s, *e.last_snapshot_fingerprint); else s += "null";
            s += "\n    }";
        }
        s += "\n  }";
    }
    s += "\n}";
    return s;
}

Status ScanIndex::save(const std::string& path) const {
    std::filesystem::path p(path);
    if (p.has_parent_path()) {
        std::error_code ec;
        // Directories that already exist are no error; `ec` is set only when one cannot be made.
        std::filesystem::create_directories(p.parent_path(), ec);
        if (ec)
            return std::unexpected(Error(ec.message()).context("create scan index directory " +
                                                               protocol::text::lossy_utf8(p.parent_path().string())));
    }
    std::string text = to_text();
    // An unchanged index is left as it is: the rescan of an unchanged tree
    // then costs no write and no sync.
    {
        // Opening at the end lets tellg give the size, so a file of another length is ruled out
        // without being read.
        std::ifstream in(p, std::ios::binary | std::ios::ate);
        if (in) {
            auto size = static_cast<std::streamoff>(in.tellg());
            if (size == static_cast<std::streamoff>(text.size())) {
                std::string current(text.size(), '\0');
                in.seekg(0);
                // A short or failed read falls through to the write, so only a full match skips
                // it. The block closes the stream before the file is replaced.
                if (in.read(current.data(), size) && current == text) return {};
            }
        }
    }
    // Atomic replacement: an interrupted save leaves the previous index, never
    // a truncated file that would fail every later load.
    auto written = core::write_file_atomic(p, text);
    if (!written) return std::unexpected(std::move(written.error()).context("write scan index " + protocol::text::lossy_utf8(path)));
    return {};
}

}  // namespace krelo::service
