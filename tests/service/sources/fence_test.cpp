// The managed fence: finding it, planning and writing an upsert, removing it,
// and refusing what it must not guess at.
#include "krelo-service/sources/fence.h"

#include "service/sources/sources_fixture.h"

namespace krelo::service::testing {
namespace {

using Kind = AgentConfigError::Kind;

class Fence : public SourcesHome {
protected:
    fs::path target() const { return home() / "dir" / "file.txt"; }
};

// An upsert on a missing file makes the directory and the file. An empty body puts nothing between
// the markers, not even an empty line. In the outcome the first flag tells that the text changed,
// the second that the file was new.
TEST_F(Fence, MissingFileAndEmptyBodyCreateTheTwoMarkerLines) {
    auto outcome = upsert_fence(target(), "");
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, (UpsertOutcome{true, true}));
    EXPECT_EQ(read_bytes(target()), "# krelo:start\n# krelo:end\n");
}

TEST_F(Fence, UpsertsFollowTheFileAndLeaveEverythingOutsideTheBlock) {
    struct Case {
        const char* name;
        std::string before;
        std::string body;
        std::string after;
    };
    // A body needs no final line end: the upsert adds one before the end marker. In the first case
    // the file holds both \r\n and \n, and the block takes \r\n, so the one \n inside the body
    // comes out as \r\n while the line b keeps its bare \n.
    const std::vector<Case> cases = {
        {"crlf file: the block takes the file's line ends, the rest keeps its own", "a\r\nb\nc",
         "x = 1\ny = 2", "# krelo:start\r\nx = 1\r\ny = 2\r\n# krelo:end\r\na\r\nb\nc"},
        {"a lone carriage return splits the body", "a\n", "one\rtwo", "# krelo:start\none\ntwo\n# krelo:end\na\n"},
        {"no fence: prepended without a blank line", "only line", "k", "# krelo:start\nk\n# krelo:end\nonly line"},
        {"replaced in place, neighbours untouched", "top\n\n# krelo:start\nold\n# krelo:end\n\nbottom\n", "new",
         "top\n\n# krelo:start\nnew\n# krelo:end\n\nbottom\n"},
        {"an end marker without a final line end gains one", "a\n# krelo:start\nold\n# krelo:end", "new",
         "a\n# krelo:start\nnew\n# krelo:end\n"},
        {"marker text with blanks is ordinary content", "# krelo:start \n  # krelo:end\n", "k",
         "# krelo:start\nk\n# krelo:end\n# krelo:start \n  # krelo:end\n"},
        {"a byte-order mark stays first", "\xEF\xBB\xBF" "a = 1\n", "k", "\xEF\xBB\xBF" "# krelo:start\nk\n# krelo:end\na = 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(target(), c.before);
        auto outcome = upsert_fence(target(), c.body);
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ(*outcome, (UpsertOutcome{true, false}));
        EXPECT_EQ(read_bytes(target()), c.after);
        // One name in the directory means that the write left no temporary file or backup beside
        // the target.
        EXPECT_EQ(count_in(target().parent_path()), 1u);
    }
}

TEST_F(Fence, SecondUpsertChangesNothingAndKeepsTheModeAndTime) {
    write_bytes(target(), "secret = 1\n", 0600);
    ASSERT_TRUE(upsert_fence(target(), "k"));
    EXPECT_EQ(mode_of(target()), 0600u);
    // The time is set far back first; otherwise a rewrite within the same clock tick could leave
    // an equal time and go unnoticed.
    age(target());
    const auto before = mtime_of(target());
    EXPECT_EQ(upsert_would_change(target(), "k").value(), false);
    EXPECT_EQ(upsert_fence(target(), "k").value(), (UpsertOutcome{false, false}));
    EXPECT_TRUE(same_time(mtime_of(target()), before));
    EXPECT_EQ(upsert_would_change(target(), "k2").value(), true);
}

TEST_F(Fence, ByteOrderMarkStaysFirstThroughUpsertsAndRemoval) {
    const std::string bom = "\xEF\xBB\xBF";
    write_bytes(target(), bom + "a = 1\n");
    ASSERT_TRUE(upsert_fence(target(), "k"));
    // The start marker now follows the mark directly. If the three bytes counted as part of that
    // line, it would not equal the marker, and the lone end marker would make the fence ambiguous.
    EXPECT_EQ(upsert_fence(target(), "k").value(), (UpsertOutcome{false, false}));
    ASSERT_TRUE(upsert_fence(target(), "k2"));
    EXPECT_EQ(read_bytes(target()), bom + "# krelo:start\nk2\n# krelo:end\na = 1\n");
    EXPECT_EQ(remove_fence(target()).value(), true);
    EXPECT_EQ(read_bytes(target()), bom + "a = 1\n");
}

TEST_F(Fence, AmbiguousMarkersAreRefusedAndTheFileIsUntouched) {
    struct Case {
        std::string text;
        std::string_view reason;
    };
    // A fence is one start and one end marker, in that order. The fourth case has one of each, so
    // the counts pass and the order is what fails. The last case shows that marker lines are also
    // recognised with \r\n ends.
    const std::vector<Case> cases = {
        {"# krelo:start\na\n# krelo:end\n# krelo:start\nb\n# krelo:end\n", kReasonNotOneFence},
        {"# krelo:start\na\n", kReasonNotOneFence},
        {"a\n# krelo:end\n", kReasonNotOneFence},
        {"# krelo:end\na\n# krelo:start\n", kReasonEndBeforeStart},
        {"# krelo:start\r\n# krelo:start\r\n# krelo:end\r\n", kReasonNotOneFence},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_bytes(target(), c.text);
        for (auto result : {upsert_fence(target(), "k").error(), upsert_would_change(target(), "k").error()}) {
            EXPECT_EQ(result.kind, Kind::AmbiguousFence);
            EXPECT_EQ(result.display(), "ambiguous Krelo fence in " + target().string() + ": " + std::string(c.reason));
            EXPECT_EQ(agent_config_error(result).kind(), LocalApiErrorKind::ManualFenceReviewRequired);
        }
        EXPECT_EQ(remove_fence(target()).error().kind, Kind::AmbiguousFence);
        EXPECT_EQ(read_bytes(target()), c.text);
        EXPECT_EQ(count_in(target().parent_path()), 1u);
    }
}

// The body is checked before the target is touched, so no file appears. A marker line inside the
// body would give the file a second marker, and each later upsert or removal would then refuse it
// as ambiguous.
TEST_F(Fence, BodyHoldingAMarkerLineIsRefused) {
    // The last one holds a marker line only once its lone carriage return is a line end.
    for (std::string body : {"a\n# krelo:end\nb", "a\n# krelo:end\r\nb", "# krelo:start", "a\r# krelo:start\rb"}) {
        auto refused = upsert_fence(target(), body);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Kind::InvalidBody);
        auto api = agent_config_error(refused.error());
        // A bad body is the caller's error, so it maps to a failed operation and not to the manual
        // review that a damaged file asks for.
        EXPECT_EQ(api.kind(), LocalApiErrorKind::LocalOperationFailed);
        EXPECT_EQ(api.text(), "invalid Krelo fence body: body must not contain Krelo fence marker lines");
    }
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Fence, UnreadableTargetIsAnIoErrorForEveryOperation) {
    write_bytes(target(), "ok\n\xff\xfe\n");
    auto upsert = upsert_fence(target(), "k");
    ASSERT_FALSE(upsert);
    EXPECT_EQ(upsert.error().display(), "failed to update " + target().string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(remove_fence(target()).error().kind, Kind::Io);
    EXPECT_EQ(read_bytes(target()), "ok\n\xff\xfe\n");
}

TEST_F(Fence, RemovalCutsOnlyTheFence) {
    // Removal from a missing file is a success that removed nothing, and it must not create the
    // directory on the way.
    EXPECT_EQ(remove_fence(target()).value(), false);
    EXPECT_FALSE(fs::exists(target().parent_path()));
    write_bytes(target(), "a\n");
    EXPECT_EQ(remove_fence(target()).value(), false);
    write_bytes(target(), "a\n\n# krelo:start\nk\n# krelo:end\n\nb\n");
    EXPECT_EQ(remove_fence(target()).value(), true);
    // The blank lines around the fence belong to the user and both stay: a\n\n before it joins
    // \nb\n after it.
    EXPECT_EQ(read_bytes(target()), "a\n\n\nb\n");
}

TEST_F(Fence, RefusingValidatorLeavesTheOldTextAndNoTemporaryFile) {
    write_bytes(target(), "old\n");
    ConfigValidator refuse = [](std::string_view) { return std::optional<std::string>("nope"); };
    auto refused = upsert_fence_with_validator(target(), "k", refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "proposed config for " + target().string() + " is invalid: nope");
    auto asked = upsert_would_change_with_validator(target(), "k", refuse);
    EXPECT_EQ(asked.error().kind, Kind::InvalidProposedConfig);
    EXPECT_EQ(read_bytes(target()), "old\n");
    EXPECT_EQ(names_in(target().parent_path()), std::set<std::string>{"file.txt"});
    // Equal texts never reach the validator.
    ASSERT_TRUE(upsert_fence(target(), "k"));
    EXPECT_EQ(upsert_would_change_with_validator(target(), "k", refuse).value(), false);
}

TEST_F(Fence, FindFenceGivesTheByteRangeWithTheEndMarkersLineEnd) {
    std::string text = "a\r\n# krelo:start\r\nb\r\n# krelo:end\r\nc";
    auto fence = find_fence(text, "x").value();
    ASSERT_TRUE(fence);
    // The range is half open: it starts at byte 3, after a\r\n, and ends at byte 34, as the three
    // lines take 15, 3 and 13 bytes.
    EXPECT_EQ(text.substr(fence->start, fence->end - fence->start), "# krelo:start\r\nb\r\n# krelo:end\r\n");
    // No fence is an empty value and not an error, which lets an upsert go on and prepend one.
    EXPECT_FALSE(find_fence("", "x").value());
    EXPECT_EQ(detect_newline("no line end"), "\n");
    // Empty text counts as one empty line, but a final line end opens no further one.
    EXPECT_EQ(line_ranges("").size(), 1u);
    EXPECT_EQ(line_ranges("a\n").size(), 1u);
    EXPECT_EQ(line_ranges("a\r").front().content, "a");
}

}  // namespace
}  // namespace krelo::service::testing
