// `Transfer`, the application-wide state of the running download, and the
// "transfer" command that pauses, resumes or cancels it.
//
// "pull" stores its `TransferControl` here ("busy" when one is there already)
// and empties the slot when its job has ended; "transfer" applies an action
// to whatever control is stored, and does nothing when none is.
//
// Lock order: `Transfer`'s lock first, then the control's own lock (taken
// inside pause, resume and cancel).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <ossilan/base/result.h>
#include <ossilan/fetch/download.h>

namespace ossilan::desktop {

// The argument of "transfer".
enum class Action { Pause, Resume, Cancel };

class Transfer {
public:
    // Stores a handle of `control` unless one is stored; false ("busy") then.
    [[nodiscard]] bool try_store(const fetch::TransferControl& control);
    // Empties the slot.
    void clear();
    // Whether a control is stored (for tests).
    bool holds() const;

private:
    friend void transfer(Transfer& state, Action action);
    mutable std::mutex lock_;
    std::optional<fetch::TransferControl> control_;
};

// Reads "action": one of the strings "pause", "resume", "cancel" (exact
// bytes), or an object with exactly one of those names as its only member
// and null as its value. Anything else gives the JSON reader's message.
[[nodiscard]] Result<Action, std::string> parse_action(const nlohmann::json& value);

// Applies `action` to the stored control under `Transfer`'s lock; nothing
// when no download runs.
void transfer(Transfer& state, Action action);

}  // namespace ossilan::desktop
