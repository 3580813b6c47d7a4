// Reading and writing a few MB of status-like records: our strict reader and
// writers beside nlohmann-json and simdjson on the same bytes (MB/s as
// bytes_per_second).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <string>

#include "protocol/json/reader.h"
#include "protocol/json/writer.h"

using namespace krelo::protocol;

namespace {

// About 4 MB: source-health-like objects with nested snapshots, windows and lists.
const std::string& document() {
    // Built once, on the first call, and kept for the life of the program, so all the benchmarks
    // work on the same bytes.
    static const std::string doc = [] {
        json::Array sources;
        // The fields vary with i to mix the kinds of values. For i = 3 the source is codex,
        // context_tokens is 200003, ratio is 0.375, signed_in is false and sequence is -3.
        for (int i = 0; i < 2500; ++i) {
            json::Value window = json::Value::object();
            window.push("name", "five_hour").push("used_percent", 42).push("resets_at", "2026-12-15T09:00:00Z");
            json::Value snapshot = json::Value::object();
            snapshot.push("source", i % 3 == 0 ? "codex" : i % 3 == 1 ? "claude_code" : "pi")
                .push("status", "available")
                .push("captured_at", "2026-12-15T04:00:00.123Z")
                .push("quota_windows", json::Array{window, window})
                .push("models", json::Array{"gpt-5-codex", "claude-sonnet-4", "o4-mini \u00e9\u4e2d"})
                .push("context_tokens", static_cast<std::uint64_t>(200000 + i))
                .push("ratio", 0.125 * i)
                .push("signed_in", i % 2 == 0)
                .push("plan", nullptr);
            // The message holds quotes, a tab and a newline, and the model list above holds
            // non-ASCII letters, so strings are not all plain copies for a reader or writer. The
            // events add an empty object and an empty array.
            json::Value entry = json::Value::object();
            entry.push("id", "src_" + std::to_string(i))
                .push("message", "Telemetry verified; last upload \"ok\" at\t04:00\n")
                .push("sequence", static_cast<std::int64_t>(-i))
                .push("agent_status", snapshot)
                .push("events", json::Array{json::Value::object(), json::Value::array(), 1, 2, 3});
            sources.push_back(entry);
        }
        // The text is in the pretty layout, so the readers also have to get past its indentation.
        return json::to_pretty(json::Value(sources));
    }();
    return doc;
}

void BM_KreloRead(benchmark::State& state) {
    // Fetched before the loop, so that building the document is not timed.
    const auto& doc = document();
    for (auto _ : state) {
        auto v = json::parse(doc);
        // Keeps the compiler from dropping a parse whose result is not used otherwise.
        benchmark::DoNotOptimize(v);
    }
    // The rate counts input bytes: 10 iterations over 4000000 bytes count as 40000000.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The way of holding numbers that a file written back is read with (every
// fraction kept as its text), on the same bytes.
void BM_KreloReadExact(benchmark::State& state) {
    const auto& doc = document();
    for (auto _ : state) {
        // The number mode is the one difference from BM_KreloRead, so the gap between the two
        // times is what that mode costs.
        auto v = json::parse(doc, json::Numbers::Exact);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
    const auto& doc = document();
    for (auto _ : state) {
        // This type keeps object members sorted by key, so its time includes building those sorted
        // maps.
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_SimdjsonParse(benchmark::State& state) {
    const auto& doc = document();
    // One parser serves all iterations and keeps its buffers between them, so after the first
    // parse of this document the time is parsing with little allocation.
    simdjson::dom::parser parser;
    // simdjson reads a little past the end of its input and needs spare bytes there; the padded
    // copy is made here, outside the timed loop.
    simdjson::padded_string padded(doc);
    for (auto _ : state) {
        // The parsed elements live in the parser's own memory, so each pass overwrites the result
        // of the one before.
        auto v = parser.parse(padded);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_KreloWritePretty(benchmark::State& state) {
    // Parsed once before the loop, so just the writing is timed. The result is dereferenced
    // unchecked, which relies on document() being text that this reader accepts.
    auto v = *json::parse(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = json::to_pretty(v);
        // The same value is written each time, so the size of the last output stands for them all.
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    // Here the rate counts bytes written, not bytes of the source document. Layouts of different
    // length thus have different byte totals for the same value, so compare their times, not their
    // rates.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_KreloWriteCompact(benchmark::State& state) {
    auto v = *json::parse(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = json::to_compact(v);
        // Without the indentation the output is shorter than the document the value was read from,
        // and the rate is based on this shorter size.
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_KreloWriteSorted(benchmark::State& state) {
    auto v = *json::parse(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Starts from the same parsed value as the pretty and compact runs, so the times of the
        // three can be set side by side.
        std::string out = json::to_sorted(v);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_NlohmannDumpPretty(benchmark::State& state) {
    // ordered_json keeps members in the order they were read, which the plain json type would not;
    // the dump then has the document's own key order.
    auto v = nlohmann::ordered_json::parse(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The argument is the indent, two spaces a level; dump() without one, as in the compact
        // run below, writes no line breaks or spaces between tokens.
        std::string out = v.dump(2);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_NlohmannDumpCompact(benchmark::State& state) {
    auto v = nlohmann::ordered_json::parse(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = v.dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

// The benchmarks run in the order they are registered here, readers first and then writers.
BENCHMARK(BM_KreloRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KreloReadExact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KreloWritePretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KreloWriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KreloWriteSorted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpPretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpCompact)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
