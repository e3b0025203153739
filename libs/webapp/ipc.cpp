/*
 * Implements the answering side of page calls. A Responder wraps a delivery callback and sends at
 * most one Answer, and rejects with a fixed message when it is dropped or overwritten while
 * unanswered. A Channel posts JSON records to a page through its PageLink, but only while the page
 * generation it was made for is alive. Incoming call text is parsed into a command name plus
 * either a JSON argument value or a byte array. Answers are written strictly and records
 * leniently, so a bad string fails a call's answer but only degrades a streamed record.
 */
#include <ossilan/webapp/ipc.h>

#include <charconv>

#include <ossilan/base/utf8.h>

namespace ossilan::webapp {

Responder::Responder(Deliver deliver) : deliver_(std::move(deliver)) {}

// Moving onto a responder that still holds a callback first rejects that pending call, so the call
// it owned is not left unanswered.
Responder& Responder::operator=(Responder&& o) noexcept {
    if (this != &o) {
        if (deliver_) send({false, nlohmann::json("the command ended without an answer").dump()});
        deliver_ = std::move(o.deliver_);
        // Clearing the source stops its destructor from rejecting the call whose callback now
        // lives here.
        o.deliver_ = nullptr;
    }
    return *this;
}

Responder::~Responder() {
    if (deliver_) send({false, nlohmann::json("the command ended without an answer").dump()});
}

void Responder::send(Answer a) {
    if (!deliver_) return;
    // The callback is taken out before it is called, so any later resolve or reject, even one made
    // from inside the callback, finds deliver_ empty and does nothing; the first answer wins.
    auto d = std::move(deliver_);
    deliver_ = nullptr;
    d(std::move(a));
}

namespace {
// Writes strictly: text that is not UTF-8 is a failure, not a silent repair.
template <typename J>
Answer write(bool ok, const J& value) {
    try {
        // dump() with its default strict handler throws on invalid UTF-8; for example "bad \xff
        // byte" becomes a rejected answer whose text is the library's message containing "invalid
        // UTF-8".
        return {ok, value.dump()};
    } catch (const nlohmann::json::exception& e) {
        return {false, nlohmann::json(std::string(e.what())).dump()};
    }
}
}  // namespace

void Responder::resolve(const nlohmann::json& value) { send(write(true, value)); }
void Responder::resolve(const nlohmann::ordered_json& value) { send(write(true, value)); }
void Responder::reject(const nlohmann::json& value) { send(write(false, value)); }

// Records carry streamed text that may split a character; invalid bytes become
// U+FFFD instead of losing the record.
Result<void, ChannelClosed> Channel::send(const nlohmann::json& record) const {
    // Compact output (-1 indent) with the replace handler; for example the cut sequence "half
    // \xe2\x82" is posted as "half " followed by U+FFFD.
    return send_text(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<void, ChannelClosed> Channel::send(const nlohmann::ordered_json& record) const {
    return send_text(
        record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<void, ChannelClosed> Channel::send_text(std::string json) const {
    // A channel with no link, or whose page generation is no longer alive (for example after a
    // reload), reports ChannelClosed and posts nothing.
    if (!page_.link || !page_.link->alive(page_.generation)) return std::unexpected(ChannelClosed{});
    page_.link->post(page_.generation, id_, std::move(json));
    return {};
}

std::optional<std::uint64_t> parse_channel_ref(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    if (!s.starts_with(channel_prefix)) return std::nullopt;
    std::string_view digits = std::string_view(s).substr(channel_prefix.size());
    // Twenty digits is the length of the largest uint64, 18446744073709551615; a 20-digit value
    // above it, such as ...616, fails in from_chars with out-of-range, and "-1" fails because
    // unsigned parsing takes no sign.
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars stops at the first non-digit, so "1x" would read as 1; requiring end to reach the
    // end refuses it.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

Result<CallMessage, std::string> parse_call_message(std::string_view text) {
    const auto invalid = [] { return std::unexpected(std::string("invalid IPC message")); };
    // Lone surrogate escapes and invalid UTF-8 come out of json_text_lossy as U+FFFD. The false
    // argument turns parse errors into a discarded value instead of an exception.
    auto message = nlohmann::json::parse(json_text_lossy(text), nullptr, false);
    if (message.is_discarded() || !message.is_object()) return invalid();
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return invalid();
    // The payload starts as an empty object, so a message with neither "bytes" nor "args" still
    // carries an object.
    CallMessage call{cmd->get<std::string>(), nlohmann::json::object()};
    // A "bytes" array takes precedence over "args". Every element must be an unsigned integer up
    // to 255: [0,255] gives two bytes, while [256], [-1] or ["a"] refuse the whole message. A
    // "bytes" that is not an array falls through to "args".
    if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_array()) {
        Bytes out;
        out.reserve(bytes->size());
        for (const auto& b : *bytes) {
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return invalid();
            out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        call.payload = std::move(out);
    } else if (auto args = message.find("args"); args != message.end()) {
        // "args" is taken as it is, whatever its JSON type.
        call.payload = std::move(*args);
    }
    return call;
}

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

}  // namespace ossilan::webapp
