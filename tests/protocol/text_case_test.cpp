// Unicode upper case of a first character, including mappings that expand.
#include <gtest/gtest.h>

#include "protocol/text.h"

namespace krelo::protocol::text {
namespace {

TEST(TextCase, UpperFirst) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"max", "Max"},
        {"\xc3\xa9lan", "\xc3\x89lan"},         // é
        {"\xc3\x9f", "SS"},                      // ß expands
        {"\xef\xac\x81" "x", "FIx"},            // the ligature ﬁ
        {"\xe1\xbe\x80", "\xe1\xbc\x88\xce\x99"},  // ᾀ: capital alpha with psili, then capital iota
        {"\xd0\xb4" "a", "\xd0\x94" "a"},            // Cyrillic д
        {"1st", "1st"},
        {"\xff", "\xff"},                        // not UTF-8: unchanged
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(upper_first(c.in), c.out);
    }
}

}  // namespace
}  // namespace krelo::protocol::text
