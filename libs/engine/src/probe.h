// One readiness probe exchange: a hand-written HTTP/1.1 POST on a fresh
// loopback connection and a hand-read, capped answer. Every blocking step is
// bounded by the timeout, and the body is capped at 65,536 bytes, so a server
// that hangs or floods cannot block or swamp the supervisor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io_error.h"
#include "ossilan/base/result.h"
#include "ossilan/engine/supervisor.h"

namespace ossilan::engine::detail {

inline constexpr std::size_t probe_body_cap = 65'536;
inline constexpr std::size_t probe_buffer_size = 8'192;

struct ProbeResponse {
    std::uint16_t status = 0;
    std::string body;  // at most 65,536 bytes before decoding; invalid UTF-8 replaced
};

// Anything bytes can be read from; 0 bytes means end of stream.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    [[nodiscard]] virtual Result<std::size_t, IoError> read_some(std::span<char> out) = 0;
};

class BufferedReader {
public:
    explicit BufferedReader(ByteSource& source, std::size_t capacity = probe_buffer_size);
    // Bytes up to and including the first line feed, or to the end of stream.
    [[nodiscard]] Result<std::string, IoError> read_line();
    // Up to `out.size()` bytes; 0 only at the end of stream.
    [[nodiscard]] Result<std::size_t, IoError> read(std::span<char> out);

private:
    [[nodiscard]] Result<bool, IoError> fill();  // false at end of stream

    ByteSource& source_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

// The request bytes: request line, Host, Content-Type, Content-Length,
// Connection: close, Authorization when a key is given, empty line, body.
std::string probe_request_bytes(std::string_view path, std::uint16_t port,
                                const std::optional<std::string>& key, std::string_view body);

// Reads the status line, the headers (the last valid "content-length" wins)
// and the body: exactly its length when given (above 65,536 fails with
// "response body is too large"), else to the end of stream, at most 65,536.
[[nodiscard]] Result<ProbeResponse, IoError> read_probe_response(BufferedReader& reader);

// Connects to `ip`:`port` (IPv4 or IPv6 literal) within `timeout`, sends one
// request and reads the answer; every receive and send is bounded by
// `timeout`. A zero timeout fails at once (InvalidInput). Always closes the
// connection.
[[nodiscard]] Result<ProbeResponse, IoError> probe_request(const std::string& ip, std::uint16_t port,
                                                           std::string_view path,
                                                           const std::optional<std::string>& key,
                                                           std::string_view body, Duration timeout);

}  // namespace ossilan::engine::detail
