#include "krelo-service/scan/snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <set>
#include <span>
#include <thread>

#include "krelo-service/scan/jsonl_lines.h"
#include "krelo-service/scan/line_values.h"
#include "krelo-service/scan/session_titles.h"
#include "krelo-service/scan/snapshot_lines.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace text = protocol::text;
using protocol::Error;
using protocol::Result;
using protocol::Status;

std::string join(const std::string& a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string s = a;
    if (s.back() != '/') s += '/';
    s += b;
    return s;
}

Error os_error(int err, std::string context) { return Error(std::strerror(err)).context(std::move(context)); }

// A path as an error shows it: as text, and a long one shortened in its
// middle, so that a deep tree gives a message of a few lines.
std::string shown_path(std::string_view path) {
    constexpr std::size_t kHead = 64, kTail = 160;
    std::string text = text::lossy_utf8(path);
    if (text.size() <= kHead + kTail + 16) return text;
    auto boundary = [&](std::size_t at) {
        while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
        return at;
    };
    const std::size_t head = boundary(kHead);
    const std::size_t tail = boundary(text.size() - kTail);
    return text.substr(0, head) + "..." + text.substr(tail);
}

std::uint64_t mtime_seconds(const struct stat& st) {
    return st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
}

bool jsonl_extension(std::string_view name) {
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "jsonl";
}

SnapshotItem state_item(const std::string& id, const CodexStateThread& t, const std::string& collected_at) {
    SnapshotItem item;
    item.source_session_id = id;
    item.unattributed_total_tokens = t.tokens_used;
    SnapshotModelUsage row;
    row.model = "unknown";
    if (t.model)
        if (auto n = normalize_title(*t.model)) row.model = *n;
    row.unattributed_total_tokens = t.tokens_used;
    item.model_usage.push_back(row);
    const std::string& when = t.updated_at ? *t.updated_at : t.created_at ? *t.created_at : collected_at;
    if (auto b = activity_bucket_from_timestamp(when))
        item.usage_buckets.push_back(SnapshotUsageBucket{b->first, {row}, b->second, b->second});
    if (t.title)
        if (auto title = normalize_display_title(*t.title, "session_index")) {
            item.session_display_name = std::move(*title);
            item.session_display_name_source = "session_index";
        }
    item.source_started_at = t.created_at;
    item.source_last_activity_at = t.updated_at;
    item.collected_at = collected_at;
    item.provenance.collector = "codex_state_sqlite";
    item.provenance.source_file_count = 1;
    item.provenance.input_token_scope = "total_only";
    item.provenance.state_total_tokens = t.tokens_used;
    item.provenance.state_archived = t.archived;
    item.snapshot_fingerprint = snapshot_fingerprint(SnapshotSource::Codex, item);
    return item;
}

// Worker threads for parsing: KRELO_SCAN_THREADS when set (1 turns it off),
// else the hardware's count, at most 8.
std::size_t parse_threads() {
    if (const char* env = std::getenv("KRELO_SCAN_THREADS")) {
        long v = std::strtol(env, nullptr, 10);
        if (v >= 1) return static_cast<std::size_t>(v);
    }
    unsigned hw = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(hw == 0 ? 1 : hw, 1, 8);
}

}  // namespace

std::string pi_agent_dir(const std::string& home) {
    if (const char* env = std::getenv("PI_CODING_AGENT_DIR")) {
        std::string v(text::trim(env));
        if (!v.empty()) {
            if (v == "~") return home;
            if (v.starts_with("~/")) return join(home, v.substr(2));
            return v;
        }
    }
    return join(join(home, ".pi"), "agent");
}

std::vector<std::string> default_roots(SnapshotSource source, const std::string& home) {
    switch (source) {
        case SnapshotSource::Codex:
            return {join(join(home, ".codex"), "sessions"), join(join(home, ".codex"), "archived_sessions")};
        case SnapshotSource::ClaudeCode: return {join(join(home, ".claude"), "projects")};
        case SnapshotSource::Pi: return {join(pi_agent_dir(home), "sessions")};
    }
    return {};
}

