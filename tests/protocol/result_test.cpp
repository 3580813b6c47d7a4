/*
 * Follows one error from inner through outer to the test, and checks that each level puts its
 * context in front of the message while the kind and the root text stay as first raised.
 */
#include <gtest/gtest.h>

#include "protocol/result.h"

using namespace krelo::protocol;

namespace {
enum class Kind { NotFound, Locked };
enum class Other { A };

Result<int> inner() { return fail(Kind::Locked, "lock held"); }
Result<int> outer() {
    KRELO_TRY(int v, with_context(inner(), "acquire repair lock"));
    return v;
}
}  // namespace

TEST(Result, KindSurvivesContext) {
    auto r = outer();
    ASSERT_FALSE(r);
    Error e = r.error();
    e.context("repair codex");
    EXPECT_EQ(e.message(), "repair codex: acquire repair lock: lock held");
    EXPECT_TRUE(e.is(Kind::Locked));
    // The kind is looked up by enum type, so asking for an unrelated enum gives nothing rather
    // than a converted number.
    EXPECT_FALSE(e.kind<Other>().has_value());
    EXPECT_EQ(e.root(), "lock held");
}
