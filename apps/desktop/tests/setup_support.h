// Helpers for the setup tests: a page link that keeps the records sent to it,
// and small engine folders.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ossilan/fetch/hash.h>
#include <ossilan/testing/bytes.h>
#include <ossilan/testing/temp_dir.h>
#include <ossilan/webapp/ipc.h>

namespace ossilan::desktop::test {

namespace fs = std::filesystem;
using ossilan::testing::model_bytes;
using ossilan::testing::read_file;
using ossilan::testing::TempDir;
using ossilan::testing::write_file;

// Keeps every record posted to the page, as parsed JSON, per channel.
class RecordingLink final : public webapp::PageLink {
public:
    bool gone = false;
    bool alive(std::uint64_t) const override { return !gone; }
    void post(std::uint64_t, std::uint64_t id, std::string json) override {
        std::lock_guard l(lock_);
        texts_[id].push_back(json);
    }
    std::vector<std::string> texts(std::uint64_t id) {
        std::lock_guard l(lock_);
        return texts_[id];
    }
    std::vector<nlohmann::json> records(std::uint64_t id) {
        std::vector<nlohmann::json> out;
        for (auto& t : texts(id)) out.push_back(nlohmann::json::parse(t));
        return out;
    }

private:
    std::mutex lock_;
    std::map<std::uint64_t, std::vector<std::string>> texts_;
};

inline std::string digest_of(std::string_view bytes) { return fetch::to_hex(fetch::sha256_bytes(bytes)); }

// A program folder: "<root>/ossilan" stands for the running executable and
// "<root>/engine" is its engine folder.
class EngineFolder {
public:
    EngineFolder() { fs::create_directories(engine()); }
    fs::path program() const { return dir_ / "ossilan"; }
    fs::path engine() const { return dir_ / "engine"; }
    fs::path manifest() const { return engine() / "components.json"; }
    fs::path executable() const { return engine() / "llama-server"; }

    // Writes a file of the engine folder; gives its digest text.
    std::string add(const std::string& name, const std::string& content) {
        write_file(engine() / name, content);
        return digest_of(content);
    }
    void write_manifest(const std::string& text) { write_file(manifest(), text); }
    // A manifest listing `members` in the given order.
    void write_manifest(const std::vector<std::pair<std::string, std::string>>& members,
                        const std::string& after = "\n") {
        std::string text = "{";
        for (std::size_t i = 0; i < members.size(); ++i)
            text += (i ? ",\n  " : "\n  ") + nlohmann::json(members[i].first).dump() + ": " +
                    nlohmann::json(members[i].second).dump();
        write_manifest(text + "\n}" + after);
    }

private:
    TempDir dir_{"ossilan-engine"};
};

}  // namespace ossilan::desktop::test
