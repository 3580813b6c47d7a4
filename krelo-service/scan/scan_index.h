// The per-source scan index: every parsed log's size, time and fingerprint at
// that parse, so an unchanged log is read only once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-core/file_read.h"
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

// Why what stood at the index's path was not read as an index.
enum class ScanIndexFault : std::uint8_t {
    DoesNotParse,  // it opened, and its bytes are no index
    CannotBeRead,  // no file to read there (a directory, a FIFO), or the read failed (EACCES, EIO, ...)
};

struct SetAsideScanIndex {
    std::string damaged_path;  // where it now is
    ScanIndexFault fault = ScanIndexFault::DoesNotParse;
    // Why, without the path: the reader's error, which may quote the file's
    // bytes, or the system's text.
    std::string reason;
};

struct LoadedScanIndex {
    ScanIndex index;
    std::optional<SetAsideScanIndex> set_aside;
};

// Which step of the load below failed; the error's kind.
enum class ScanIndexLoadStep : std::uint8_t {
    Open,      // the read failed for a reason of the process, not of the file (no descriptors, no memory)
    SetAside,  // what stands there could not be renamed
};

// The load of the index's owner, the sync pass: as `ScanIndex::load`, except
// that whatever stands at the path and cannot be read as an index (it does
// not parse, it is a directory, the read fails) is renamed to its path plus
// kDamagedScanIndexSuffix (replacing an earlier file of that name) and read
// as an empty index, so the source is scanned again in full instead of being
// stuck for good. A read that failed for want of descriptors or memory says
// nothing about the file: "open scan index {}", kind Open, and the file stays.
// One that cannot be renamed is "set aside scan index {}" around the
// system's error, kind SetAside, and stays where it is.
protocol::Result<LoadedScanIndex> load_scan_index_setting_aside_damage(const std::string& path);

// Test seam: how both loads read the file's bytes (a regular file, any
// size), so a test can make the read fail as a file of another owner or a
// failing disk would. Returns the previous one; null restores the real read.
using ScanIndexReadFunction = std::expected<std::string, core::FileReadError> (*)(const std::string& path);
ScanIndexReadFunction set_scan_index_read_for_testing(ScanIndexReadFunction read);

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
