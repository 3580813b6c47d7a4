/*
 * Walks the Pi session tree for files and posts a chosen set of them to the backend as one
 * multipart request. upload_pi_import_run picks a boundary, has pi_import_run_body read the files
 * and assemble the text in memory, then sends it and decodes the JSON answer. Nothing is sent
 * unless every file was read, so a failure while building leaves the backend untouched. The walk
 * skips what it cannot read, whereas the body builder stops at the first unreadable file.
 */
#include "krelo-service/sources/pi_import_run.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "krelo-core/clock.h"
#include "krelo-core/file_read.h"
#include "krelo-core/http_client.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/sources/config_files.h"
#include "krelo-service/sources/install_exchanges.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCrlf = "\r\n";

std::string part_file_name(const fs::path& file) {
    std::string name = file.filename().string();
    // The name goes into a part header as text, so an empty name or one that is not UTF-8 is
    // replaced by a fixed one; the file's bytes are still sent.
    if (name.empty() || !protocol::text::is_valid_utf8(name)) return "session.jsonl";
    return name;
}

}  // namespace

void collect_pi_session_files(const fs::path& root, PiSessionFiles& files) {
    // An explicit stack (no recursion on the tree's depth) and each directory
    // walked once, so a link back up the tree cannot loop.
    std::set<std::pair<dev_t, ino_t>> walked;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        fs::path path = std::move(pending.back());
        pending.pop_back();
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Device and inode identify the directory itself, so a second path to it through a
            // link fails to insert and is skipped. Files get no such check and are told apart by
            // path only.
            if (!walked.emplace(st.st_dev, st.st_ino).second) continue;
            std::error_code ec;
            fs::directory_iterator it(path, ec), end;
            // A listing error ends this directory only; entries already pushed and other pending
            // directories are still walked.
            for (; !ec && it != end; it.increment(ec)) pending.push_back(it->path());
        } else if (S_ISREG(st.st_mode) && path.extension() == ".jsonl") {
            files.insert(path);
        }
    }
}

PiSessionFiles pi_session_files() {
    PiSessionFiles files;
    collect_pi_session_files(home_path(".pi/agent/sessions"), files);
    return files;
}

std::string sanitize_multipart_param(std::string_view text) {
    std::string out(text);
    // Each of these characters could end the quoted value or the header line early; a"b.jsonl
    // becomes a_b.jsonl with its length unchanged.
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '"') c = '_';
    return out;
}

std::string pi_import_run_boundary(std::int64_t epoch_ms) {
    return "krelo-pi-route-" + std::to_string(epoch_ms < 0 ? 0 : epoch_ms);
}

std::expected<std::string, LocalApiError> pi_import_run_body(std::string_view boundary, const PiRoute& route,
                                                            const std::vector<fs::path>& files) {
    std::string body;
    auto delimiter = [&] {
        body += "--";
        body += boundary;
        body += kCrlf;
    };
    const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
        {"billing_provider", &route.billing_provider}, {"model_provider", &route.model_provider},
        {"billing_channel", &route.billing_channel},   {"auth_mode", &route.auth_mode},
        {"gateway_provider", &route.gateway_provider}, {"subscription_product", &route.subscription_product}};
    for (const auto& [name, value] : fields) {
        // An absent field gets no part at all, while a present but empty string still sends one
        // with an empty value.
        if (!*value) continue;
        delimiter();
        body += "Content-Disposition: form-data; name=\"" + sanitize_multipart_param(name) + "\"";
        body += kCrlf;
        body += kCrlf;
        body += **value;
        body += kCrlf;
    }
    for (const fs::path& file : files) {
        // Uploaded whole: never through a link another account could have
        // planted among the sessions, which could name any file of the user's.
        auto bytes = core::read_regular_file(file, core::kMaxReadFileBytes, nullptr, core::FinalLink::FollowTrusted);
        // One unreadable file discards the whole body, including parts already added.
        if (!bytes) return std::unexpected(LocalApiError::local_operation_failed(bytes.error().message));
        delimiter();
        body += "Content-Disposition: form-data; name=\"files\"; filename=\"" +
                sanitize_multipart_param(part_file_name(file)) + "\"";
        body += kCrlf;
        body += "Content-Type: application/x-ndjson";
        body += kCrlf;
        body += kCrlf;
        body += *bytes;
        body += kCrlf;
    }
    // The trailing dashes mark the end of the form; with no fields and no files the body is this
    // line alone.
    body += "--";
    body += boundary;
    body += "--";
    body += kCrlf;
    return body;
}

std::expected<protocol::json::Value, LocalApiError> upload_pi_import_run(std::string_view base_url,
                                                                         std::string_view relay_token,
                                                                         const PiRoute& route,
                                                                         const std::vector<fs::path>& files) {
    // One string serves both the body and the Content-Type header, since the receiver splits the
    // body by the header's boundary.
    const std::string boundary = pi_import_run_boundary(core::now_epoch_ms());
    auto body = pi_import_run_body(boundary, route, files);
    if (!body) return std::unexpected(std::move(body).error());

    const std::string url = backend_url(base_url, "/api/v1/pi/import-runs");
    core::HttpRequest request;
    request.method = core::HttpMethod::Post;
    request.url = url;
    request.headers = {{"Accept", "application/json"},
                       {"Authorization", "Bearer " + std::string(relay_token)},
                       {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    request.body = std::move(*body);
    request.timeouts = {kBackendRequestTimeout, kBackendRequestTimeout, kBackendRequestTimeout, kBackendRequestTimeout};
    request.max_body_bytes = core::kHttpErrorBodyCap;
    auto answer = backend_send(request);
    if (!answer) return std::unexpected(std::move(answer).error());
    return decode_backend_answer<protocol::json::Value>(url, *answer);
}

}  // namespace krelo::service
