/*
 * Collects what Codex keeps beside its session logs: config selectors, thread rows from a SQLite
 * database, and thread titles from that database and a session index. load_from_roots reads the
 * selectors and threads at once but only notes the title files, which titles() loads on its first
 * call. It also hashes each file's path, size and modification time into one fingerprint. Database
 * access goes through Db and Stmt, which hold a null handle on failure, so a missing or unusable
 * file simply contributes nothing.
 */
#include "krelo-service/scan/codex_side_data.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <set>

#include "krelo-service/scan/jsonl_lines.h"
#include "krelo-service/scan/session_titles.h"
#include "krelo-service/scan/snapshot_accessors.h"
#include "krelo-service/scan/snapshot_records.h"
#include "protocol/json/reader.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace text = protocol::text;

// SQLite opens its files with a blocking open(), so a FIFO under the
// database's name would hang the scan. Its own open is replaced, once, by
// one that opens without blocking and refuses what is neither a regular file
// nor a directory (SQLite opens directories to sync them).
int open_regular_or_directory(const char* path, int flags, int mode) {
    // With O_NONBLOCK, opening a FIFO for reading returns at once, which gives fstat the chance to
    // refuse it.
    int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = ENXIO;
        return -1;
    }
    // The flag served only the open; it is taken off again unless the caller asked for it.
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void use_nonblocking_sqlite_open() {
    // The static runs the replacement once per process. It changes the default VFS, so it affects
    // other connections that use that VFS too. xSetSystemCall exists only from VFS version 3 on,
    // hence the check before the pointer is read.
    static const bool done = [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (vfs != nullptr && vfs->iVersion >= 3 && vfs->xSetSystemCall != nullptr)
            vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_regular_or_directory));
        return true;
    }();
    (void)done;
}

// One read-only connection: never creates the file, waits for a writer's lock.
struct Db {
    sqlite3* db = nullptr;
    explicit Db(const std::string& path) {
        use_nonblocking_sqlite_open();
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            // SQLite may hand back a handle even when opening fails, and it has to be closed.
            // Closing null does nothing, so the destructor needs no check.
            sqlite3_close(db);
            db = nullptr;
            return;
        }
        sqlite3_busy_timeout(db, 5000);
    }
    ~Db() { sqlite3_close(db); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
};

// Preparing fails when the table or a column is missing, and st is then null, which callers test
// before stepping. Declare a Stmt after its Db: it is then finalized first, whereas sqlite3_close
// refuses a connection with open statements.
struct Stmt {
    sqlite3_stmt* st = nullptr;
    Stmt(sqlite3* db, const std::string& sql) {
        if (db == nullptr || sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st);
            st = nullptr;
        }
    }
    ~Stmt() { sqlite3_finalize(st); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
};

