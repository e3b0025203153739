// Application-wide managed state: one value per type, registered before the
// application is built and handed to commands by type.
//
//     StateRegistry states;
//     states.manage(std::make_shared<Transfer>());
//     Transfer* t = states.get<Transfer>();   // nullptr when never managed
//
// Registration happens on the main thread before any command runs; lookups may
// then come from any thread. The values themselves guard their own data.
#pragma once

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace ossilan::webapp {

class StateRegistry {
public:
    // Stores `value` under its type. Returns false, and keeps the first value,
    // when a value of that type is already managed.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        if (find(typeid(T))) return false;
        entries_.push_back({std::type_index(typeid(T)), std::move(value)});
        return true;
    }

    // The managed value of type T, or nullptr.
    template <typename T>
    T* get() const {
        return static_cast<T*>(find(typeid(T)));
    }

    // Types in registration order (for start-up checks and tests).
    std::vector<std::type_index> types() const {
        std::vector<std::type_index> out;
        for (const auto& e : entries_) out.push_back(e.type);
        return out;
    }

private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> value;
    };
    void* find(std::type_index type) const {
        for (const auto& e : entries_)
            if (e.type == type) return e.value.get();
        return nullptr;
    }
    std::vector<Entry> entries_;
};

}  // namespace ossilan::webapp
