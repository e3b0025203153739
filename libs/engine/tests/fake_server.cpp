// Stand-in for llama-server in the engine's tests. It takes the supervisor's
// own arguments (--host, --port, --model; the key as "--api-key" or in
// LLAMA_API_KEY, as the real server takes it) and ignores the server
// options it does not know; options starting "--fake-" pick its behaviour:
//
//   --fake-ready-after S     becomes ready S seconds after start (default 0)
//   --fake-loading MODE      before ready: "refuse" connections (default) or answer "503"
//   --fake-chat404           404 on /v1/chat/completions; /completion works
//   --fake-unauth-status N   status for requests without the right key (default 401)
//   --fake-reject-key        401 even with the right key
//   --fake-reject-status N   the status of that refusal (default 401)
//   --fake-no-marker         200 answers carry a markup page instead of JSON
//   --fake-hang              accepts connections but never answers
//   --fake-exit-after S      exits S seconds after start with --fake-exit-code (default 1)
//   --fake-ignore-term       ignores SIGTERM
//   --fake-term-exit N       exits with code N on SIGTERM
//   --fake-grandchild FILE   starts a process of its own and writes its pid to FILE
//   --fake-grandchild-leaves that process moves to a session (and group) of its own
//   --fake-grandchild-on-term FILE
//                            that process writes "term" to FILE when SIGTERM
//                            reaches it, then exits
//   --fake-record FILE       appends a line per request: the path, "key",
//                            "wrongkey" or "nokey", and the body; "held" for each connection
//                            that --fake-hang leaves unanswered
//   --fake-pidfile FILE      appends "<pid> <port>" to FILE at start
//   --fake-require-env N=V   exits with code 3 unless the environment has N=V
//   --fake-reject-key-later  like --fake-reject-key, unless this is the first
//                            launch recorded in --fake-pidfile
//
// A program that starts the server with fixed options (the chat engine start)
// cannot pass these; for it the environment variable FAKE_SERVER_STREAM_TOKENS=N
// makes a streamed chat completion answer N content chunks of "tok " as fast as
// the socket takes them, then the end marker.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    std::string key;
    double ready_after = 0;
    bool loading_503 = false;
    bool chat404 = false;
    int unauth_status = 401;
    bool reject_key = false;
    int reject_status = 401;
    bool no_marker = false;
    bool hang = false;
    double exit_after = -1;
    int exit_code = 1;
    bool ignore_term = false;
    int term_exit = -1;
    std::string grandchild_file;
    bool grandchild_leaves = false;
    std::string grandchild_term_file;
    std::string record_file;
    std::string pidfile;
    std::string require_env;
    bool reject_key_later = false;
};

// SIGTERM is blocked and taken synchronously in the main loop: a signal
// handler in a ThreadSanitizer build is deferred and at times never runs.
bool term_pending() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    const timespec zero{};
    return ::sigtimedwait(&set, nullptr, &zero) == SIGTERM;
}

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

