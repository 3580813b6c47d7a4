/*
 * Sends HTTP requests through libcurl, either with a one-time handle or from an agent's pool of
 * reusable ones. Both ways lead to perform, which checks the request, sets the options and lets
 * run drive the transfer while callbacks fill a Transfer on its stack. When the transfer ends,
 * curl's code and the abort reason in that Transfer become an error kind and text. A failure
 * before the answer's head is complete is returned as an error; a later one comes back inside the
 * response.
 */
#include "krelo-core/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

#include "protocol/text.h"

namespace krelo::core {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::Error;

// curl_global_init has to finish before handles are made; call_once makes concurrent first callers
// wait for it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view phrase(HttpErrorKind kind) {
    switch (kind) {
    case HttpErrorKind::InvalidRequest: return "invalid request";
    case HttpErrorKind::Resolve: return "name resolution failed";
    case HttpErrorKind::Refused: return "connection refused";
    case HttpErrorKind::Connect: return "connection failed";
    case HttpErrorKind::TimedOut: return "timed out";
    case HttpErrorKind::Reset: return "connection reset";
    case HttpErrorKind::Closed: return "connection closed early";
    case HttpErrorKind::Tls: return "TLS failure";
    case HttpErrorKind::TooLarge: return "answer body too large";
    case HttpErrorKind::Protocol: return "unusable answer";
    case HttpErrorKind::Other: break;
    }
    return "transfer failed";
}

// "{endpoint}: {phrase}: {detail}", the detail being curl's words or ours.
Error make_error(HttpErrorKind kind, std::string_view url, std::string detail) {
    Error e(kind, std::string(phrase(kind)));
    if (!detail.empty()) e = Error(kind, std::move(detail)).context(std::string(phrase(kind)));
    // Only the part before the query goes into the text, so values passed in the query are not
    // added to it.
    if (!url.empty()) e.context(std::string(url_endpoint(url)));
    return e;
}

