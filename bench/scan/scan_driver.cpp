// Scans a home directory for one source (or all) and prints the scan result
// and every item as JSON lines; time and file counts go to standard error.
// Usage: scan_driver HOME [codex|claude_code|pi|all] [--index-dir DIR] [--days N] [--quiet] [--artifacts]
//   --artifacts  gathers Claude Code session artifacts (tool output read), as a sync pass does when asked
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "krelo-service/scan/snapshots.h"

using namespace krelo::service;

// Handles the chosen sources one at a time: load the index if a directory was given, scan, print,
// then save the index. Returns 2 for a missing HOME and 1 if a step failed.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s HOME [codex|claude_code|pi|all] [--index-dir DIR] [--days N] [--quiet] [--artifacts]\n",
                     argv[0]);
        return 2;
    }
    std::string home = argv[1];
    std::string which = "all", index_dir;
    std::uint64_t days = 730;
    bool quiet = false, artifacts = false;
    // Set by --read-floor, which takes the place of the scan.
    bool read_floor = false;  // only walk and read every candidate: the I/O floor
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // An option with a value takes the next argument too, and matches only if there is one.
        if (a == "--index-dir" && i + 1 < argc) index_dir = argv[++i];
        else if (a == "--days" && i + 1 < argc) days = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--quiet") quiet = true;
        else if (a == "--artifacts") artifacts = true;
        else if (a == "--read-floor") read_floor = true;
        else which = a;
    }
    // Taken once, in UTC, so all sources are scanned against the same moment. The text is 20
    // characters long, as in 2026-03-01T12:00:00Z, and fits with its closing NUL.
    char now[32];
    std::time_t t = std::time(nullptr);
    std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    int status = 0;
    for (auto source : {SnapshotSource::Codex, SnapshotSource::ClaudeCode, SnapshotSource::Pi}) {
        if (which != "all" && which != wire_name(source)) continue;
        // Each source starts with an index of its own. Without --index-dir it begins empty and is
        // not saved, so nothing carries over to the next run.
        ScanIndex index;
        std::string index_path;
        if (!index_dir.empty()) {
            index_path = index_dir + "/" + scan_index_file_name(source, true, true, false);
            auto loaded = ScanIndex::load(index_path);
            if (!loaded) {
                std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
                // An index that cannot be loaded ends the whole run, while a failed scan further
                // down only marks the exit status and lets the other sources go on.
                return 1;
            }
            index = std::move(*loaded);
        }
        // The clock starts after the index is loaded and is read before anything is printed or
        // saved, so the time covers the scan or the bare reading alone.
        auto start = std::chrono::steady_clock::now();
        if (read_floor) {
            std::vector<CandidateFile> files;
            for (const auto& root : default_roots(source, home))
                if (!collect_recent_jsonl_files(source, root, files, "", days)) return 1;
            // Static because 1 MiB is a lot to put on the stack; the contents are overwritten by
            // each read, as just the byte count is wanted.
            static char buf[1 << 20];
            unsigned long long bytes = 0;
            for (const auto& f : files) {
                // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. A file
                // that cannot be opened adds no bytes but is still in the file count printed
                // below.
                int fd = ::open(f.path.c_str(), O_RDONLY | O_NONBLOCK);
                if (fd < 0) continue;
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes += static_cast<unsigned long long>(n);
                ::close(fd);
            }
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::fprintf(stderr, "%s: read floor %.3f s, %zu files, %llu bytes\n", std::string(wire_name(source)).c_str(),
                         secs, files.size(), bytes);
            // Goes straight to the next source, so this mode prints nothing to standard output and
            // leaves a saved index as it was.
            continue;
        }
        auto result = scan_source_roots_with_artifacts(source, default_roots(source, home), index, now, days, artifacts);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result) {
            std::fprintf(stderr, "%s: %s\n", std::string(wire_name(source)).c_str(), result.error().message().c_str());
            status = 1;
            continue;
        }
        // The casts to unsigned long long match %llu whatever width the counters have, since
        // printf does not convert its arguments.
        std::printf("{\"source\":\"%s\",\"discovered_file_count\":%llu,\"scanned_file_count\":%llu,"
                    "\"scanned_session_count\":%llu,\"skipped_file_count_due_to_limit\":%llu,\"cap_hit\":%s,"
                    "\"backfill_window_days\":%llu}\n",
                    std::string(wire_name(source)).c_str(), (unsigned long long)result->discovered_file_count,
                    (unsigned long long)result->scanned_file_count, (unsigned long long)result->scanned_session_count,
                    (unsigned long long)result->skipped_file_count_due_to_limit, result->cap_hit ? "true" : "false",
                    (unsigned long long)result->backfill_window_days);
        // --quiet drops the items alone; the summary line above is still printed.
        if (!quiet)
            for (const auto& item : result->items) std::printf("%s\n", to_wire_json(item).c_str());
        if (!index_path.empty()) {
            // Reached only after a successful scan, so a failed one leaves the index file on disk
            // untouched. A failed save sets the exit status, but the output and the remaining
            // sources still follow.
            if (auto saved = index.save(index_path); !saved) {
                std::fprintf(stderr, "%s\n", saved.error().message().c_str());
                status = 1;
            }
        }
        // The peak is that of the whole process so far, so with several sources a later figure
        // includes the earlier scans and can never be lower than theirs. Run one source at a time
        // to compare their memory use.
        struct rusage ru {};
        getrusage(RUSAGE_SELF, &ru);
        std::fprintf(stderr, "%s: %.3f s wall, %llu files discovered, %llu parsed, %llu items, peak rss %ld KiB\n",
                     std::string(wire_name(source)).c_str(), secs, (unsigned long long)result->discovered_file_count,
                     (unsigned long long)result->scanned_file_count, (unsigned long long)result->items.size(),
                     ru.ru_maxrss);
    }
    return status;
}