LineParser line_parser_for(SnapshotSource source) {
    switch (source) {
        case SnapshotSource::Codex: return &apply_codex_line;
        case SnapshotSource::ClaudeCode: return &apply_claude_code_line;
        case SnapshotSource::Pi: return &apply_pi_line;
    }
    return &apply_codex_line;
}

namespace {

// The walk of one directory tree, depth first in listing order. A
// directory's listing is read whole before its subdirectories are walked,
// and its descriptor stays open only while subdirectories of it remain to
// be opened, at most kOpenLevels of them at once (the levels nearest the
// root give theirs back first and open again, name by name, when needed):
// however deep the tree, the walk holds a few descriptors. Entries are
// examined relative to their directory's descriptor, and only names ending
// in ".jsonl" are examined at all: every other entry that the listing
// already shows is no directory is skipped whatever its metadata would say.
// Candidates come without their fingerprint; the scan computes it only for
// those it keeps.
class JsonlWalk {
public:
    JsonlWalk(std::vector<CandidateFile>& out, std::uint64_t days) : out_(out), days_(days) {}

    Status walk_root(const std::string& dir) {
        path_ = dir;
        levels_.clear();
        FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) {
            const int err = errno;
            // A directory whose metadata cannot be read is no error; one that
            // exists but cannot be listed is.
            struct stat st {};
            if (::stat(dir.c_str(), &st) != 0) return {};
            return std::unexpected(os_error(err, "read directory " + shown_path(path_)));
        }
        KRELO_TRY_VOID(enter(std::move(fd)));
        while (!levels_.empty()) {
            const std::size_t top = levels_.size() - 1;
            Level& level = levels_[top];
            if (level.next == level.entries.size()) {
                levels_.pop_back();
                continue;
            }
            Entry& entry = level.entries[level.next++];
            path_.resize(level.path_size);
            if (!path_.empty() && path_.back() != '/') path_ += '/';
            path_ += entry.name;
            if (!entry.directory) {
                CandidateFile c;
                c.path = path_;
                c.size_bytes = entry.size;
                c.modified_unix_seconds = entry.mtime;
                out_.push_back(std::move(c));
                continue;
            }
            const int parent = level_fd(top);
            FileDescriptor child(parent < 0 ? -1
                                            : ::openat(parent, entry.name.c_str(),
                                                       O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
            if (child.get() < 0) {
                const int err = errno;
                // Gone since the listing (or its parent is): skipped.
                struct stat st {};
                if (parent < 0 || ::fstatat(parent, entry.name.c_str(), &st, 0) != 0) {
                    if (--levels_[top].directories == 0) levels_[top].fd = FileDescriptor();
                    continue;
                }
                return std::unexpected(os_error(err, "read directory " + shown_path(path_)));
            }
            if (--levels_[top].directories == 0) levels_[top].fd = FileDescriptor();
            KRELO_TRY_VOID(enter(std::move(child)));
        }
        return {};
    }

private:
    static constexpr std::size_t kOpenLevels = 16;

    struct Entry {
        std::string name;
        bool directory = false;
        std::uint64_t size = 0;
        std::uint64_t mtime = 0;
    };
    struct Level {
        std::size_t path_size = 0;
        FileDescriptor fd;            // closed once no subdirectory remains to be opened
        std::size_t directories = 0;  // subdirectories not yet opened
        std::vector<Entry> entries;
        std::size_t next = 0;
    };

    // Lists the directory at path_ (open as `fd`) as the walk's next level.
    Status enter(FileDescriptor fd) {
        Level level;
        level.path_size = path_.size();
        const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
        DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
        if (d == nullptr) {
            const int err = errno;
            if (copy >= 0) ::close(copy);
            return std::unexpected(os_error(err, "read directory " + shown_path(path_)));
        }
        struct Closer {
            DIR* d;
            ~Closer() { ::closedir(d); }
        } closer{d};
        const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
        std::uint64_t cutoff = 0;
        const bool age_filter = now >= 0;
        if (age_filter) {
            __int128 c = static_cast<__int128>(now) - static_cast<__int128>(days_) * 86400;
            cutoff = c > 0 ? static_cast<std::uint64_t>(c) : 0;
        }
        while (true) {
            errno = 0;
            struct dirent* e = ::readdir(d);
            if (e == nullptr) {
                if (errno != 0) return std::unexpected(os_error(errno, "read directory entry " + shown_path(path_)));
                break;
            }
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            const bool candidate_name = jsonl_extension(name);
            if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && !candidate_name) continue;
            struct stat st {};
            if (e->d_type == DT_DIR) {
                st.st_mode = S_IFDIR;
            } else if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                level.entries.push_back(Entry{std::string(name), true});
                ++level.directories;
                continue;
            }
            if (!candidate_name) continue;
            // Only regular files count; a link counts with its target's size
            // and time when the target is a regular file (a FIFO or device
            // never does).
            bool keep = true;
            if (S_ISLNK(st.st_mode)) keep = ::fstatat(fd.get(), e->d_name, &st, 0) == 0;
            keep = keep && S_ISREG(st.st_mode);
            const std::uint64_t mtime = keep ? mtime_seconds(st) : 0;
            keep = keep && !(age_filter && mtime < cutoff);
            const auto size = static_cast<std::uint64_t>(st.st_size);
            keep = keep && size <= kMaxFileBytes;
            if (keep) level.entries.push_back(Entry{std::string(name), false, size, mtime});
        }
        if (level.directories > 0) {
            level.fd = std::move(fd);
            // Too many open: the level nearest the root gives its descriptor back.
            std::size_t open = 1;
            for (const auto& l : levels_) open += l.fd.get() >= 0 ? 1 : 0;
            for (auto& l : levels_) {
                if (open <= kOpenLevels) break;
                if (l.fd.get() >= 0) {
                    l.fd = FileDescriptor();
                    --open;
                }
            }
        }
        levels_.push_back(std::move(level));
        return {};
    }