// curl's error buffer names hosts, ports and times; keep it to printable
// ASCII and short, whatever a broken library or peer put there.
std::string clean_detail(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0' && out.size() < 200; ++p)
        if (*p >= 0x20 && *p < 0x7f) out.push_back(*p);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The characters HTTP allows in a header name; a space or colon, for instance, is refused.
bool header_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Runs before curl sees the request. A line break let through in a header value would start a
// header line of its own.
std::optional<Error> invalid_request(const HttpRequest& r) {
    auto bad = [&](std::string what) { return make_error(HttpErrorKind::InvalidRequest, r.url, std::move(what)); };
    if (r.url.empty()) return bad("empty URL");
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    for (char c : r.url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("URL holds a space or control character");
    for (const auto& h : r.headers) {
        if (h.name.empty()) return bad("empty header name");
        for (char c : h.name)
            if (!header_token_char(c)) return bad("header name holds a character outside a token");
        for (char c : h.value)
            if (c == '\r' || c == '\n' || c == '\0') return bad("header value holds a line break or NUL");
    }
    return std::nullopt;
}

bool has_header(const HttpRequest& r, std::string_view lower_name) {
    for (const auto& h : r.headers)
        if (protocol::text::ascii_iequals(h.name, lower_name)) return true;
    return false;
}

// Why our own code ended a transfer. curl's result code alone cannot tell an idle limit or a full
// body from other aborts and write errors.
enum class Abort : std::uint8_t { None, ReadIdle, WriteIdle, TooLarge };

// The state of one transfer. curl's callbacks hold a pointer to it, so it must stay in place until
// run returns.
struct Transfer {
    CURL* curl = nullptr;
    const HttpRequest* request = nullptr;
    HttpResponse response;
    std::uint16_t head_status = 0;  // of the head being read
    bool head_done = false;         // the final (non-1xx) head is complete
    // Until this is set, the idle clocks do not run.
    bool connected = false;
    Clock::time_point last_progress{};
    // The byte counts at the last progress seen; idle_expired compares curl's counters with them.
    curl_off_t last_down = 0, last_up = 0;
    Abort abort = Abort::None;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

// curl hands over one complete header line per call. Returning anything but the given length makes
// it end the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new head: an interim 1xx answer's headers do not carry over.
        t->response.headers.clear();
        t->head_status = 0;
        auto space = line.find(' ');
        // In "HTTP/1.1 200 OK" the space is at index 8, so at least 12 characters are needed and
        // the digits are at 9 to 11. A shorter line leaves the status at 0, and such a head is not
        // accepted as final.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            unsigned code = 0;
            for (std::size_t i = space + 1; i < space + 4; ++i) {
                char c = line[i];
                if (c < '0' || c > '9') return 0;
                code = code * 10 + static_cast<unsigned>(c - '0');
            }
            t->head_status = static_cast<std::uint16_t>(code);
        }
        return n;
    }
    if (line.empty()) {
        // The blank line ends a head. After a 103 nothing is recorded and the next head is
        // awaited; after a 200 the status is published, which on_body relies on to choose its cap.
        if (t->head_status >= 200) {
            t->head_done = true;
            t->response.status = t->head_status;
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated headers stay separate entries in the order they arrived.
    t->response.headers.push_back({protocol::text::ascii_lower(line.substr(0, colon)), std::string(value)});
    return n;
}

// Receives the body after gzip decoding, so the cap bounds the decoded size. With a cap of 100 and
// 90 bytes held, a chunk of 20 is refused whole.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::size_t cap = t->response.status >= 400 ? kHttpErrorBodyCap : t->request->max_body_bytes;
    if (t->response.body.size() + n > cap) {
        t->abort = Abort::TooLarge;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    t->response.body.append(data, n);
    return n;
}

#if LIBCURL_VERSION_NUM >= 0x075000
// Called once the connection is up (or reused), just before the request goes
// out: the idle clocks start here, after connecting and the TLS handshake.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_progress = Clock::now();
    return CURL_PREREQFUNC_OK;
}
#endif

// The idle clocks: time since data last moved, against the write time-out
// while the request body is going out and the read time-out after that.
bool idle_expired(Transfer& t) {
    // Connecting is limited by curl's own time-outs instead.
    if (!t.connected) return false;
    curl_off_t down = 0, up = 0;
    curl_easy_getinfo(t.curl, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(t.curl, CURLINFO_SIZE_UPLOAD_T, &up);
    auto now = Clock::now();
    // Movement in either direction restarts the clock, so a slow but steady transfer does not
    // expire here.
    if (down > t.last_down || up > t.last_up) {
        t.last_down = down;
        t.last_up = up;
        t.last_progress = now;
        return false;
    }
    const auto& body = t.request->body;
    // With a body of 1000 bytes and 400 sent, the write limit applies; at 1000 the read limit
    // takes over. It also does when the answer's head is complete before the body is fully sent.
    bool sending = body && up < static_cast<curl_off_t>(body->size()) && !t.head_done;
    const auto& limit = sending ? t.request->timeouts.write : t.request->timeouts.read;
    // An unset limit means waiting without an idle limit.
    if (!limit || now - t.last_progress < *limit) return false;
    t.abort = sending ? Abort::WriteIdle : Abort::ReadIdle;
    return true;
}

// Runs the transfer on the handle's own multi handle, waking at least every
// 50 ms so that the idle clocks are checked on time.
CURLcode run(CURL* curl, CURLM* multi, Transfer& t) {
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (bool done = false; !done;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
                result = message->data.result;
                done = true;
            }
        // Tested before the idle clocks, so a transfer that has just finished is not reported as
        // timed out.
        if (done || running == 0) break;
        if (idle_expired(t)) {
            // This code is set here, not by curl; the reason stored in the Transfer lets kind_of
            // read it as a time-out.
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    // The easy handle must leave the multi handle before it is reset, reused or freed. Reusable
    // connections stay with the multi handle.
    curl_multi_remove_handle(multi, curl);
    return result;
}

// Maps curl's code to an error kind, using the system errno to split connection failures and the
// abort reason to recognize stops made by this code.
HttpErrorKind kind_of(CURLcode code, const Transfer& t) {
    long os_errno = 0;
    curl_easy_getinfo(t.curl, CURLINFO_OS_ERRNO, &os_errno);
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT: return HttpErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
        return os_errno == ECONNREFUSED ? HttpErrorKind::Refused : HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::TimedOut;
    case CURLE_ABORTED_BY_CALLBACK:
        return t.abort == Abort::None ? HttpErrorKind::Other : HttpErrorKind::TimedOut;
    case CURLE_WRITE_ERROR: return t.abort == Abort::TooLarge ? HttpErrorKind::TooLarge : HttpErrorKind::Other;
    case CURLE_SEND_ERROR:
    // A reset or broken pipe reported by the system counts as Reset; other send and receive
    // failures count as Closed.
    case CURLE_RECV_ERROR:
        return (os_errno == ECONNRESET || os_errno == EPIPE) ? HttpErrorKind::Reset : HttpErrorKind::Closed;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return HttpErrorKind::Closed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED: return HttpErrorKind::Tls;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS: return HttpErrorKind::Protocol;
    default: return HttpErrorKind::Other;
    }
}

std::string ms_text(const std::optional<std::chrono::milliseconds>& d) {
    return std::to_string(d ? d->count() : 0) + " ms";
}

// Stops made here are explained in our own words with the limit that was hit; other failures use
// curl's error buffer.
Error failure(CURLcode code, const Transfer& t) {
    HttpErrorKind kind = kind_of(code, t);
    const HttpRequest& r = *t.request;
    switch (t.abort) {
    case Abort::ReadIdle: return make_error(kind, r.url, "no data arrived for " + ms_text(r.timeouts.read));
    case Abort::WriteIdle:
        return make_error(kind, r.url, "the request body was not taken for " + ms_text(r.timeouts.write));
    case Abort::TooLarge: {
        // The same choice as in on_body, so the text names the cap that was applied.
        std::size_t cap = t.response.status >= 400 ? kHttpErrorBodyCap : r.max_body_bytes;
        return make_error(kind, r.url, "the body is longer than " + std::to_string(cap) + " bytes");
    }
    case Abort::None: break;
    }
    std::string detail = clean_detail(t.error_buffer.data());
    // curl does not fill the buffer for each failure, so its general text for the code stands in.
    if (detail.empty()) detail = curl_easy_strerror(code);
    return make_error(kind, r.url, std::move(detail));
}

// Owns the header list. curl keeps only the pointer, so this must outlive the transfer.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        // A failed append leaves the old list intact, and the destructor still frees it.
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// Returns an error when there is no complete answer head, and otherwise a response. An HTTP status
// such as 404 or 500 is not an error here; the caller judges it.
protocol::Result<HttpResponse> perform(CURL* curl, CURLM* multi, const HttpRequest& r, CURLSH* share) {
    if (auto bad = invalid_request(r)) return std::unexpected(std::move(*bad));
    Transfer t;
    t.curl = curl;
    t.request = &r;

    HeaderList headers;
    bool ok = true;
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it with
    // an empty value, which a relayed export may carry.
    for (const auto& h : r.headers) ok = ok && headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    // No "Expect: 100-continue" round trip, and no form type a caller did not ask for.
    ok = ok && headers.add("Expect:");
    if (r.body && !has_header(r, "content-type")) ok = ok && headers.add("Content-Type:");
    if (!ok) return std::unexpected(make_error(HttpErrorKind::Other, r.url, "out of memory"));

    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is returned as an ordinary answer, so credentials in the headers are not carried
    // to another address.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 0L);
    // The certificate must chain to a trusted root and, by the next option, match the host name; 2
    // is the value that demands the match.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Sets the lowest TLS version accepted; newer ones may still be negotiated.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Keeps libcurl from using signals for time-outs, which would disturb other threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Loopback hosts are reached directly even when the environment names a proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error_buffer.data());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
#if LIBCURL_VERSION_NUM >= 0x075000
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
#else
    // Without the callback the idle clocks start here, so time spent connecting counts against
    // them.
    t.connected = true;
    t.last_progress = Clock::now();
#endif
    if (share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share);
    // An unset time-out leaves libcurl's default in force.
    if (r.timeouts.connect) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.timeouts.connect->count()));
    if (r.timeouts.total) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeouts.total->count()));

    // Static, so the pointer given to curl for an absent body stays valid during the transfer.
    static const std::string kEmpty;
    const std::string& body = r.body ? *r.body : kEmpty;
    switch (r.method) {
    case HttpMethod::Get: curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); break;
    case HttpMethod::Post: curl_easy_setopt(curl, CURLOPT_POST, 1L); break;
    case HttpMethod::Put: curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT"); break;
    case HttpMethod::Delete: curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }
    // GET sends no body even if one is set, and DELETE sends one only when given. POST and PUT
    // without a body send an empty one.
    if (r.method != HttpMethod::Get && (r.body || r.method != HttpMethod::Delete)) {
        // curl does not copy these bytes. The pointer must not be null even for an empty body, or
        // a POST would read from curl's read callback; the separate size lets the body hold NUL
        // bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }

    CURLcode code = run(curl, multi, t);
    // Nothing of this request may stay behind in a pooled handle.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    // The buffer ends with this call, while a pooled handle lives on and could still write to it.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (code == CURLE_OK && t.head_done) return std::move(t.response);
    if (code == CURLE_OK) return std::unexpected(make_error(HttpErrorKind::Protocol, r.url, "no answer head"));
    Error error = failure(code, t);
    if (!t.head_done) return std::unexpected(std::move(error));
    // A partial body is dropped so that it cannot pass for a whole one. A 200 answer over the cap
    // comes back with status 200, an empty body and TooLarge in body_error.
    t.response.body.clear();
    t.response.body_error = std::move(error);
    return std::move(t.response);
}

