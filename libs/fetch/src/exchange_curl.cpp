#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "exchange.h"
#include "text.h"

namespace ossilan::fetch {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Received body bytes waiting for the reader; above this the transfer is
// paused so memory stays bounded however fast the network is.
constexpr std::size_t pending_limit = 1 << 20;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr std::string_view head_cut_text = "the connection closed before the response head was complete";
constexpr std::string_view head_too_large_text = "response head too large";
constexpr std::string_view malformed_head_text = "malformed response head";
constexpr std::string_view no_final_head_text = "a body followed an informational response head";

// The bytes of head lines one request may bring. libcurl's own limit for all
// of them (300 kB) fails the transfer with a text that reads like a receive
// failure; this one is met first even by a line as long as libcurl allows
// (100 kB), and is still far above any real answer's head.
constexpr std::size_t head_size_limit = 128 * 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A field name's characters: letters, digits and the punctuation HTTP allows
// in a token.
bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The end of a head: CRLF, or LF alone.
bool is_empty_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

// "HTTP/", a digit, ".", a digit, one space and three digits, then a space or
// the end of the line. libcurl guesses at anything else (a lower-case name
// becomes an HTTP/1.0 200), so anything else is no status line.
bool is_status_line(std::string_view line) {
    if (line.size() < 12 || !line.starts_with("HTTP/") || !is_digit(line[5]) || line[6] != '.' ||
        !is_digit(line[7]) || line[8] != ' ' || !is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11]))
        return false;
    auto rest = line.substr(12);
    return rest.starts_with(' ') || is_empty_line(rest);
}

// A line HTTP/1.1 allows in a head, read before libcurl acts on it: the
// head's status line first, then field lines whose name is a token, and the
// empty line. A CR anywhere but before the LF, or a NUL, is never allowed:
// libcurl reads such lines in ways of its own (it ends a head at any line
// that begins with CR, and cuts a field short at a CR inside it). Only the
// empty line itself therefore ends a head here. No line may begin with SP or
// HTAB either: libcurl frames the body by each line alone, but stores such a
// line as the continuation of the field before it, even of the last field of
// a 1xx head, so the fields judged would not be the ones it frames by.
bool is_allowed_head_line(std::string_view line, bool first) {
    if (line.find('\0') != std::string_view::npos) return false;
    auto cr = line.find('\r');
    if (cr != std::string_view::npos && line.substr(cr) != "\r\n") return false;
    if (first) return is_status_line(line);
    if (line.starts_with(' ') || line.starts_with('\t')) return false;
    if (is_empty_line(line)) return true;
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_token_char);
}

// Whether a failure that came while a head was still arriving is the
// connection going away (closed, reset, short) rather than libcurl refusing
// what the head held.
bool is_close(CURLcode code) {
    return code == CURLE_OK || code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_ABORTED_BY_CALLBACK;
}

