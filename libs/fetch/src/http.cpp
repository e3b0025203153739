#include "ossilan/fetch/http.h"

#include <algorithm>
#include <vector>

#include "exchange.h"
#include "ossilan/fetch/download.h"
#include "text.h"

namespace ossilan::fetch {
namespace {

using download_error::HttpStatus;
using download_error::Transport;

constexpr std::size_t error_body_limit = 10'485'760;
constexpr std::size_t error_detail_limit = 512;

bool is_hub_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::vector<std::string> request_headers(std::uint64_t offset) {
    return {
        "Range: bytes=" + std::to_string(offset) + "-",
        "Accept-Encoding: identity",
        "User-Agent: " + std::string(user_agent),
        "Connection: close",
    };
}

// The whole body of an error answer as text, or "" when it cannot be read or
// is too long to be worth reading.
std::string error_body_text(detail::Exchange& ex) {
    std::string body;
    std::vector<std::byte> buf(65'536);
    while (true) {
        auto n = detail::read_body(ex, buf);
        if (!n) return {};
        if (*n == 0) break;
        if (body.size() + *n > error_body_limit) return {};
        body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return detail::utf8_lossy(body);
}

// The elements of the comma lists `values`, in order, each trimmed of
// optional white space; empty elements are kept.
std::vector<std::string_view> elements_of(const std::vector<std::string_view>& values) {
    std::vector<std::string_view> elements;
    for (auto value : values) {
        while (true) {
            auto comma = value.find(',');
            elements.push_back(detail::trim_field_space(value.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return elements;
}

// The codings named by `values`, each a comma list, in order; empty entries
// are none.
std::vector<std::string_view> codings_of(const std::vector<std::string_view>& values) {
    auto codings = elements_of(values);
    std::erase_if(codings, [](std::string_view coding) { return coding.empty(); });
    return codings;
}

// Whether every one of `codings` is `allowed`, in any letter case.
bool all_are(const std::vector<std::string_view>& codings, std::string_view allowed) {
    return std::ranges::all_of(codings, [&](auto coding) { return detail::ascii_iequals(coding, allowed); });
}

// Whether the body is other than the file's bytes as stored: an encoding
// that was not asked for, or parts in multipart framing. Byte offsets and
// sizes would then not be the file's. No TE is sent, so chunked is the only
// transfer coding a server may use, and the only one libcurl removes. It is
// applied once at most: libcurl removes it once, whatever the fields say.
std::optional<std::string> foreign_body(const detail::Head& head) {
    if (!all_are(codings_of(head.values("Content-Encoding")), "identity")) return "Unexpected content encoding";
    auto transfer = codings_of(head.values("Transfer-Encoding"));
    if (transfer.size() > 1 || !all_are(transfer, "chunked")) return "Unexpected transfer encoding";
    for (auto value : head.values("Content-Type")) {
        auto type = detail::trim_unicode_space(value.substr(0, value.find(';')));
        if (detail::ascii_iequals(type, "multipart/byteranges")) return "Unexpected multipart answer";
    }
    return std::nullopt;
}

// Whether the head gives the body one length at most, in one way. libcurl
// frames by the last Content-Length field and the digits its value begins
// with, or by chunked whatever the lengths say; lengths that disagree, are
// no plain numbers, or stand beside a transfer coding could be read here as
// a length other than the one the body has.
bool has_one_length(const detail::Head& head) {
    auto lengths = head.values("Content-Length");
    if (lengths.empty()) return true;
    if (!head.values("Transfer-Encoding").empty()) return false;
    std::optional<std::uint64_t> length;
    for (auto element : elements_of(lengths)) {
        auto n = detail::parse_u64(element);
        if (!n || (length && *n != *length)) return false;
        length = n;
    }
    return true;
}

// The fields the transfer loop judges. Two Content-Range headers make the
// range unreadable: which of them the body follows is anyone's guess. The
// length is read from the first field as it stands, so a list of one length
// repeated reads as none; the body's own end then tells where it stops.
RangedResponse fields_of(const detail::Head& head) {
    RangedResponse r;
    r.status = head.status;
    if (auto v = head.header("Content-Length")) r.content_length = parse_content_length(*v);
    if (auto ranges = head.values("Content-Range"); ranges.size() == 1) r.content_range = parse_content_range(ranges[0]);
    return r;
}

}  // namespace

bool is_hub_url(std::string_view url) { return url.starts_with(hub_prefix); }

bool is_delivery_url(std::string_view url) {
    for (auto prefix : delivery_prefixes)
        if (url.starts_with(prefix)) return true;
    return false;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = detail::trim_unicode_space(value);
    constexpr std::string_view unit = "bytes ";
    if (!value.starts_with(unit)) return std::nullopt;
    value.remove_prefix(unit.size());
    auto slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view range = value.substr(0, slash);
    std::string_view size = detail::trim_unicode_space(value.substr(slash + 1));
    auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto start = detail::parse_u64(range.substr(0, dash));
    if (!start) return std::nullopt;
    // The last byte position is not needed and not checked.
    if (size == "*") return ContentRange{*start, std::nullopt};
    auto object_size = detail::parse_u64(size);
    if (!object_size) return std::nullopt;
    return ContentRange{*start, *object_size};
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    return detail::parse_u64(detail::trim_unicode_space(value));
}

Agent agent_for(std::string_view url, TestRouting routing) {
    Agent agent;
    if (is_hub_url(url)) {
        agent.read_timeout = std::chrono::milliseconds(5'000);
        agent.max_redirects = 0;
    } else {
        agent.read_timeout = std::chrono::milliseconds(500);
        agent.max_redirects = 5;
    }
    // A head that is never completed is a transfer without progress.
    agent.head_timeout = stall_limit;
    agent.routing = std::move(routing);
    return agent;
}

Result<RangedResponse, DownloadError> ranged_get(const Agent& agent, std::string_view url, std::uint64_t offset) {
    const auto headers = request_headers(offset);
    auto started = detail::start_get(agent, url, headers);
    if (!started) return std::unexpected(Transport{std::move(started).error()});
    detail::ExchangePtr ex = std::move(*started);

    if (is_hub_url(url) && is_hub_redirect(detail::head_of(*ex).status)) {
        std::string location(detail::head_of(*ex).header("Location").value_or(""));
        if (!is_delivery_url(location)) return std::unexpected(Transport{"Unexpected model delivery host"});
        ex.reset();
        // The delivery host's answer is taken as it is: never a third request.
        auto second = detail::start_get(agent, location, headers);
        if (!second) return std::unexpected(Transport{std::move(second).error()});
        ex = std::move(*second);
    }

    const detail::Head& head = detail::head_of(*ex);
    std::uint16_t status = head.status;
    if (status < 400) {
        if (is_hub_url(url) && offset != 0 && status == 200)
            return std::unexpected(Transport{"Hub did not honour the resume range"});
        if (auto why = foreign_body(head)) return std::unexpected(Transport{std::move(*why)});
        if (!has_one_length(head)) return std::unexpected(Transport{"Invalid Content-Length"});
        RangedResponse r = fields_of(head);
        r.body = BodyReader(std::move(ex));
        return r;
    }
    if (status == 416) return fields_of(head);  // the answer is released with `ex`
    std::string text = error_body_text(*ex);
    return std::unexpected(HttpStatus{status, std::string(detail::cut_at_char_boundary(text, error_detail_limit))});
}

}  // namespace ossilan::fetch
