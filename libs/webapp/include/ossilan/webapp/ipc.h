// The page ↔ native bridge as commands see it: one call (`Invoke`) with its
// name and JSON arguments, a `Responder` that delivers exactly one answer, and
// one-way `Channel`s on which a running command sends records to the page that
// created them.
//
// Everything here is portable: the webview backend supplies a `PageLink` (how
// records reach the page) and the responder's delivery function. Answers and
// records may be produced on any thread; the backend posts them to the GTK main
// loop. Payloads are JSON text that the page parses, never script.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <ossilan/base/result.h>

namespace ossilan::webapp {

// One answer: resolved (ok) or rejected, with its value as JSON text.
struct Answer {
    bool ok = false;
    std::string json;
    friend bool operator==(const Answer&, const Answer&) = default;
};

// Delivers the single answer of one call. Move-only. The first of
// resolve/reject wins; later ones are ignored. A responder dropped without an
// answer rejects with "the command ended without an answer", so every call is
// answered exactly once.
class Responder {
public:
    using Deliver = std::function<void(Answer)>;
    Responder() = default;
    explicit Responder(Deliver deliver);
    Responder(Responder&& o) noexcept : deliver_(std::move(o.deliver_)) { o.deliver_ = nullptr; }
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Resolves with `value` written as JSON. If writing fails (text that is
    // not UTF-8), rejects with the writer's message instead.
    void resolve(const nlohmann::json& value);
    void resolve(const nlohmann::ordered_json& value);
    // Rejects with `value` written as JSON (an error name or a text).
    void reject(const nlohmann::json& value);
    void reject_text(std::string_view text) { reject(nlohmann::json(std::string(text))); }

    bool answered() const { return !deliver_; }

private:
    void send(Answer a);
    Deliver deliver_;
};

// How records reach one webview's page. Implemented by the webview backend (and
// by fakes in tests). `generation` counts documents: it changes whenever the
// view commits a new page (a reload or navigation), so a channel created by an
// earlier document sees that its page is gone.
class PageLink {
public:
    virtual ~PageLink() = default;
    // Whether the document of `generation` is still the one shown.
    virtual bool alive(std::uint64_t generation) const = 0;
    // Posts one record (JSON text) for channel `id` of that document.
    // Any thread; delivery happens in call order on the main loop.
    virtual void post(std::uint64_t generation, std::uint64_t id, std::string json) = 0;
};

// The page that made a call: its link and the document generation at the time.
struct PageRef {
    std::shared_ptr<PageLink> link;
    std::uint64_t generation = 0;
};

struct ChannelClosed {
    friend bool operator==(const ChannelClosed&, const ChannelClosed&) = default;
};

// A one-way channel from a command to the page. Copyable; any thread.
class Channel {
public:
    Channel(PageRef page, std::uint64_t id) : page_(std::move(page)), id_(id) {}

    // Sends one record. Fails once the page that created the channel is gone
    // (reloaded, navigated away or closed); nothing is sent then.
    [[nodiscard]] Result<void, ChannelClosed> send(const nlohmann::json& record) const;
    [[nodiscard]] Result<void, ChannelClosed> send(const nlohmann::ordered_json& record) const;

    std::uint64_t id() const { return id_; }

private:
    Result<void, ChannelClosed> send_text(std::string json) const;
    PageRef page_;
    std::uint64_t id_;
};

// What the page passes as a channel: the string "__CHANNEL__:<id>".
inline constexpr std::string_view channel_prefix = "__CHANNEL__:";

// The channel id of a channel reference, or nothing for any other value.
std::optional<std::uint64_t> parse_channel_ref(const nlohmann::json& value);

// The arguments of a call: a JSON value, or raw bytes when the page passed a
// binary buffer instead of an argument object.
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<nlohmann::json, Bytes>;

class AppHandle;

// One call from the page.
struct Invoke {
    std::string name;
    Payload payload;
    PageRef page;
    Responder responder;
    std::shared_ptr<AppHandle> app;  // absent in unit tests that need none
};

// Handles one call; returns false when it does not know the name (the
// framework then rejects with "Command <name> not found"). A handler that
// returns true has taken over the responder.
using InvokeHandler = std::function<bool(Invoke&)>;

// One call as the page's script interface sends it, JSON text of
// {"cmd": name, "args": value} or {"cmd": name, "bytes": [0-255, ...]}.
struct CallMessage {
    std::string name;
    Payload payload;  // an empty object when the call carried no arguments
};

// Reads a call message. Strings are read lossily: an unpaired UTF-16 surrogate
// or invalid UTF-8 in the name or anywhere in the arguments becomes U+FFFD
// instead of refusing the call. Anything else malformed is refused with
// "invalid IPC message".
[[nodiscard]] Result<CallMessage, std::string> parse_call_message(std::string_view text);

// "Command <name> not found"
std::string command_not_found(std::string_view name);

}  // namespace ossilan::webapp
