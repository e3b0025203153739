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

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

constexpr std::string_view head_cut_text = "the connection closed before the response head was complete";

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
    // The next header line opens a head: the first of the exchange, or the
    // one after a complete 1xx head or a redirect libcurl may follow. Only
    // such a line is a status line.
    bool at_status_line = true;
    // A status line has come and the blank line ending its head has not.
    bool in_head = false;
    // The last head is complete and is a redirect that libcurl may follow;
    // cleared when libcurl sends the next request. When libcurl goes on
    // without following it, that head is the answer.
    bool may_follow = false;
    // A request was refused because the head before it was cut off.
    bool refused_after_cut = false;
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
        if (ex->in_head) {
            ex->refused_after_cut = true;
            return CURL_PREREQFUNC_ABORT;
        }
        ex->may_follow = false;
        ex->connected = true;
        ex->last_data = ex->request_sent = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* ex = static_cast<Exchange*>(user);
        ex->last_data = Clock::now();
        std::string_view line(data, size * count);
        // Trailers after a body belong to no head.
        if (ex->head_done) return line.size();
        if (ex->at_status_line) {
            // libcurl has checked it; a line inside a head that merely begins
            // with "HTTP/" never gets here.
            ex->at_status_line = false;
            ex->in_head = true;
            ex->head.headers.clear();
            return line.size();
        }
        std::string_view trimmed = trim_ascii(line);
        if (trimmed.empty()) {
            ex->in_head = false;
            // The status libcurl frames the body by is the one judged.
            long code = 0;
            curl_easy_getinfo(ex->easy.get(), CURLINFO_RESPONSE_CODE, &code);
            ex->head.status = static_cast<std::uint16_t>(code);
            if (code < 200) {
                ex->at_status_line = true;  // the answer's own head follows
            } else if (ex->follows_redirects && is_redirect(code)) {
                // Whether libcurl follows it shows next: a new request, or
                // this head's body or end.
                ex->may_follow = true;
                ex->at_status_line = true;
                // A followed redirect goes to a new connection, bounded by the
                // connect timeout again.
                ex->connected = false;
                ex->unconnected_since = Clock::now();
            } else {
                ex->head_done = true;
            }
            return line.size();
        }
        auto colon = trimmed.find(':');
        if (colon != std::string_view::npos)
            ex->head.headers.emplace_back(std::string(trim_ascii(trimmed.substr(0, colon))),
                                          std::string(trim_ascii(trimmed.substr(colon + 1))));
        return line.size();
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* ex = static_cast<Exchange*>(user);
        size_t n = size * count;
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
        // libcurl's own reasons, a head it refused among them.
        if (ex->result != CURLE_OK && !ex->refused_after_cut) return std::unexpected(ex->failure_text());
        // A complete redirect head that libcurl did not follow, and no body.
        if (ex->may_follow) return ex;
        // The exchange ended inside a head, or after 1xx heads only: no
        // answer, whatever a status line said. libcurl may even call such a
        // close a success.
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