    // The descriptor of level `i`, opened again when it was given back: name
    // by name from the nearest open level above it (or from the root's
    // path). -1 when that fails (the directory went away).
    int level_fd(std::size_t i) {
        if (levels_[i].fd.get() >= 0) return levels_[i].fd.get();
        std::size_t from = i;
        while (from > 0 && levels_[from - 1].fd.get() < 0) --from;
        // `from` is the first closed level; the one above it is open, or none is.
        FileDescriptor at;
        int base = from > 0 ? levels_[from - 1].fd.get() : -1;
        for (std::size_t k = from; k <= i; ++k) {
            std::string name;
            if (k == 0) {
                name = path_.substr(0, levels_[0].path_size);
            } else {
                const std::size_t begin = levels_[k - 1].path_size;
                name = path_.substr(begin, levels_[k].path_size - begin);
                if (!name.empty() && name.front() == '/') name.erase(0, 1);
            }
            FileDescriptor next(::openat(base < 0 ? AT_FDCWD : base, name.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
            if (next.get() < 0) return -1;
            at = std::move(next);
            base = at.get();
        }
        levels_[i].fd = std::move(at);
        return levels_[i].fd.get();
    }

    std::vector<CandidateFile>& out_;
    std::uint64_t days_;
    std::string path_;
    std::vector<Level> levels_;
};

// Each fingerprint depends on its own file alone, so a long list is split
// over a few threads.
void fingerprint_candidates(SnapshotSource source, std::span<CandidateFile> files, const std::string& context) {
    auto run = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            files[i].source_file_fingerprint = source_file_fingerprint_with_context(
                files[i].path, files[i].size_bytes, files[i].modified_unix_seconds, parser_version(source), context);
    };
    constexpr std::size_t kPerThread = 1024;
    const std::size_t threads = std::min(parse_threads(), std::max<std::size_t>(1, files.size() / kPerThread));
    if (threads <= 1) {
        run(0, files.size());
        return;
    }
    std::vector<std::thread> pool;
    const std::size_t share = (files.size() + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t)
        pool.emplace_back(run, std::min(files.size(), t * share), std::min(files.size(), (t + 1) * share));
    run(0, std::min(files.size(), share));
    for (auto& t : pool) t.join();
}

}  // namespace

