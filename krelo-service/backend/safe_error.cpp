/*
 * Turns an error into a fixed phrase by searching its outermost message for a table of substrings,
 * row by row, with a general phrase as the fallback.
 */
#include "krelo-service/backend/safe_error.h"

#include <array>
#include <string>

namespace krelo::service {

std::string_view safe_error(const protocol::Error& error) {
    struct Row {
        std::string_view pattern, phrase;
    };
    // The first matching row wins, so order matters when a message holds two patterns: "issue
    // relay token failed: relay device missing" gives the relay device phrase, not the token one.
    static constexpr std::array<Row, 12> kRows{{
        {"relay device", "relay device credentials are unavailable"},
        {"machine identity", "machine identity is unavailable"},
        {"issue relay token failed", "relay token request failed"},
        {"backend rejected local health projection", "local health projection rejected"},
        {"backend rejected local health authorization", "local health authorization rejected"},
        {"get activity hint failed", "activity hint request failed"},
        {"upload agent status failed", "agent status upload failed"},
        {"agent status upload failed", "agent status upload failed"},
        {"scan local snapshots", "local snapshot scan failed"},
        {"upload local snapshots", "local snapshot upload failed"},
        {"upload snapshot batch failed", "local snapshot upload failed"},
        {"report snapshot status failed", "local collector status upload failed"},
    }};
    // The outermost message alone: causes below it never choose the phrase.
    const std::string& message = error.chain().front();
    for (const auto& row : kRows)
        if (message.find(row.pattern) != std::string::npos) return row.phrase;
    // Like the phrases in the table this is a string literal, so the returned view stays valid
    // after the error is gone.
    return "sync failed";
}

}  // namespace krelo::service