std::optional<std::string> column_text(sqlite3_stmt* st, int i) {
    const unsigned char* p = sqlite3_column_text(st, i);
    int n = sqlite3_column_bytes(st, i);
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::int64_t> column_int(sqlite3_stmt* st, int i) {
    // Text and real values are refused rather than converted, as SQLite columns can hold any type.
    if (sqlite3_column_type(st, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(st, i);
}

// The millisecond column wins; seconds are multiplied by 1000, so 1700000000 becomes
// 1700000000000. A product that overflows is clamped to the limit on its own side of zero.
std::optional<std::string> thread_time(sqlite3_stmt* st, int ms_col, int s_col) {
    if (auto ms = column_int(st, ms_col)) return format_rfc3339_millis(*ms);
    if (auto s = column_int(st, s_col)) {
        std::int64_t v;
        if (__builtin_mul_overflow(*s, std::int64_t{1000}, &v)) v = *s < 0 ? INT64_MIN : INT64_MAX;
        return format_rfc3339_millis(v);
    }
    return std::nullopt;
}

void load_codex_sqlite_titles(const std::string& path, CodexSidecarTitles& titles) {
    Db db(path);
    Stmt st(db.db, "SELECT id, title FROM threads WHERE title IS NOT NULL AND title != ''");
    if (st.st == nullptr) return;
    while (sqlite3_step(st.st) == SQLITE_ROW) {
        // The types are checked before any text is fetched, because SQLite would otherwise convert
        // a number to text.
        if (sqlite3_column_type(st.st, 0) != SQLITE_TEXT || sqlite3_column_type(st.st, 1) != SQLITE_TEXT) continue;
        insert_codex_sidecar_title(titles, *column_text(st.st, 0), column_text(st.st, 1), false);
    }
}

std::set<std::string> sqlite_table_columns(sqlite3* db, const std::string& table) {
    std::set<std::string> cols;
    // The table name is a fixed constant of ours, never outside input.
    Stmt st(db, "PRAGMA table_info(" + table + ")");
    if (st.st == nullptr) return cols;
    while (sqlite3_step(st.st) == SQLITE_ROW)
        if (sqlite3_column_type(st.st, 1) == SQLITE_TEXT) cols.insert(*column_text(st.st, 1));
    return cols;
}

void load_codex_sqlite_state_threads(const std::string& path, CodexTitleMetadata& meta) {
    Db db(path);
    if (db.db == nullptr) return;
    auto cols = sqlite_table_columns(db.db, "threads");
    // Without these two columns the query has no meaning; the others are optional.
    if (!cols.contains("id") || !cols.contains("tokens_used")) return;
    std::string sql = "SELECT id";
    for (const char* c : {"title", "tokens_used", "archived", "created_at", "updated_at", "created_at_ms",
                          "updated_at_ms", "model"}) {
        sql += ", ";
        // A missing column is selected as NULL under its name, so the positions read below stay
        // fixed: title is always 1 and model 8.
        sql += cols.contains(c) ? std::string(c) : std::string("NULL AS ") + c;
    }
    sql += " FROM threads WHERE tokens_used > 0";
    Stmt st(db.db, sql);
    if (st.st == nullptr) return;
    while (sqlite3_step(st.st) == SQLITE_ROW) {
        if (sqlite3_column_type(st.st, 0) != SQLITE_TEXT) continue;
        int title_type = sqlite3_column_type(st.st, 1), model_type = sqlite3_column_type(st.st, 8);
        if ((title_type != SQLITE_TEXT && title_type != SQLITE_NULL) ||
            (model_type != SQLITE_TEXT && model_type != SQLITE_NULL))
            continue;
        CodexStateThread t;
        if (title_type == SQLITE_TEXT) t.title = column_text(st.st, 1);
        auto tokens = column_int(st.st, 2);
        // SQLite sorts text above numbers, so a text value passes the tokens_used > 0 filter; it
        // is not an integer and becomes 0 here.
        t.tokens_used = tokens && *tokens > 0 ? static_cast<std::uint64_t>(*tokens) : 0;
        auto archived = column_int(st.st, 3);
        t.archived = archived && *archived != 0;
        t.created_at = thread_time(st.st, 6, 4);
        t.updated_at = thread_time(st.st, 7, 5);
        if (model_type == SQLITE_TEXT) t.model = column_text(st.st, 8);
        // If the same id turns up in a later directory, that row replaces this one.
        meta.threads.insert_or_assign(*column_text(st.st, 0), std::move(t));
    }
}

void load_codex_session_index_titles(const std::string& path, CodexSidecarTitles& titles) {
    // Opened as the session logs are: a FIFO or device here is skipped, and
    // an overlong line is dropped without being held.
    auto opened = open_regular_file(path);
    if (!opened || !*opened) return;
    // A read error ends the reading like an unreadable line: the lines before count.
    (void)read_lines((*opened)->get(), kMaxJsonlFileBytes, [&](std::optional<std::string_view> read) {
        if (!read) return true;
        std::string_view line = *read;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!text::is_valid_utf8(line)) return false;
        auto parsed = protocol::json::parse(line);
        // A line that is not JSON, or has no id, is skipped and reading goes on, whereas invalid
        // UTF-8 above ends it.
        if (!parsed) return true;
        auto id = string_at(*parsed, {"id"});
        if (!id) return true;
        std::optional<std::string> title = string_at(*parsed, {"thread_name"});
        if (!title) title = string_at(*parsed, {"title"});
        if (!title) title = string_at(*parsed, {"name"});
        // Overwriting lets a later line for the same id replace the earlier title.
        insert_codex_sidecar_title(titles, *id, title, true);
        return true;
    });
}

}  // namespace

// The file's content is not read. A file of 120 bytes gives "path:120:1700000000", one that can't
// be examined gives "path:missing", and times before 1970 count as 0.
std::string sidecar_stat_fingerprint(const std::string& path) {
    std::string shown = text::lossy_utf8(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return shown + ":missing";
    std::uint64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    return shown + ":" + std::to_string(static_cast<std::uint64_t>(st.st_size)) + ":" + std::to_string(mtime);
}

void insert_codex_sidecar_title(CodexSidecarTitles& titles,
                                std::string_view raw_id, const std::optional<std::string>& title, bool overwrite) {
    std::string id(text::trim(raw_id));
    if (id.empty() || !title) return;
    // A title that normalizes to nothing leaves an existing entry alone, even when overwriting is
    // allowed.
    auto normalized = normalize_display_title(*title, "session_index");
    if (!normalized) return;
    if (!overwrite && titles.contains(id)) return;
    titles.insert_or_assign(std::move(id), std::pair{std::move(*normalized), std::string("session_index")});
}

// call_once makes concurrent first callers wait for a single load. Across directories, a database
// title only fills a gap, while an index title replaces what is there.
const CodexSidecarTitles& CodexTitleMetadata::titles() const {
    std::call_once(titles_->once, [this] {
        // The database's titles first, then the session index's, which win.
        for (const auto& [state, index] : titles_->files) {
            load_codex_sqlite_titles(state, titles_->titles);
            load_codex_session_index_titles(index, titles_->titles);
        }
    });
    return titles_->titles;
}

CodexTitleMetadata CodexTitleMetadata::load_from_roots(const std::vector<std::string>& roots) {
    CodexTitleMetadata meta;
    // The set drops repeats and sorts, so two roots under one parent are read once, and the
    // fingerprint does not depend on the order of the roots.
    std::set<std::filesystem::path> dirs;
    for (const auto& r : roots) {
        std::filesystem::path p(r);
        if (p.has_parent_path()) dirs.insert(p.parent_path());
    }
    std::vector<std::string> parts;
    for (const auto& d : dirs) {
        std::string config = (d / "config.toml").string();
        std::string state = (d / "state_5.sqlite").string();
        std::string index = (d / "session_index.jsonl").string();
        // Each fingerprint is taken before its file is read, so a change in between shows up as a
        // different fingerprint next time.
        parts.push_back(sidecar_stat_fingerprint(config));
        meta.selector.merge(load_codex_config_selector(config));
        parts.push_back(sidecar_stat_fingerprint(state));
        load_codex_sqlite_state_threads(state, meta);
        parts.push_back(sidecar_stat_fingerprint(index));
        // The paths are moved away only here, after their last use above.
        meta.titles_->files.emplace_back(std::move(state), std::move(index));
    }
    // The views point into parts, so it must be complete before they are made.
    std::vector<std::string_view> views(parts.begin(), parts.end());
    meta.sidecar_fingerprint = sha256_hex(views);
    return meta;
}

}  // namespace krelo::service
