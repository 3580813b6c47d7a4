/*
 * Pins down the request bytes the command line tool sends. Most tests run a command against a fake
 * daemon and compare the request it recorded; the daemon's reply only has to let the run succeed.
 * Commands that no command line produces go straight to the wire writer instead. The remaining
 * tests cover which token is sent and how an install owner follows from the program's path.
 * Comparisons are on text, so a change in key order or spacing fails them just as a changed value
 * does.
 */
#include <gmock/gmock.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cli/cli_harness.h"
#include "krelo-cli/wire.h"
#include "krelo-core/local_service.h"

namespace krelo::cli::testing {
namespace {

// The id here is fixed while the one sent holds the process id, so the runs succeed without the
// two having to agree.
const std::string kWireOk = R"({"request_id":"req_1","ok":true,"payload":{"daemon":"running"}})";

// The part of a request that comes before its command. The token is pasted in as it is, so the
// caller must pass it already JSON-escaped. The text ends in a comma with the object still open,
// and each expected tail supplies the closing brace.
std::string envelope(const std::string& token) {
    return R"({"request_id":"req_)" + std::to_string(::getpid()) + R"(","protocol_version":15,"token":")" + token +
           R"(","client_kind":"cli",)";
}

// What each command line puts on the socket, byte for byte.
TEST(RequestWire, CommandLinesBecomeTheseRequests) {
    // Several spellings share one request: doctor and plain apps both send status. Source names
    // change form, claude-code to claude_code, whereas provider-impact sends its app as trimmed
    // text. A blank --range is left out, but --api-base-url keeps its spaces. Costs travel as
    // decimal strings: 2.50 becomes "2.5" and 1e-7 becomes "0.0000001", while 10 keeps its zero. A
    // limit of 0 is sent, not taken as unset.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"status"}, R"("command":"status","refresh_agent_status":false})"},
        {{"status", "--refresh-agent-status"}, R"("command":"status","refresh_agent_status":true})"},
        {{"doctor"}, R"("command":"status","refresh_agent_status":false})"},
        {{"apps"}, R"("command":"status","refresh_agent_status":false})"},
        {{"apps", "--json", "detect"}, R"("command":"status","refresh_agent_status":true})"},
        {{"apps", "status", "--app", "pi"}, R"("command":"agent_status_refresh","source":"pi"})"},
        {{"agent-status", "--app", "claude-code"}, R"("command":"agent_status_refresh","source":"claude_code"})"},
        {{"fix", "--app", "claude-code"}, R"("command":"repair","source":"claude_code","dry_run":false})"},
        {{"verify", "--source", "codex", "--repair"}, R"("command":"verify","source":"codex","repair":true})"},
        {{"account"}, R"("command":"account"})"},
        {{"logout", "--local-only"}, R"("command":"auth_reset","local_only":true})"},
        {{"update", "check"}, R"("command":"update_check"})"},
        {{"diagnostics", "collect"}, R"("command":"diagnostics_collect","upload":false})"},
        {{"diagnostics", "collect", "--upload"},
         R"("command":"diagnostics_collect","upload":true,"upload_approval":{"approved":false,"retention_disclosure_accepted":false}})"},
        {{"diagnostics", "collect", "--upload", "--approve-upload", "--support-claim", "sc", "--api-base-url", " u "},
         R"("command":"diagnostics_collect","upload":true,"upload_approval":{"approved":true,"retention_disclosure_accepted":false,"support_claim":"sc"},"api_base_url":" u "})"},
        {{"costs", "--json"}, R"("command":"agent_costs","query":{"all_machines":false}})"},
        {{"context", "--json", "--days", "7", "--all-machines"},
         R"("command":"agent_context","query":{"days":7,"all_machines":true}})"},
        {{"context", "--json", "--source", "  codex ", "--range", " "},
         R"("command":"agent_context","query":{"source":"codex","all_machines":false}})"},
        {{"context", "--json", "--app", "claude-code"},
         R"("command":"agent_context","query":{"source":"claude_code","all_machines":false}})"},
        {{"sessions", "--json", "--limit", "0", "--min-cost", "2.50", "--max-cost", "1e-7"},
         R"("command":"agent_sessions","query":{"limit":0,"min_cost":"2.5","max_cost":"0.0000001","all_machines":false}})"},
        {{"sessions", "--json", "--max-cost", "10"},
         R"("command":"agent_sessions","query":{"max_cost":"10","all_machines":false}})"},
        {{"recommendations", "--json"}, R"("command":"agent_recommendations","query":{}})"},
        {{"provider-impact", "--json"}, R"("command":"agent_provider_impact","query":{}})"},
        {{"provider-impact", "--json", "--app", " claude ", "--limit", "65535"},
         R"("command":"agent_provider_impact","query":{"app":"claude","limit":65535}})"},
    };
    for (const auto& [args, tail] : cases) {
        CliHarness h;
        FakeDaemon daemon(h.socket(), {kWireOk});
        std::vector<std::string> full = args;
        // The token holds a quote, a backslash, a tab, the control byte 01, a slash and a two-byte
        // UTF-8 letter, so every row also tests string escaping.
        full.insert(full.end(), {"--socket", h.socket().string(), "--token", "t\"\\\t\x01/\xc3\xa9"});
        auto r = h.run(full);
        SCOPED_TRACE(tail);
        EXPECT_EQ(r.status, 0) << r.err;
        // Stops the test when nothing arrived, because the next line indexes the first request.
        ASSERT_EQ(daemon.requests().size(), 1u);
        // The quote, backslash, tab and control byte must come out escaped; the slash and the
        // UTF-8 letter go through unchanged.
        EXPECT_EQ(daemon.requests()[0], envelope("t\\\"\\\\\\t\\u0001/\xc3\xa9") + tail);
    }
}

