// What the daemon reads of the agents' files to report or upload is read
// through a link only where no other account can have planted it: a link
// among Pi's sessions or in ~/.codex could otherwise name any file of the
// user's (a private key), whose bytes would then go to the backend.
#include <gmock/gmock.h>
#include <unistd.h>

#include <functional>

#include "krelo-service/collect/agent_command.h"
#include "krelo-service/sources/pi_import_run.h"
#include "service/sources/install_fixture.h"
#include "support/group_records.h"

namespace krelo::service::testing {
namespace {

using ::testing::HasSubstr;

class AgentFileReads : public InstallHome {
protected:
    const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY----- the user's own";
    fs::path secret_file() const { return home() / ".ssh" / "id_ed25519"; }

    // Puts at `at` the user's own file, or a link to the user's secret.
    struct Way {
        const char* name;
        bool link = false;
        std::optional<uid_t> link_owner = std::nullopt;
        std::optional<gid_t> shared_folder = std::nullopt;  // the link's folder 0775 in this group
        bool read() const { return !link || (!link_owner && !shared_folder); }
    };
    void lay_out(const fs::path& at, const Way& way, const std::string& own_text) {
        fs::create_directories(at.parent_path());
        write_bytes(secret_file(), secret, 0600);
        ::chmod(secret_file().parent_path().c_str(), 0700);
        if (!way.link) {
            write_bytes(at, own_text, 0600);
            return;
        }
        fs::create_symlink(secret_file(), at);
        if (way.link_owner) {
            ASSERT_EQ(::lchown(at.c_str(), *way.link_owner, *way.link_owner), 0);
        }
        if (way.shared_folder) {
            ASSERT_EQ(::chown(at.parent_path().c_str(), ::geteuid(), *way.shared_folder), 0);
            ASSERT_EQ(::chmod(at.parent_path().c_str(), 0775), 0);
        }
    }
};

TEST_F(AgentFileReads, AreNotReadThroughALinkAnotherAccountCouldHavePlanted) {
    const auto shared = krelo::testing::group_with_another_member();
    if (!shared || ::geteuid() != 0) GTEST_SKIP() << "needs root and a group another account is in";
    const Way ways[] = {{"the user's own file"},
                        {"the user's link in a private folder", true},
                        {"another account's link", true, 65534},
                        {"the user's link in a folder a shared group can write", true, std::nullopt, shared}};
    struct Reader {
        const char* name;
        fs::path at;
        // The bytes read, or none when refused.
        std::function<std::optional<std::string>(const fs::path&)> read;
    };
    const Reader readers[] = {
        {"an agent's file for its status", home() / ".codex" / "auth.json",
         [](const fs::path& p) { return read_agent_text_file(p); }},
        {"a Pi session for its import", home() / ".pi" / "agent" / "sessions" / "s.jsonl",
         [&](const fs::path& p) -> std::optional<std::string> {
             backend.route("POST", kImportPath, FakeReply::json(R"({"import_run_id":"ir_1"})"));
             const auto before = backend.requests("POST", kImportPath).size();
             auto uploaded = upload_pi_import_run(backend.base_url(), "relay-token-1", PiRoute{}, {p});
             const auto seen = backend.requests("POST", kImportPath);
             if (!uploaded) {
                 EXPECT_EQ(seen.size(), before) << "nothing is sent";
                 EXPECT_THAT(uploaded.error().to_string(), HasSubstr(p.string() + ": "));
                 return std::nullopt;
             }
             if (seen.size() != before + 1) return std::nullopt;
             return seen.back().body;
         }},
    };
    for (const auto& reader : readers)
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(reader.name) + ", " + way.name);
            fs::remove_all(home());
            fs::create_directories(home());
            lay_out(reader.at, way, "{\"own\":\"text\"}\n");
            const auto read = reader.read(reader.at);
            if (!way.read()) {
                EXPECT_FALSE(read) << "read through the link";
            } else {
                ASSERT_TRUE(read);
                EXPECT_THAT(*read, HasSubstr(way.link ? secret : "{\"own\":\"text\"}"));
            }
        }
}

}  // namespace
}  // namespace krelo::service::testing