void answer(int fd, int status, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

void record(const Options& o, const std::string& line) {
    if (!o.record_file.empty()) std::ofstream(o.record_file, std::ios::app) << line << "\n";
}

// Reads one request; gives false when the peer went away.
bool read_request(int fd, std::string& path, std::string& auth, std::string& body) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    const auto first_space = data.find(' ');
    const auto second_space = data.find(' ', first_space + 1);
    path = data.substr(first_space + 1, second_space - first_space - 1);
    size_t length = 0;
    size_t pos = data.find("\r\n") + 2;
    while (pos < head_end) {
        const auto eol = data.find("\r\n", pos);
        const std::string line = data.substr(pos, eol - pos);
        if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
        if (line.rfind("Authorization: ", 0) == 0) auth = line.substr(15);
        pos = eol + 2;
    }
    while (data.size() < head_end + 4 + length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    body = data.substr(head_end + 4, length);
    return true;
}

bool send_all(int fd, const std::string& out) {
    size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// An event stream of `tokens` chunks, one send per chunk, then the end marker.
void stream(int fd, long tokens) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")) return;
    const std::string chunk = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok \"}}]}\n\n";
    for (long i = 0; i < tokens; ++i) {
        if (!send_all(fd, chunk)) return;
    }
    send_all(fd, "data: [DONE]\n\n");
}

void serve(int fd, const Options& o, bool ready) {
    std::string path, auth, body;
    if (!read_request(fd, path, auth, body)) return;
    record(o, path + " " + (auth.empty() ? "nokey" : auth == "Bearer " + o.key ? "key" : "wrongkey") + " " + body);
    if (!ready) return answer(fd, 503, R"({"error":{"code":503,"message":"Loading model"}})");
    if (path == "/v1/chat/completions" && o.chat404) return answer(fd, 404, R"({"error":"not found"})");
    if (path != "/v1/chat/completions" && path != "/completion") return answer(fd, 404, "{}");
    const bool authorised = auth == "Bearer " + o.key;
    if (!authorised) {
        if (o.unauth_status != 200) return answer(fd, o.unauth_status, R"({"error":"invalid api key"})");
    } else if (o.reject_key) {
        return answer(fd, o.reject_status, R"({"error":"invalid api key"})");
    }
    if (o.no_marker) return answer(fd, 200, "<html><body>llama</body></html>");
    if (path == "/completion") return answer(fd, 200, R"({"content":"p","tokens_predicted":1})");
    const char* tokens = std::getenv("FAKE_SERVER_STREAM_TOKENS");
    if (tokens && authorised && body.find("\"stream\":true") != std::string::npos) return stream(fd, std::atol(tokens));
    answer(fd, 200, R"({"choices":[{"message":{"content":"p"}}],"usage":{"completion_tokens":1}})");
}

int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        std::perror("fake-server: bind");
        std::exit(2);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const auto start = Clock::now();
    Options o;
    if (const char* key = std::getenv("LLAMA_API_KEY")) o.key = key;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port") o.port = std::stoi(next());
        else if (a == "--api-key") o.key = next();
        else if (a == "--host" || a == "--model") next();
        else if (a == "--fake-ready-after") o.ready_after = std::stod(next());
        else if (a == "--fake-loading") o.loading_503 = next() == "503";
        else if (a == "--fake-chat404") o.chat404 = true;
        else if (a == "--fake-unauth-status") o.unauth_status = std::stoi(next());
        else if (a == "--fake-reject-key") o.reject_key = true;
        else if (a == "--fake-reject-status") o.reject_status = std::stoi(next());
        else if (a == "--fake-no-marker") o.no_marker = true;
        else if (a == "--fake-hang") o.hang = true;
        else if (a == "--fake-exit-after") o.exit_after = std::stod(next());
        else if (a == "--fake-exit-code") o.exit_code = std::stoi(next());
        else if (a == "--fake-ignore-term") o.ignore_term = true;
        else if (a == "--fake-term-exit") o.term_exit = std::stoi(next());
        else if (a == "--fake-grandchild") o.grandchild_file = next();
        else if (a == "--fake-grandchild-leaves") o.grandchild_leaves = true;
        else if (a == "--fake-grandchild-on-term") o.grandchild_term_file = next();
        else if (a == "--fake-record") o.record_file = next();
        else if (a == "--fake-pidfile") o.pidfile = next();
        else if (a == "--fake-require-env") o.require_env = next();
        else if (a == "--fake-reject-key-later") o.reject_key_later = true;
    }
    if (o.ignore_term) ::signal(SIGTERM, SIG_IGN);
    if (o.term_exit >= 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
    }
    if (!o.pidfile.empty()) {
        std::ifstream before(o.pidfile);
        std::string line;
        if (o.reject_key_later && std::getline(before, line)) o.reject_key = true;
        std::ofstream(o.pidfile, std::ios::app) << ::getpid() << " " << o.port << "\n";
    }
    if (!o.require_env.empty()) {
        const auto eq = o.require_env.find('=');
        const char* v = std::getenv(o.require_env.substr(0, eq).c_str());
        if (!v || o.require_env.substr(eq + 1) != v) return 3;
    }
    if (!o.grandchild_file.empty()) {
        // SIGTERM is blocked across the fork so that the grandchild takes it
        // with sigwait, however soon it comes.
        sigset_t term, before;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &term, &before);
        int set_up[2];
        if (::pipe(set_up) != 0) return 2;
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (o.grandchild_leaves) ::setsid();
            if (o.grandchild_term_file.empty()) {
                ::sigprocmask(SIG_SETMASK, &before, nullptr);
                ::close(set_up[1]);
                for (;;) ::pause();
            }
            // Taken even when this server ignores SIGTERM.
            ::signal(SIGTERM, SIG_DFL);
            ::close(set_up[1]);
            int sig = 0;
            ::sigwait(&term, &sig);
            std::ofstream(o.grandchild_term_file) << "term\n";
            ::_exit(0);
        }
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        // The pid is published once the grandchild is set up.
        ::close(set_up[1]);
        char c;
        while (::read(set_up[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::close(set_up[0]);
        // Written whole under another name first, so readers never see half of it.
        std::ofstream(o.grandchild_file + ".tmp") << pid << "\n";
        std::rename((o.grandchild_file + ".tmp").c_str(), o.grandchild_file.c_str());
    }
    std::printf("fake-server: starting on port %d\n", o.port);
    std::fflush(stdout);
    std::fprintf(stderr, "fake-server: loading model\n");

    auto seconds_since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    int listener = -1;
    if (o.loading_503 || o.ready_after <= 0) listener = listen_on(o.port);
    std::vector<int> held;  // connections left unanswered by --fake-hang
    for (;;) {
        if (o.term_exit >= 0 && term_pending()) return o.term_exit;
        const double t = seconds_since_start();
        if (o.exit_after >= 0 && t >= o.exit_after) {
            std::fprintf(stderr, "fake-server: crashing with %d\n", o.exit_code);
            return o.exit_code;
        }
        const bool ready = t >= o.ready_after;
        if (listener < 0 && ready) listener = listen_on(o.port);
        if (listener < 0) {
            ::usleep(5000);
            continue;
        }
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) continue;
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        if (o.hang) {
            record(o, "held");
            held.push_back(conn);
            continue;
        }
        serve(conn, o, ready);
        ::close(conn);
    }
}
