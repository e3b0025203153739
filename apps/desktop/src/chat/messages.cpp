/*
 * Reads the conversation the page sends into Message values, and writes it back as JSON for the
 * completion body. A message is read from an object with role and content members or from a
 * two-element array. A role is read from a bare name or from a single-key object. Each refusal is
 * a text worded like the JSON reader's, and the first refused element ends the reading of the
 * list.
 */
#include "chat/messages.h"

#include "dispatch.h"

namespace ossilan::desktop::chat {

namespace {

using nlohmann::json;

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// The expected-text for arrays that are too short, worded as the JSON reader words a two-field
// struct.
constexpr std::string_view message_struct = "struct Message with 2 elements";

Result<Role, std::string> role_by_name(const std::string& name) {
    if (name == "user") return Role::user;
    if (name == "assistant") return Role::assistant;
    return std::unexpected("unknown variant `" + name + "`, expected `user` or `assistant`");
}

Result<std::string, std::string> read_content(const json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

}  // namespace

std::string_view role_text(Role role) {
    switch (role) {
        case Role::user: return "user";
        case Role::assistant: return "assistant";
    }
    // Reached only for a value outside the enum; it gives "user".
    return "user";
}

Result<Role, std::string> read_role(const json& value) {
    if (value.is_string()) return role_by_name(value.get<std::string>());
    if (value.is_object()) {
        // A map with two keys, e.g. {"user":null,"assistant":null}, is refused before either name
        // is checked.
        if (value.size() != 1)
            return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        auto member = value.begin();
        Role role = OSSILAN_TRY(role_by_name(member.key()));
        // The single-key form names a variant without data: its value is null.
        if (!member.value().is_null()) return std::unexpected(invalid_type(member.value(), "unit"));
        return role;
    }
    return std::unexpected(invalid_type(value, "string or map"));
}

Result<Message, std::string> read_message(const json& value) {
    if (value.is_object()) {
        std::optional<Role> role;
        std::optional<std::string> content;
        // Members in the reader's order; a refused member refuses the message.
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The object's keys iterate in sorted order, so a bad content is reported before a bad
            // role; members other than these two are ignored.
            if (it.key() == "role") role = OSSILAN_TRY(read_role(it.value()));
            else if (it.key() == "content") content = OSSILAN_TRY(read_content(it.value()));
        }
        if (!role) return std::unexpected(std::string("missing field `role`"));
        if (!content) return std::unexpected(std::string("missing field `content`"));
        return Message{*role, std::move(*content)};
    }
    if (value.is_array()) {
        if (value.empty()) return std::unexpected(invalid_length(0, message_struct));
        // The role is read before the length is checked, so ["bot"] reports the unknown variant
        // rather than length 1. Extra elements are refused only once both the role and the content
        // are valid.
        Role role = OSSILAN_TRY(read_role(value[0]));
        if (value.size() == 1) return std::unexpected(invalid_length(1, message_struct));
        std::string content = OSSILAN_TRY(read_content(value[1]));
        if (value.size() > 2) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        return Message{role, std::move(content)};
    }
    return std::unexpected(invalid_type(value, "struct Message"));
}

Result<std::vector<Message>, std::string> read_messages(const json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<Message> out;
    out.reserve(value.size());
    // The first element that is refused refuses the whole list, and its text is the one returned.
    for (const auto& element : value) out.push_back(OSSILAN_TRY(read_message(element)));
    return out;
}

json write_messages(const std::vector<Message>& messages) {
    json out = json::array();
    for (const auto& m : messages)
        out.push_back(json{{"content", m.content}, {"role", std::string(role_text(m.role))}});
    return out;
}

}  // namespace ossilan::desktop::chat