Status collect_recent_jsonl_files(SnapshotSource source, const std::string& dir, std::vector<CandidateFile>& out,
                                  const std::string& context, std::uint64_t days) {
    const std::size_t first = out.size();
    Status walked = JsonlWalk(out, days).walk_root(dir);
    fingerprint_candidates(source, std::span(out).subspan(first), context);
    return walked;
}

Result<std::optional<std::vector<SnapshotItem>>> parse_jsonl_file(
    const std::string& path, const std::string& collected_at, const std::string& source_file_fingerprint,
    SnapshotSource source, LineParser parser, const CodexTitleMetadata* side_data, bool collect_artifacts) {
    auto opened = open_regular_file(path);
    if (!opened) return std::unexpected(std::move(opened.error()).context("open JSONL " + shown_path(path)));
    // Swapped for a FIFO, device or directory since the walk: skipped as
    // the walk skips them.
    if (!*opened) return std::optional<std::vector<SnapshotItem>>{};

    SnapshotAccumulator acc(source, collect_artifacts);
    if (source == SnapshotSource::Codex && side_data != nullptr) acc.selectors = side_data->selector;
    LineReader reader(line_schema_for(source, collect_artifacts));
    // A file never yields more than the walk's size limit, whatever it grows to.
    auto read = read_lines((*opened)->get(), kMaxFileBytes, [&](std::optional<std::string_view> line) {
        if (line)
            if (const LineNode* value = reader.read(*line)) parser(*value, acc);
        return true;
    });
    if (!read) return std::unexpected(std::move(read.error()).context("read JSONL " + shown_path(path)));

    if (source == SnapshotSource::Codex) {
        if (!acc.title && side_data != nullptr) {
            std::optional<std::string> id = acc.session_id ? acc.session_id : codex_session_id_from_path(path);
            if (id)
                if (auto it = side_data->titles().find(*id); it != side_data->titles().end())
                    acc.set_title(it->second.first, it->second.second);
        }
    }
    if (source != SnapshotSource::ClaudeCode && !acc.title && acc.first_prompt_title)
        acc.set_title(acc.first_prompt_title, "first_prompt");
    return std::optional(std::move(acc).into_items(path, collected_at, source_file_fingerprint));
}

