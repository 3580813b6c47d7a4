// Codex's side files beside its session roots: configuration selectors,
// titles and token totals from its state database, titles from its session
// index, and one fingerprint that changes whenever any of them changes.
#pragma once

#include <memory>
#include <mutex>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "krelo-service/scan/usage_selectors.h"

namespace krelo::service {

struct CodexStateThread {
    std::optional<std::string> title;
    std::uint64_t tokens_used = 0;
    bool archived = false;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> model;
    friend bool operator==(const CodexStateThread&, const CodexStateThread&) = default;
};

// Session id to its normalised title and the title as given.
using CodexSidecarTitles = std::map<std::string, std::pair<std::string, std::string>>;

struct CodexTitleMetadata {
    std::string sidecar_fingerprint;
    std::map<std::string, CodexStateThread> threads;
    SelectorCapture selector;

    // Titles from the state database and the session index, read on first
    // use (safe from several threads): only a file that is parsed needs them,
    // so an unchanged rescan never reads them.
    const CodexSidecarTitles& titles() const;

    static CodexTitleMetadata load_from_roots(const std::vector<std::string>& roots);

private:
    struct LazyTitles {
        std::once_flag once;
        std::vector<std::pair<std::string, std::string>> files;  // state database, session index; in root order
        CodexSidecarTitles titles;
    };
    std::shared_ptr<LazyTitles> titles_ = std::make_shared<LazyTitles>();
};

std::string sidecar_stat_fingerprint(const std::string& path);
void insert_codex_sidecar_title(CodexSidecarTitles& titles, std::string_view id,
                                const std::optional<std::string>& title, bool overwrite);

struct CodexConfigDefaults {
    std::optional<std::string> model;
    std::optional<std::string> service_tier;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> approval_policy;
    std::optional<bool> fast_mode;
    bool fast_default_opt_out = false;
    SelectorCapture selector;
    std::optional<bool> display_fast_mode() const;
};

std::optional<CodexConfigDefaults> load_codex_config_defaults(const std::string& path);
SelectorCapture load_codex_config_selector(const std::string& path);

}  // namespace krelo::service
