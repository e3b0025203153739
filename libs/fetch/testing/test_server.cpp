// Boost 1.74's Asio needs <utility> before its headers with g++ 12.
#include <utility>

#include "test_server.h"

#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace ossilan::fetch::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// ASCII case-insensitive comparison, used to match header names as HTTP requires.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Any status not listed, such as 307 or 308 from redirect(), gets the reason phrase "Status".
std::string_view reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    default: return "Status";
    }
}

// Only the start of an open range is read: "bytes=400-" gives 400, because from_chars stops at
// '-'. A suffix range such as "bytes=-5" fails to parse and counts as no range.
std::optional<std::uint64_t> range_start(const Request& request) {
    auto range = request.header("Range");
    if (!range || !range->starts_with("bytes=")) return std::nullopt;
    std::uint64_t start = 0;
    auto text = std::string_view(*range).substr(6);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), start);
    if (ec != std::errc{}) return std::nullopt;
    return start;
}

// Example: size 1000 and "Range: bytes=400-" give a 206 with "bytes 400-999/1000", Content-Length
// 600, file_offset 400 and file_length 600.
Reply range_reply(const Request& request, std::uint64_t size) {
    Reply reply;
    auto start = range_start(request);
    if (!start) {
        reply.status = 200;
        reply.file_length = size;
        reply.headers = {{"Content-Length", std::to_string(size)}};
        return reply;
    }
    // A start at or past the end is refused with 416 only for a nonempty file.
    if (*start >= size && size > 0) {
        reply.status = 416;
        reply.headers = {{"Content-Range", "bytes */" + std::to_string(size)}, {"Content-Length", "0"}};
        return reply;
    }
    reply.status = 206;
    reply.file_offset = *start;
    reply.file_length = size - *start;
    reply.headers = {{"Content-Range", "bytes " + std::to_string(*start) + "-" + std::to_string(size - 1) + "/" +
                                           std::to_string(size)},
                     {"Content-Length", std::to_string(size - *start)}};
    return reply;
}

}  // namespace

// Returns the first field with a matching name in the order received, so a repeated field yields
// only its first value.
std::optional<std::string> Request::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// The body carries the slice itself. The file fields are reset because this reply has no file, and
// for a 416 the body stays empty.
Reply serve_range(const Request& request, const std::string& content) {
    Reply reply = range_reply(request, content.size());
    if (reply.status != 416) reply.body = content.substr(reply.file_offset, reply.file_length);
    reply.file_offset = reply.file_length = 0;
    return reply;
}

// Only the file's size is read here; serve streams the bytes later using file_offset and
// file_length.
Reply serve_file_range(const Request& request, const std::filesystem::path& file) {
    Reply reply = range_reply(request, std::filesystem::file_size(file));
    if (reply.status != 416) reply.file = file;
    return reply;
}