Result<SourceScanResult> scan_source_roots_with_artifacts(SnapshotSource source, const std::vector<std::string>& roots,
                                                          ScanIndex& index, const std::string& collected_at,
                                                          std::uint64_t backfill_days, bool collect_artifacts) {
    SourceScanResult result;
    result.source = source;
    result.backfill_window_days = std::min(backfill_days, kMaxBackfillDays);
    CodexTitleMetadata side;
    std::string context;
    if (source == SnapshotSource::Codex) {
        side = CodexTitleMetadata::load_from_roots(roots);
        context = side.sidecar_fingerprint;
    }
    std::vector<CandidateFile> candidates;
    for (const auto& root : roots) KRELO_TRY_VOID(JsonlWalk(candidates, result.backfill_window_days).walk_root(root));
    result.discovered_file_count = candidates.size();
    // Newest first; equal times keep the walk order.
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].walk_order = i;
    std::sort(candidates.begin(), candidates.end(), [](const CandidateFile& a, const CandidateFile& b) {
        if (a.modified_unix_seconds != b.modified_unix_seconds) return a.modified_unix_seconds > b.modified_unix_seconds;
        return a.walk_order < b.walk_order;
    });
    if (candidates.size() > kCandidateCap) {
        result.cap_hit = true;
        result.skipped_file_count_due_to_limit = candidates.size() - kCandidateCap;
        candidates.resize(kCandidateCap);
    }
    fingerprint_candidates(source, candidates, context);
    const LineParser parser = line_parser_for(source);
    const bool artifacts = source == SnapshotSource::ClaudeCode ? collect_artifacts : true;
    const CodexTitleMetadata* side_data = source == SnapshotSource::Codex ? &side : nullptr;

    // Files to parse, in candidate order; the index skip is decided up front.
    struct Job {
        const CandidateFile* candidate;
        std::string key;
        std::optional<Result<std::optional<std::vector<SnapshotItem>>>> parsed;
    };
    std::vector<Job> jobs;
    std::string key, decoded;
    for (const auto& c : candidates) {
        key.assign(local_index_key_view(c.path, decoded));  // the buffer keeps its capacity
        if (auto it = index.files.find(key); it != index.files.end() && it->second.size_bytes == c.size_bytes &&
                                             it->second.modified_unix_seconds == c.modified_unix_seconds &&
                                             it->second.source_file_fingerprint == c.source_file_fingerprint)
            continue;
        jobs.push_back(Job{&c, key, std::nullopt});
    }
    // Files parse independently on worker threads; results are applied below
    // strictly in candidate order, so items, index and the first error are the
    // same as a one-by-one pass. A failure stops workers from taking new files.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{jobs.size()};
    auto work = [&] {
        while (true) {
            std::size_t i = next.fetch_add(1);
            if (i >= jobs.size() || i > first_failure.load()) return;
            const CandidateFile& c = *jobs[i].candidate;
            jobs[i].parsed = parse_jsonl_file(c.path, collected_at, c.source_file_fingerprint, source, parser,
                                              side_data, artifacts);
            if (!*jobs[i].parsed) {
                std::size_t prev = first_failure.load();
                while (i < prev && !first_failure.compare_exchange_weak(prev, i)) {
                }
            }
        }
    };
    std::size_t threads = std::min<std::size_t>(parse_threads(), jobs.size());
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
        for (auto& t : pool) t.join();
    }
    for (auto& job : jobs) {
        if (!job.parsed) break;  // never reached: a failure earlier returned
        if (!*job.parsed) return std::unexpected(std::move(job.parsed->error()));
        if (!**job.parsed) continue;  // no longer a regular file: not a candidate after all
        auto& items = ***job.parsed;
        const CandidateFile& c = *job.candidate;
        if (source == SnapshotSource::Codex) {
            for (auto& item : items) {
                auto t = side.threads.find(item.source_session_id);
                if (t != side.threads.end() && t->second.tokens_used > 0) {
                    item.provenance.state_total_tokens = t->second.tokens_used;
                    item.provenance.state_archived = t->second.archived;
                }
            }
        }
        std::optional<std::string> last;
        if (!items.empty()) last = items.back().snapshot_fingerprint;
        if (!(source == SnapshotSource::Pi && items.empty()))
            index.files.insert_or_assign(job.key, ScanIndexEntry{c.size_bytes, c.modified_unix_seconds,
                                                                 c.source_file_fingerprint, std::move(last)});
        for (auto& item : items) result.items.push_back(std::move(item));
        result.scanned_file_count += 1;
    }
    // Without state threads there is nothing to hold against the sessions seen.
    if (source == SnapshotSource::Codex && !side.threads.empty()) {
        std::set<std::string, std::less<>> seen;
        for (const auto& item : result.items) seen.insert(item.source_session_id);
        for (const auto& [key, entry] : index.files)
            if (entry.last_snapshot_fingerprint)
                if (auto id = codex_session_id_from_path(key)) seen.insert(*id);
        for (const auto& [id, thread] : side.threads) {
            if (thread.tokens_used == 0 || seen.contains(id)) continue;
            result.items.push_back(state_item(id, thread, collected_at));
        }
    }
    result.scanned_session_count = result.items.size();
    return result;
}

}  // namespace krelo::service
