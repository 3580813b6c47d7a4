// The per-source scan index: every parsed log's size, time and fingerprint at
// that parse, so an unchanged log is read only once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/scan/snapshot_records.h"
#include "protocol/result.h"

namespace krelo::service {

struct ScanIndexEntry {
    std::uint64_t size_bytes = 0;
    std::uint64_t modified_unix_seconds = 0;
    std::string source_file_fingerprint;
    std::optional<std::string> last_snapshot_fingerprint;
    friend bool operator==(const ScanIndexEntry&, const ScanIndexEntry&) = default;
};

struct ScanIndex {
    std::map<std::string, ScanIndexEntry> files;

    static protocol::Result<ScanIndex> load(const std::string& path);
    protocol::Status save(const std::string& path) const;
    std::string to_text() const;
    static protocol::Result<ScanIndex> from_text(std::string_view text);
    friend bool operator==(const ScanIndex&, const ScanIndex&) = default;
};

// Where a damaged index is set aside: beside it, under its own name and this
// suffix. Not a temporary file's name, so the start-up sweep leaves it.
inline constexpr std::string_view kDamagedScanIndexSuffix = ".damaged";

struct SetAsideScanIndex {
    std::string damaged_path;  // where the file now is
    std::string reader_error;  // why it did not parse, without the path
};

struct LoadedScanIndex {
    ScanIndex index;
    std::optional<SetAsideScanIndex> set_aside;
};

// The load of the index's owner, the sync pass: as `ScanIndex::load`, except
// that a file which opens but does not parse is renamed to its path plus
// kDamagedScanIndexSuffix (replacing an earlier one) and read as an empty
// index, so the source is scanned again in full instead of being stuck for
// good. A file that cannot be opened is still "open scan index {}"; one
// that cannot be renamed is "set aside scan index {}" around the system's
// error, and stays where it is.
protocol::Result<LoadedScanIndex> load_scan_index_setting_aside_damage(const std::string& path);

// The two readers behind `from_text`: the fast one takes only the exact layout
// `to_text` writes and declines anything else; the strict one reads any JSON
// form and gives the exact messages. Exposed so tests can hold them equal.
std::optional<ScanIndex> read_canonical_scan_index(std::string_view text);
protocol::Result<ScanIndex> read_scan_index_strictly(std::string_view text);

std::string local_index_key(std::string_view path);
// The same key without a copy when the path is valid UTF-8 (the usual case);
// else the decoded key, kept in `storage`.
std::string_view local_index_key_view(std::string_view path, std::string& storage);
std::string source_file_fingerprint_with_context(std::string_view path, std::uint64_t size_bytes,
                                                 std::uint64_t modified_unix_seconds, std::string_view parser_version,
                                                 std::string_view context);

// "{source}-scan-index{suffix}.json" for the upload-policy switches.
std::string scan_index_file_name(SnapshotSource source, bool titles_enabled, bool labels_enabled,
                                 bool artifacts_enabled);

}  // namespace krelo::service
