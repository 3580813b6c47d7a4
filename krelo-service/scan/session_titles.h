// Title clean-up and the filter that keeps tool names, identifiers, shell
// commands, injected instructions and placeholders out of session names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace krelo::service {

std::optional<std::string> normalize_title(std::string_view text);
std::optional<std::string> normalize_display_title(std::string_view text, std::string_view source);
bool contains_blocked_prompt_fragment(std::string_view text);

// normalize_title of texts joined by newlines, built text by text: only the
// first 255 characters of the collapsed text are kept, so a long text or
// many of them cost no more than that.
class JoinedTitle {
public:
    // Joins `text` to the texts before it (after a newline).
    void add(std::string_view text);
    // Whether the title is whole: later texts cannot change it.
    bool full() const { return scalars_ == kTitleScalars; }
    // normalize_title of the texts joined; none for no texts or only blank ones.
    std::optional<std::string> take() &&;

private:
    static constexpr std::size_t kTitleScalars = 255;
    void white_space();
    std::string out_;
    std::size_t scalars_ = 0;
    bool first_ = true;
    bool space_ = false;  // white space since the last word, to be written before the next
};

}  // namespace krelo::service
