// One HTTP exchange through libcurl, read at the caller's pace: the head is
// awaited first, then the body is pulled piece by piece with a read timeout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossilan/base/result.h"
#include "ossilan/fetch/error.h"
#include "ossilan/fetch/http.h"

namespace ossilan::fetch::detail {

using ExchangePtr = std::unique_ptr<Exchange, ExchangeDeleter>;

struct Head {
    std::uint16_t status = 0;
    // The final answer's fields as libcurl read them, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (any letter case), its value trimmed.
    std::optional<std::string_view> header(std::string_view name) const;
    // The values of every header of that name, in the order received.
    std::vector<std::string_view> values(std::string_view name) const;
};

// Sends a GET with `headers` in this order and waits for the head of the
// answer. A failure without an answer gives libcurl's description, that the
// connection closed before the answer's head was complete, that the head was
// too large or had a line HTTP/1.1 does not allow, or that a body came after
// 1xx heads alone.
[[nodiscard]] Result<ExchangePtr, std::string> start_get(const Agent& agent, std::string_view url,
                                                         const std::vector<std::string>& headers);

const Head& head_of(const Exchange& exchange);

[[nodiscard]] Result<std::size_t, IoError> read_body(Exchange& exchange, std::span<std::byte> buf);

}  // namespace ossilan::fetch::detail
