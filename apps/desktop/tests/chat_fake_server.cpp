// Stand-in for llama-server in the chat tests. It takes the supervisor's
// arguments (--host, --port; the key in LLAMA_API_KEY) and ignores the rest.
// A request without "stream":true is the readiness probe: an inference answer
// with the key, 401 without it. A streamed request is answered by the file
// named in CHAT_FAKE_SCRIPT, read at each request:
//
//   hang              answer nothing and hold the connection open
//   tokens T1 T2 ...  one content chunk per word, then the end marker
//
// Each streamed request's body is appended as one line to CHAT_FAKE_LOG.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string key;
std::mutex log_lock;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void send_all(int fd, const std::string& out) {
    std::size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void answer(int fd, int status, const std::string& body) {
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

std::string chunk(const std::string& data) {
    std::ostringstream out;
    out << std::hex << data.size() << "\r\n" << data << "\r\n";
    return out.str();
}

void serve(int fd) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    std::string auth;
    std::istringstream head(data.substr(0, head_end));
    for (std::string line; std::getline(head, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
        if (line.rfind("Authorization: ", 0) == 0) auth = line.substr(15);
    }
    while (data.size() < head_end + 4 + length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string body = data.substr(head_end + 4);
    if (auth != "Bearer " + key) return answer(fd, 401, R"({"error":"invalid api key"})");
    if (body.find("\"stream\":true") == std::string::npos)
        return answer(fd, 200, R"({"choices":[{"message":{"content":"p"}}],"usage":{"completion_tokens":1}})");

    {
        std::lock_guard l(log_lock);
        std::ofstream(env("CHAT_FAKE_LOG"), std::ios::app) << body << "\n";
    }
    std::ifstream script_file(env("CHAT_FAKE_SCRIPT"));
    std::string mode;
    script_file >> mode;
    if (mode == "hang") {
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
        return;
    }
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::string word; script_file >> word;)
        send_all(fd, chunk("data: {\"choices\":[{\"delta\":{\"content\":\"" + word + "\"}}]}\n\n"));
    send_all(fd, chunk("data: [DONE]\n\n") + "0\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
    key = env("LLAMA_API_KEY");
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
        std::perror("chat-fake-server: bind");
        return 2;
    }
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd] {
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            serve(fd);
            ::close(fd);
        }).detach();
    }
}