// The fields of the last head of the request under way, as libcurl reads
// them; 1xx heads and trailers are kept apart.
std::vector<std::pair<std::string, std::string>> stored_fields(CURL* easy) {
    std::vector<std::pair<std::string, std::string>> fields;
    curl_header* field = nullptr;
    while ((field = curl_easy_nextheader(easy, CURLH_HEADER, -1, field))) fields.emplace_back(field->name, field->value);
    return fields;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct Exchange {
    Multi multi;
    Easy easy;
    Slist request_headers;
    Slist connect_to;
    bool follows_redirects = false;
    std::chrono::milliseconds read_timeout{};
    std::chrono::milliseconds head_timeout{};
    // Set once a connection stands and the request goes out; from then on
    // every wait for data, the answer's head included, is a read.
    bool connected = false;
    Clock::time_point last_data{};
    // When the request now awaiting its head went out.
    Clock::time_point request_sent{};
    // Since when no connection has stood (the start, or a followed redirect).
    Clock::time_point unconnected_since = Clock::now();

    Head head;
    // The answer to the request under way has begun and its head (after any
    // 1xx heads) is not complete.
    bool in_head = false;
    // The next head line is the first of a head: its status line.
    bool at_head_start = true;
    // Bytes of head lines for the request under way.
    std::size_t head_bytes = 0;
    // Why this side ended the transfer before an answer, if it did.
    std::optional<std::string_view> refusal;
    // The last head is complete and is a redirect that libcurl may follow;
    // cleared when libcurl sends the next request. When libcurl goes on
    // without following it, that head is the answer.
    bool may_follow = false;
    bool head_done = false;
    bool done = false;  // libcurl finished the transfer
    CURLcode result = CURLE_OK;
    bool paused = false;

    std::vector<char> pending;
    std::size_t pending_pos = 0;
    char error_text[CURL_ERROR_SIZE] = {};

    ~Exchange() {
        if (multi && easy) curl_multi_remove_handle(multi.get(), easy.get());
    }

    std::string failure_text() const {
        if (error_text[0] != '\0') return error_text;
        return curl_easy_strerror(result);
    }

    // Why an exchange that ended inside a head gave no answer.
    std::string head_failure_text() const {
        // libcurl gives up on a single line past its limit as out of memory.
        if (result == CURLE_OUT_OF_MEMORY) return std::string(head_too_large_text);
        // libcurl may call such a close a success, or a short transfer.
        if (is_close(result)) return std::string(head_cut_text);
        return failure_text();  // libcurl refused a line of the head
    }

    // Lets libcurl move data, then notes whether the transfer ended.
    void perform() {
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE) {
                done = true;
                result = msg->data.result;
            }
        }
    }

    void wait(std::chrono::milliseconds timeout) {
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long>(1, timeout.count())), nullptr);
    }

    static int on_request(void* user, char*, char*, int, int) {
        auto* ex = static_cast<Exchange*>(user);
        // libcurl follows a Location header even when the connection closed
        // before the redirect's head was complete; that head is no answer,
        // so nothing is asked of its target.
        if (ex->in_head) return CURL_PREREQFUNC_ABORT;
        ex->may_follow = false;
        ex->at_head_start = true;
        ex->head_bytes = 0;
        ex->connected = true;
        ex->last_data = ex->request_sent = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* ex = static_cast<Exchange*>(user);
        ex->last_data = Clock::now();
        std::string_view line(data, size * count);
        // Trailers after a body belong to no head and count toward none.
        if (ex->head_done) return line.size();
        ex->head_bytes += line.size();
        // Returning short of the line makes libcurl end the transfer.
        if (ex->head_bytes > head_size_limit) {
            ex->refusal = head_too_large_text;
            return 0;
        }
        if (!is_allowed_head_line(line, ex->at_head_start)) {
            ex->refusal = malformed_head_text;
            return 0;
        }
        ex->at_head_start = false;
        if (!is_empty_line(line)) {
            ex->in_head = true;
            return line.size();
        }
        // The status libcurl frames the body by is the one judged.
        long code = 0;
        curl_easy_getinfo(ex->easy.get(), CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) {
            ex->at_head_start = true;  // the answer's own head follows
            return line.size();
        }
        ex->in_head = false;
        ex->head.status = static_cast<std::uint16_t>(code);
        ex->head.headers = stored_fields(ex->easy.get());
        if (ex->follows_redirects && is_redirect(code)) {
            // Whether libcurl follows it shows next: a new request, or this
            // head's body or end.
            ex->may_follow = true;
            // A followed redirect goes to a new connection, bounded by the
            // connect timeout again.
            ex->connected = false;
            ex->unconnected_since = Clock::now();
        } else {
            ex->head_done = true;
        }
        return line.size();
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* ex = static_cast<Exchange*>(user);
        size_t n = size * count;
        // libcurl takes what follows a 101 as the new protocol's bytes: no
        // final head came, so there is no answer.
        if (ex->in_head) {
            ex->refusal = no_final_head_text;
            return 0;
        }
        // libcurl hands on no body of a redirect it follows, so this is the
        // body of the last head, and that head is the answer.
        ex->head_done = true;
        if (ex->pending.size() - ex->pending_pos + n > pending_limit && ex->pending_pos < ex->pending.size()) {
            ex->paused = true;
            return CURL_WRITEFUNC_PAUSE;  // handed to us again after the unpause
        }
        if (ex->pending_pos == ex->pending.size()) {
            ex->pending.clear();
            ex->pending_pos = 0;
        }
        ex->pending.insert(ex->pending.end(), data, data + n);
        return n;
    }
};

void ExchangeDeleter::operator()(Exchange* ex) const { delete ex; }

std::optional<std::string_view> Head::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> Head::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (auto& [k, v] : headers)
        if (ascii_iequals(k, name)) out.emplace_back(v);
    return out;
}

