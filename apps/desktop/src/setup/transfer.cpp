/*
 * Keeps the one running download's control behind a mutex, and parses and applies the "transfer"
 * command's action. try_store, clear, holds and transfer all take the same lock. Because of that,
 * an action cannot reach a control that clear is removing at the same moment.
 */
#include "setup/transfer.h"

#include "dispatch.h"

namespace ossilan::desktop {

bool Transfer::try_store(const fetch::TransferControl& control) {
    std::lock_guard guard(lock_);
    if (control_) return false;
    control_ = control;
    return true;
}

void Transfer::clear() {
    std::lock_guard guard(lock_);
    control_.reset();
}

bool Transfer::holds() const {
    std::lock_guard guard(lock_);
    return control_.has_value();
}

namespace {

constexpr std::string_view expected_variants = "expected one of `pause`, `resume`, `cancel`";

std::optional<Action> action_named(std::string_view name) {
    if (name == "pause") return Action::Pause;
    if (name == "resume") return Action::Resume;
    if (name == "cancel") return Action::Cancel;
    return std::nullopt;
}

std::unexpected<std::string> unknown_variant(const std::string& name) {
    return std::unexpected("unknown variant `" + name + "`, " + std::string(expected_variants));
}

}  // namespace

Result<Action, std::string> parse_action(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (auto action = action_named(name)) return *action;
        return unknown_variant(name);
    }
    if (value.is_object()) {
        // Only a single member is allowed: {"pause": null} passes, while {"pause": null, "cancel":
        // null} is refused here before any name is read.
        if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        auto member = value.begin();
        auto action = action_named(member.key());
        if (!action) return unknown_variant(member.key());
        // The member's value must be null, so {"resume": 1} fails with "expected unit".
        if (!member.value().is_null())
            return std::unexpected("invalid type: " + describe_json(member.value()) + ", expected unit");
        return *action;
    }
    // Numbers, arrays, booleans and a bare null all end here.
    return std::unexpected("invalid type: " + describe_json(value) + ", expected string or map");
}

void transfer(Transfer& state, Action action) {
    std::lock_guard guard(state.lock_);
    // No stored control means no pull is running; the action is dropped without an error.
    if (!state.control_) return;
    switch (action) {
        case Action::Pause: state.control_->pause(); break;
        case Action::Resume: state.control_->resume(); break;
        case Action::Cancel: state.control_->cancel(); break;
    }
}

}  // namespace ossilan::desktop