TEST(RequestWire, WriterRulesForCommandsTheCommandLineNeverBuilds) {
    // Leaves the token and both client fields unset. They vanish from the output instead of
    // appearing as null, so the command follows protocol_version directly.
    auto bytes = [](LocalControlCommand c) {
        return protocol::write_local_control_request(
            LocalControlRequest{.request_id = "r", .protocol_version = 15, .token = std::nullopt,
                                .client_kind = std::nullopt, .client_install_owner = std::nullopt,
                                .command = std::move(c)});
    };
    EXPECT_EQ(bytes(cmd::Status{}), R"({"request_id":"r","protocol_version":15,"command":"status","refresh_agent_status":false})");
    // Inside a command an unset field can behave differently from the envelope's: source is
    // written as null.
    EXPECT_EQ(bytes(cmd::AgentStatusRefresh{}), R"({"request_id":"r","protocol_version":15,"command":"agent_status_refresh","source":null})");
    EXPECT_EQ(bytes(cmd::PersonalMeterLocalSnapshot{}), R"({"request_id":"r","protocol_version":15,"command":"personal_meter_local_snapshot"})");
    // All of Setup's unset fields are written out, with an empty array for sources and null for
    // the rest, api_base_url among them.
    EXPECT_EQ(bytes(cmd::Setup{}), R"({"request_id":"r","protocol_version":15,"command":"setup","sources":[],"claim_code":null,"setup_run_id":null,"api_base_url":null})");
    // The unset api_base_url is left out here, though Setup writes it as null and the four fields
    // after it are null here too. The rule belongs to each field, so one can't be inferred from
    // another.
    EXPECT_EQ(bytes(cmd::TelemetryControl{.action = TelemetryControlAction::Status, .source = SourceKind::Pi, .control_token = "c",
                                          .api_base_url = {}, .key_id = {}, .organization_id = {}, .otlp_endpoint = {}, .ingest_key = {}}),
              R"({"request_id":"r","protocol_version":15,"command":"telemetry_control","action":"status","source":"pi","control_token":"c","key_id":null,"organization_id":null,"otlp_endpoint":null,"ingest_key":null})");
    // With a kind and an owner set but no token, the two client fields must appear on their own,
    // in this order.
    auto only_kind = LocalControlRequest{.request_id = "r", .protocol_version = 15, .token = std::nullopt,
                                         .client_kind = LocalClientKind::WebUi, .client_install_owner = InstallOwner::AppBundle,
                                         .command = cmd::UninstallExecute{true}};
    EXPECT_EQ(protocol::write_local_control_request(only_kind), R"({"request_id":"r","protocol_version":15,"client_kind":"web_ui","client_install_owner":"app_bundle","command":"uninstall_execute","confirm":true})");
}