namespace {

// `n` header lines of 10,000 bytes each.
std::vector<std::string> padding(int n) {
    return std::vector<std::string>(static_cast<std::size_t>(n), "X-Padding: " + std::string(9'988, 'p'));
}

}  // namespace

Reply redirect(int status, std::optional<std::string> location) {
    Reply reply;
    reply.status = status;
    if (location) reply.headers.emplace_back("Location", *location);
    // Content-Length 0 tells the client where the empty body ends.
    reply.headers.emplace_back("Content-Length", "0");
    return reply;
}

// Any target other than these three starts the chain: 302 to /hop-307, then 307 to /hop-308, then
// 308 to /file.
Reply serve_range_after_redirects(const Request& request, const std::string& content) {
    if (request.target == "/hop-307") return redirect(307, "/hop-308");
    if (request.target == "/hop-308") return redirect(308, "/file");
    if (request.target == "/file") {
        Reply reply = serve_range(request, content);
        reply.head_lines = padding(4);
        return reply;
    }
    Reply reply;
    reply.status = 302;
    // The Content-Range and the five-byte "moved" body belong to the redirect; a client that
    // follows it must not take them for the file's.
    reply.headers = {{"Location", "/hop-307"},
                     {"Content-Range", "bytes 0-0/1"},
                     {"Content-Length", "5"}};
    reply.head_lines = padding(10);
    reply.body = "moved";
    return reply;
}

// Shared by the accept thread, one thread per connection and the destructor. lock guards stopping,
// connections, open_fds and requests, and stopped_cv wakes every wait once stopping is set.
struct TestServer::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    Handler handler;
    std::thread accept_thread;

    mutable std::mutex lock;
    std::condition_variable stopped_cv;
    bool stopping = false;
    std::vector<std::thread> connections;
    std::vector<int> open_fds;
    std::vector<Request> requests;

    // stopping is checked after each accept, under the lock. Once the destructor sets it, no new
    // connection thread is added, so the destructor can join a list that no longer grows.
    void accept_loop() {
        while (true) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            std::lock_guard g(lock);
            if (stopping) return;
            if (ec) continue;
            // The descriptor is recorded so the destructor can shut it down and wake a thread
            // blocked in a read or write.
            open_fds.push_back(socket.native_handle());
            connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    // Sleeps until the server stops.
    void stall() {
        std::unique_lock g(lock);
        // The predicate guards against spurious wakeups and against a stop signalled before the
        // wait began.
        stopped_cv.wait(g, [&] { return stopping; });
    }

    // Sleeps for `d`; false when the server stops first.
    bool stall_for(std::chrono::milliseconds d) {
        std::unique_lock g(lock);
        // wait_for returns the predicate's value, so true means the server stopped; negating it
        // gives true for a full sleep.
        return !stopped_cv.wait_for(g, d, [&] { return stopping; });
    }

    // The descriptor is dropped before it is closed, so the destructor never shuts down a number
    // the system may already have reused.
    void forget(int fd) {
        std::lock_guard g(lock);
        std::erase(open_fds, fd);
    }

    void serve(tcp::socket socket) {
        int fd = socket.native_handle();
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
        boost::system::error_code ec;
        // A clean finish sends close_notify. A reset sets SO_LINGER to zero, so closing sends a
        // TCP RST instead of a FIN.
        auto finish = [&](bool clean, bool reset = false) {
            if (clean) SSL_shutdown(stream.native_handle());  // close_notify, without waiting for the peer's
            if (reset) {
                ::linger abort_on_close{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            }
            forget(fd);
            stream.lowest_layer().close(ec);
        };
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return finish(false);
        asio::streambuf in;
        // read_until can read past the blank line; only the head up to the first CRLF CRLF is
        // kept, and any request body is ignored.
        asio::read_until(stream, in, "\r\n\r\n", ec);
        if (ec) return finish(false);
        std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
        head.resize(head.find("\r\n\r\n"));

        Request request;
        std::size_t pos = 0;
        bool first = true;
        // The bound is <= because the cut head has no final CRLF. "GET /f HTTP/1.1\r\nHost: a"
        // gives the lines "GET /f HTTP/1.1" and "Host: a".
        while (pos <= head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            pos = end + 2;
            if (first) {
                first = false;
                auto sp1 = line.find(' ');
                // The request line is split at its first two spaces into method and target; the
                // version is not kept.
                auto sp2 = line.find(' ', sp1 + 1);
                request.method = line.substr(0, sp1);
                request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
                continue;
            }
            auto colon = line.find(':');
            // Lines without a colon are skipped. Values lose leading spaces only, not tabs or
            // trailing white space.
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        request.host = request.header("Host").value_or("");
        {
            std::lock_guard g(lock);
            // The request is recorded before the handler runs, so tests also see requests that are
            // never answered.
            requests.push_back(request);
        }

        Reply reply = handler(request);
        if (reply.silent) {
            // A silent reply holds the connection open until the server stops, then closes it
            // without close_notify.
            stall();
            return finish(false);
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
        for (auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        for (auto& line : reply.head_lines) out += line + "\r\n";
        if (reply.drip_head) {
            asio::write(stream, asio::buffer(out), ec);
            // Header lines keep coming until a write fails or the server stops; the blank line
            // that ends the head is never sent.
            for (int n = 1; !ec && stall_for(*reply.drip_head); ++n) {
                std::string line = "X-Still-Coming: " + std::to_string(n) + "\r\n";
                asio::write(stream, asio::buffer(line), ec);
            }
            return finish(false);
        }
        if (reply.cut_head != Reply::Cut::none) {
            asio::write(stream, asio::buffer(out), ec);
            if (reply.cut_head == Reply::Cut::reset) {
                // The 200 ms wait gives the client time to read the partial head before the reset.
                stall_for(std::chrono::milliseconds(200));
                return finish(false, true);
            }
            // close_notify is sent only when the head went out and that cut was asked for;
            // Cut::bare closes the socket without it.
            return finish(!ec && reply.cut_head == Reply::Cut::close_notify);
        }
        out += "Connection: close\r\n\r\n";
        // A raw head replaces everything built above, the added Connection: close included.
        if (reply.raw_head) out = *reply.raw_head;
        if (reply.body_with_head) {
            out += reply.body;
            asio::write(stream, asio::buffer(out), ec);
            return finish(!ec);
        }
        asio::write(stream, asio::buffer(out), ec);
        if (ec) return finish(false);

        // Example: a 1000-byte body with stop_after 600 and stall_after 200 sends 200 bytes,
        // waits, then sends up to byte 600 and closes abruptly.
        std::uint64_t total = reply.file ? reply.file_length : reply.body.size();
        std::uint64_t limit = total;
        if (reply.stop_after) limit = std::min(limit, *reply.stop_after);
        const std::uint64_t before_stall = reply.stall_after ? std::min(limit, *reply.stall_after) : limit;

        // Each connection opens its own descriptor and reads with pread at file_offset + sent, so
        // there is no shared file position.
        int file_fd = reply.file ? ::open(reply.file->c_str(), O_RDONLY | O_CLOEXEC) : -1;
        std::vector<char> buf(65'536);
        std::uint64_t sent = 0;
        auto send_to = [&](std::uint64_t end) {
            while (sent < end && !ec) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - sent));
                if (file_fd >= 0) {
                    ssize_t got = ::pread(file_fd, buf.data(), n, static_cast<off_t>(reply.file_offset + sent));
                    // A short or failed read ends sending; sent counts only bytes actually read.
                    if (got <= 0) break;
                    n = static_cast<std::size_t>(got);
                    asio::write(stream, asio::buffer(buf.data(), n), ec);
                } else {
                    asio::write(stream, asio::buffer(reply.body.data() + sent, n), ec);
                }
                sent += n;
                // The pace wait follows each piece of up to 64 KiB and stops sending if the server
                // stops during it.
                if (reply.pace.count() > 0 && !stall_for(reply.pace)) break;
            }
        };
        send_to(before_stall);
        // An early stop or a stall makes the close abrupt, with no close_notify, so the client
        // sees a truncated body.
        bool clean = !reply.stop_after && !reply.stall_after;
        if (reply.stall_after && !ec) {
            if (!reply.stall_for) {
                stall();
            } else if (stall_for(*reply.stall_for)) {
                send_to(limit);
                clean = !reply.stop_after;
            }
        }
        if (file_fd >= 0) ::close(file_fd);
        finish(clean && !ec);
    }
};

// The acceptor binds port 0 on loopback and port_ is read before the accept thread starts, so
// port() is valid as soon as construction returns.
TestServer::TestServer(const TestCertificate& cert, Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->tls.use_certificate_chain_file(cert.cert_file.string());
    impl_->tls.use_private_key_file(cert.key_file.string(), asio::ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

// The order matters: set stopping and shut down open sockets under the lock, wake all stalls, poke
// the blocking accept, join the accept thread, then join the connections, whose list no longer
// changes.
TestServer::~TestServer() {
    {
        std::lock_guard g(impl_->lock);
        impl_->stopping = true;
        // Wakes connections blocked in a read or write.
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->stopped_cv.notify_all();
    // Wake the blocking accept with one last connection.
    {
        boost::system::error_code ec;
        tcp::socket poke(impl_->io);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    impl_->accept_thread.join();
    for (auto& t : impl_->connections) t.join();
}

std::vector<Request> TestServer::requests() const {
    std::lock_guard g(impl_->lock);
    return impl_->requests;
}

std::vector<std::string> TestServer::connect_to(const std::vector<std::string>& hosts) const {
    std::vector<std::string> out;
    for (auto& h : hosts) out.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
    return out;
}

}  // namespace ossilan::fetch::testing