// An easy handle with the multi handle that runs it; the multi handle keeps
// the connections between transfers.
struct Handle {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    Handle() = default;
    // The source is left with null handles, so its destructor frees nothing.
    Handle(Handle&& other) noexcept
        : easy(std::exchange(other.easy, nullptr)), multi(std::exchange(other.multi, nullptr)) {}
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
        // The easy handle goes first; the multi handle then closes the connections it kept.
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
    explicit operator bool() const { return easy != nullptr && multi != nullptr; }
};

}  // namespace

// Finds the first header of that name in any case. The pointer is into this response and lasts
// only as long as its headers are unchanged.
const std::string* HttpResponse::header(std::string_view name) const {
    // Names are stored in lower case.
    for (const auto& h : headers)
        if (protocol::text::ascii_iequals(h.name, name)) return &h.value;
    return nullptr;
}

// Without a "?" find gives npos and the whole URL is returned. The result is a view into the
// argument.
std::string_view url_endpoint(std::string_view url) { return url.substr(0, url.find('?')); }

// Works byte by byte, so a UTF-8 letter becomes several escapes. "a/b c" gives "a%2Fb%20c", and
// "v1.2" stays as it is.
std::string encode_path_segment(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // An unescaped "." or ".." would be read as a step within the path, so in these two values the
    // dots are escaped too.
    bool dots_only = value == "." || value == "..";
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '~' || (c == '.' && !dots_only);
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

// For callers that treat a status as a failure; the send functions do not call it.
protocol::Error http_status_error(std::string_view url, std::uint16_t status) {
    return Error(HttpErrorKind::Other, "HTTP status " + std::to_string(status))
        .context(std::string(url_endpoint(url)));
}

// The handle ends with the call, so no connection is kept for a later request.
protocol::Result<HttpResponse> http_send(const HttpRequest& request) {
    global_init();
    Handle handle;
    if (!handle) return std::unexpected(make_error(HttpErrorKind::Other, request.url, "no HTTP handle"));
    return perform(handle.easy, handle.multi, request, nullptr);
}

// The mutex guards the idle list. Each kind of data shared by curl has a lock of its own, separate
// from that mutex.
struct HttpAgent::Pool {
    std::size_t max_idle = 0;
    std::mutex mutex;
    std::vector<Handle> idle;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    // The access mode is ignored, so readers of the same data also wait for one another.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
    }
};