Result<ExchangePtr, std::string> start_get(const Agent& agent, std::string_view url,
                                           const std::vector<std::string>& headers) {
    global_init();
    ExchangePtr ex(new Exchange);
    ex->multi.reset(curl_multi_init());
    ex->easy.reset(curl_easy_init());
    if (!ex->multi || !ex->easy) return std::unexpected(std::string("could not create an HTTP client"));
    ex->follows_redirects = agent.max_redirects > 0;
    ex->read_timeout = agent.read_timeout;
    ex->head_timeout = agent.head_timeout;

    curl_slist* list = nullptr;
    for (auto& h : headers) list = curl_slist_append(list, h.c_str());
    // libcurl's own "Accept: */*" is not part of our request.
    list = curl_slist_append(list, "Accept:");
    ex->request_headers.reset(list);
    curl_slist* routes = nullptr;
    for (auto& r : agent.routing.connect_to) routes = curl_slist_append(routes, r.c_str());
    ex->connect_to.reset(routes);

    CURL* h = ex->easy.get();
    std::string url_text(url);
    curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex->request_headers.get());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, agent.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, agent.max_redirects);
    // No proxy, whatever the environment says.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Each request opens its own connection and nothing is kept for reuse.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(agent.connect_timeout.count()));
    // CURLOPT_NOSIGNAL stays off: libcurl then ignores SIGPIPE while it works,
    // so a peer that resets the TLS connection cannot kill the program. Name
    // lookups use the threaded resolver, which needs no signals.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!agent.routing.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, agent.routing.ca_file.c_str());
    if (ex->connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, ex->connect_to.get());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65'536L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex->error_text);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Exchange::on_request);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, ex.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, ex.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, ex.get());
    if (curl_multi_add_handle(ex->multi.get(), h) != CURLM_OK)
        return std::unexpected(std::string("could not start the request"));

    // libcurl bounds the connection and TLS set-up by the connect timeout.
    // From the moment the request goes out, the head is awaited like any
    // read: nothing for the read timeout ends the request. Header lines that
    // keep coming do not hold it past the head timeout either. Nothing else
    // ends it early; the caller looks at pause and cancel when it returns.
    while (true) {
        ex->perform();
        if (ex->head_done || ex->done) break;
        auto slice = std::chrono::milliseconds(100);
        if (ex->connected) {
            auto now = Clock::now();
            auto read_left = ex->read_timeout - (now - ex->last_data);
            auto head_left = ex->head_timeout - (now - ex->request_sent);
            if (read_left <= Clock::duration::zero() || head_left <= Clock::duration::zero())
                return std::unexpected(std::string("timed out waiting for the response"));
            slice = std::min({slice, std::chrono::ceil<std::chrono::milliseconds>(read_left),
                              std::chrono::ceil<std::chrono::milliseconds>(head_left)});
        } else if (Clock::now() - ex->unconnected_since >= agent.connect_timeout + ex->read_timeout) {
            // Only a redirect's body that stops coming gets here; libcurl
            // ends a connection that takes too long by itself.
            return std::unexpected(std::string("timed out waiting for the response"));
        }
        ex->wait(slice);
    }
    if (!ex->head_done) {
        if (ex->refusal) return std::unexpected(std::string(*ex->refusal));
        // The exchange ended inside a head, or after 1xx heads only: no
        // answer, whatever a status line said.
        if (ex->in_head) return std::unexpected(ex->head_failure_text());
        // libcurl's own reasons: no connection, no reply, a redirect's body cut.
        if (ex->result != CURLE_OK) return std::unexpected(ex->failure_text());
        // A complete redirect head that libcurl did not follow, and no body.
        if (ex->may_follow) return ex;
        // Nothing of an answer came, and libcurl saw no fault in that.
        return std::unexpected(std::string(head_cut_text));
    }
    return ex;
}

const Head& head_of(const Exchange& exchange) { return exchange.head; }

Result<std::size_t, IoError> read_body(Exchange& ex, std::span<std::byte> buf) {
    auto start = Clock::now();
    while (true) {
        if (ex.pending_pos < ex.pending.size()) {
            std::size_t n = std::min(buf.size(), ex.pending.size() - ex.pending_pos);
            std::memcpy(buf.data(), ex.pending.data() + ex.pending_pos, n);
            ex.pending_pos += n;
            if (ex.pending_pos == ex.pending.size() && ex.paused) {
                ex.paused = false;
                curl_easy_pause(ex.easy.get(), CURLPAUSE_CONT);
            }
            return n;
        }
        if (ex.done) {
            if (ex.result == CURLE_OK) return 0;
            return std::unexpected(IoError::make(IoErrorKind::Other, ex.failure_text()));
        }
        ex.perform();
        if (ex.pending_pos < ex.pending.size() || ex.done) continue;
        auto waited = Clock::now() - start;
        if (waited >= ex.read_timeout)
            return std::unexpected(IoError::make(IoErrorKind::TimedOut, "timed out reading response"));
        ex.wait(std::chrono::duration_cast<std::chrono::milliseconds>(ex.read_timeout - waited) +
                std::chrono::milliseconds(1));
    }
}

}  // namespace detail

BodyReader::BodyReader(std::unique_ptr<detail::Exchange, detail::ExchangeDeleter> exchange)
    : exchange_(std::move(exchange)) {}

Result<std::size_t, IoError> BodyReader::read(std::span<std::byte> buf) {
    if (!exchange_ || buf.empty()) return 0;
    return detail::read_body(*exchange_, buf);
}

}  // namespace ossilan::fetch