// Token chain: --token, then the environment, then the trimmed file; never
// a compiled-in token.
TEST(RequestWire, TokenSources) {
    // No value means the source is absent, while an empty string means it is set but empty. The
    // two lead to different results.
    struct Case {
        std::optional<std::string> flag, env, file;
        std::string sent;
    };
    // An empty variable or flag still wins and stops the search, so "file-tok" is not sent in
    // either of those rows. A file that is blank after trimming or not UTF-8 counts as absent and
    // falls back to development_control_token(). Only the file is trimmed: the flag " spaced " is
    // sent with its spaces.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, development_control_token()},
        {std::nullopt, std::nullopt, std::string("tok-1\n"), "tok-1"},
        {std::nullopt, std::nullopt, std::string(" \n\t"), development_control_token()},
        {std::nullopt, std::nullopt, std::string("bad\xff"), development_control_token()},
        {std::nullopt, std::string(""), std::string("file-tok"), ""},
        {std::string(""), std::string("env-tok"), std::string("file-tok"), ""},
        {std::string(" spaced "), std::nullopt, std::nullopt, " spaced "},
    };
    EXPECT_EQ(development_control_token(), "");
    for (const auto& c : cases) {
        CliHarness h;
        FakeDaemon daemon(h.socket(), {kWireOk});
        // The final 1 lets this replace a value left by an earlier row, as "env-tok" does after
        // the empty one.
        if (c.env) ::setenv("KRELO_SERVICE_CONTROL_TOKEN", c.env->c_str(), 1);
        if (c.file) {
            auto dir = h.home.path() / "Library" / "Application Support" / "Krelo";
            std::filesystem::create_directories(dir);
            // The stream is a temporary, so it is flushed and closed at the end of this statement
            // and the file is complete before the command runs.
            std::ofstream(dir / "control-token") << *c.file;
        }
        std::vector<std::string> args{"status", "--socket", h.socket().string()};
        if (c.flag) args.insert(args.end(), {"--token", *c.flag});
        ASSERT_EQ(h.run(args).status, 0);
        ASSERT_EQ(daemon.requests().size(), 1u);
        // Matching from the opening quote through to client_kind compares the whole token: a
        // "tok-1" sent with its line feed would fail. The expected text is not escaped here, so
        // new rows need tokens that JSON writes unchanged.
        EXPECT_THAT(daemon.requests()[0], ::testing::HasSubstr(R"("token":")" + c.sent + R"(","client_kind")"));
    }
}

TEST(RequestWire, InstallOwnerFromPath) {
    // The test creates none of these files; the path is all it supplies. Homebrew is recognised in
    // two layouts, /opt/homebrew and a Cellar folder, and a path that fits no known layout gives
    // Unknown.
    const std::vector<std::pair<std::string, InstallOwner>> cases = {
        {"/Applications/Krelo.app/Contents/MacOS/krelo", InstallOwner::AppBundle},
        {"/home/u/.krelo/bin/krelo", InstallOwner::HostedInstaller},
        {"/opt/homebrew/bin/krelo", InstallOwner::Homebrew},
        {"/usr/local/Cellar/krelo/1/bin/krelo", InstallOwner::Homebrew},
        {"/usr/bin/krelo", InstallOwner::Unknown},
    };
    for (const auto& [path, owner] : cases) EXPECT_EQ(core::install_owner_for_path(path), owner) << path;
}

}  // namespace
}  // namespace krelo::cli::testing