HttpAgent::HttpAgent(std::size_t max_idle_handles) : pool_(std::make_unique<Pool>()) {
    global_init();
    pool_->max_idle = max_idle_handles;
    // Connections stay with their handle: libcurl's shared connection cache
    // is not safe across concurrent threads. DNS answers and TLS sessions are.
    pool_->share = curl_share_init();
    // If no share can be made, the agent still works, and each handle keeps its own DNS answers
    // and TLS sessions.
    if (pool_->share != nullptr) {
        curl_share_setopt(pool_->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
        curl_share_setopt(pool_->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
        // The pool is on the heap, so this address stays valid for the lock callbacks.
        curl_share_setopt(pool_->share, CURLSHOPT_USERDATA, pool_.get());
        curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

HttpAgent::~HttpAgent() {
    // Handles still attached to the share would make its cleanup fail, so they go first. No send
    // may be running by now.
    pool_->idle.clear();
    if (pool_->share != nullptr) curl_share_cleanup(pool_->share);
}

// The mutex is held only to take and return a handle, not during the transfer, so several threads
// can send at once.
protocol::Result<HttpResponse> HttpAgent::send(const HttpRequest& request) {
    std::optional<Handle> handle;
    {
        std::lock_guard lock(pool_->mutex);
        if (!pool_->idle.empty()) {
            // The handle returned last is taken first, as its connection is the likeliest to be
            // still open.
            handle.emplace(std::move(pool_->idle.back()));
            pool_->idle.pop_back();
        }
    }
    if (!handle) handle.emplace();
    if (!*handle) return std::unexpected(make_error(HttpErrorKind::Other, request.url, "no HTTP handle"));
    // A reset keeps the live connections and caches, nothing else.
    curl_easy_reset(handle->easy);
    auto result = perform(handle->easy, handle->multi, request, pool_->share);
    std::lock_guard lock(pool_->mutex);
    // Handles come back after failed transfers too. One beyond the limit is freed on return, after
    // the lock is released; with a limit of 0 none is kept.
    if (pool_->idle.size() < pool_->max_idle) pool_->idle.push_back(std::move(*handle));
    return result;
}

}  // namespace krelo::core
