// The Pi import-run upload as the backend receives it, byte for byte,
// against the multipart encoding written out here.
#include "krelo-service/sources/pi_import_run.h"

#include "service/sources/install_fixture.h"

namespace krelo::service::testing {
namespace {

using namespace std::string_literals;

class PiImportUpload : public InstallHome {};

// The expected body is spelled out by hand and not built with pi_import_run_body(), so a mistake
// in that function cannot appear on both sides and cancel out.
TEST_F(PiImportUpload, GoesUpByteForByte) {
    backend.route("POST", kImportPath, FakeReply::json(R"({"import_run_id":"ir_1"})"));
    write_bytes(root() / "first.jsonl", "{\"type\":\"session\"}\n{\"a\":\"\xc3\xa9\\r\"}\n");
    // The s suffix keeps the literal's full length; without it the leading NUL would end the
    // string and the file would be empty. The CRLF and two dashes resemble a delimiter line and
    // must still pass through untouched.
    write_bytes(root() / "sec\"ond.jsonl", "\x00\r\n--x\n"s);
    // The provider and model set below have no field in the expected body, and gateway_provider,
    // left unset, adds no part.
    PiRoute route;
    route.provider = "openai-codex";
    route.model = "gpt-5";
    route.model_provider = "openai";
    route.billing_provider = "openai";
    route.billing_channel = "subscription";
    route.auth_mode = "oauth";
    route.subscription_product = "chatgpt";

    auto uploaded = upload_pi_import_run(backend.base_url(), "relay-token-1", route,
                                         {root() / "first.jsonl", root() / "sec\"ond.jsonl"});
    ASSERT_TRUE(uploaded) << uploaded.error().to_string();
    auto seen = backend.requests("POST", kImportPath);
    ASSERT_EQ(seen.size(), 1u);
    // The boundary's tail is not known in advance, so it is read back from the header and used to
    // build the expected text.
    const std::string type = *seen[0].header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(type.starts_with(prefix + "krelo-pi-route-")) << type;
    const std::string b = type.substr(prefix.size());
    // Fields come in this fixed order, not in the order of assignment above, then the files in
    // argument order. A CRLF follows each file's bytes even when they already end in a newline.
    const std::string expected =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"billing_provider\"\r\n\r\nopenai\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"model_provider\"\r\n\r\nopenai\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"billing_channel\"\r\n\r\nsubscription\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"auth_mode\"\r\n\r\noauth\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"subscription_product\"\r\n\r\nchatgpt\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"first.jsonl\"\r\n" +
        "Content-Type: application/x-ndjson\r\n\r\n{\"type\":\"session\"}\n{\"a\":\"\xc3\xa9\\r\"}\n\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"sec_ond.jsonl\"\r\n" +
        "Content-Type: application/x-ndjson\r\n\r\n" + "\x00\r\n--x\n"s + "\r\n" +
        "--" + b + "--\r\n";
    EXPECT_EQ(seen[0].body, expected);
    EXPECT_EQ(*seen[0].header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(*seen[0].header("Authorization"), "Bearer relay-token-1");
}

}  // namespace
}  // namespace krelo::service::testing
