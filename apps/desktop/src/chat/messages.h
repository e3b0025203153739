// Chat messages: one turn of a conversation as the page sends it and as the
// completion request carries it.
//
//     auto list = read_messages(args["messages"]);   // or the refusal text
//     json body_part = write_messages(*list);         // [{"content":..,"role":..}]
//
// Reading accepts the forms the page may use (an object, or a two-element
// array; a role as a string or as a single-key object) and refuses anything
// else with the JSON reader's standard wording. Writing always uses the one
// object form with "content" before "role".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <ossilan/base/result.h>

namespace ossilan::desktop::chat {

enum class Role { user, assistant };

// "user" or "assistant".
std::string_view role_text(Role role);

struct Message {
    Role role = Role::user;
    std::string content;  // byte for byte as the page sent it

    friend bool operator==(const Message&, const Message&) = default;
};

// The conversation, oldest first. Any length, any order of roles.
[[nodiscard]] Result<std::vector<Message>, std::string> read_messages(const nlohmann::json& value);
[[nodiscard]] Result<Message, std::string> read_message(const nlohmann::json& value);
[[nodiscard]] Result<Role, std::string> read_role(const nlohmann::json& value);

// The list as a JSON array of {"content", "role"} objects, in order.
nlohmann::json write_messages(const std::vector<Message>& messages);

}  // namespace ossilan::desktop::chat
