// Tables of the setup commands' small rules: the action reader, the transfer
// slot, the download failures' names, the progress records, the adapter named
// by "inspect" and the report's JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "setup/inspect.h"
#include "setup/pull.h"
#include "setup/transfer.h"

namespace ossilan::desktop {
namespace {

using nlohmann::json;

// The reader accepts either a bare lowercase name or a map with one key whose value is null. Both
// forms of each name must give the same action.
TEST(ParseAction, AcceptedForms) {
    const std::pair<json, Action> cases[] = {
        {"pause", Action::Pause},
        {"resume", Action::Resume},
        {"cancel", Action::Cancel},
        {json{{"pause", nullptr}}, Action::Pause},
        {json{{"resume", nullptr}}, Action::Resume},
        {json{{"cancel", nullptr}}, Action::Cancel},
    };
    for (const auto& [value, action] : cases) {
        auto r = parse_action(value);
        // ASSERT stops at the first refused form, so *r below is never read from an empty result.
        // The failure message shows the input and the reader's own error text.
        ASSERT_TRUE(r) << value.dump() << ": " << r.error();
        EXPECT_EQ(*r, action) << value.dump();
    }
}

// Refusal texts are compared whole, so any change to the reader's wording breaks this table.
TEST(ParseAction, RefusedFormsWithTheReadersTexts) {
    // This is the shared tail of every unknown-name message. Names are matched case-sensitively
    // and without trimming, as "Cancel" and " pause" show.
    const std::string variants = ", expected one of `pause`, `resume`, `cancel`";
    // A map's only key is read as a name and its value must be null ("unit"). Zero or two keys
    // give the single-key message, and any value that is neither string nor map gives the "string
    // or map" message.
    const std::pair<json, std::string> cases[] = {
        {"Cancel", "unknown variant `Cancel`" + variants},
        {" pause", "unknown variant ` pause`" + variants},
        {"", "unknown variant ``" + variants},
        {json{{"stop", nullptr}}, "unknown variant `stop`" + variants},
        {json{{"Pause", nullptr}}, "unknown variant `Pause`" + variants},
        {json{{"cancel", 1}}, "invalid type: integer `1`, expected unit"},
        {json{{"cancel", "x"}}, "invalid type: string \"x\", expected unit"},
        {json{{"cancel", json::object()}}, "invalid type: map, expected unit"},
        {json::object(), "invalid value: map, expected map with a single key"},
        {json{{"cancel", nullptr}, {"pause", nullptr}}, "invalid value: map, expected map with a single key"},
        {nullptr, "invalid type: null, expected string or map"},
        {true, "invalid type: boolean `true`, expected string or map"},
        {7, "invalid type: integer `7`, expected string or map"},
        {1.5, "invalid type: floating point `1.5`, expected string or map"},
        {json::array({"cancel"}), "invalid type: sequence, expected string or map"},
    };
    for (const auto& [value, text] : cases) {
        auto r = parse_action(value);
        ASSERT_FALSE(r) << value.dump();
        EXPECT_EQ(r.error(), text) << value.dump();
    }
}

TEST(TransferSlot, OneControlAtATimeAndActionsReachIt) {
    // An empty slot: the loop below checks that each action on it is simply ignored.
    Transfer state;
    // Nothing stored: every action is a no-op.
    for (Action a : {Action::Pause, Action::Resume, Action::Cancel}) transfer(state, a);
    EXPECT_FALSE(state.holds());

    fetch::TransferControl first, second;
    // While a control is held, try_store refuses another. So second is untouched by every action
    // below and becomes storable only after clear().
    ASSERT_TRUE(state.try_store(first));
    EXPECT_FALSE(state.try_store(second));  // busy
    // Resume on a running control leaves it Running. Pause then resume moves it to Paused and
    // back.
    transfer(state, Action::Resume);        // running, not paused: no change
    EXPECT_EQ(first.state(), fetch::TransferState::Running);
    transfer(state, Action::Pause);
    EXPECT_EQ(first.state(), fetch::TransferState::Paused);
    transfer(state, Action::Resume);
    EXPECT_EQ(first.state(), fetch::TransferState::Running);
    transfer(state, Action::Cancel);
    EXPECT_TRUE(first.is_cancelled());
    // Cancel reaches only the stored control, not the one that was refused.
    EXPECT_EQ(second.state(), fetch::TransferState::Running);

    state.clear();
    EXPECT_FALSE(state.holds());
    EXPECT_TRUE(state.try_store(second));
}

// Each error kind maps to one name. HttpStatus, Transport, BadUrl and BadSha256 fall under
// Interrupted, SizeMismatch joins HashMismatch under Fingerprint, and an I/O error becomes
// Storage.
TEST(DownloadErrorName, EveryVariant) {
    using namespace fetch::download_error;
    const std::pair<fetch::DownloadError, ErrorName> cases[] = {
        {InsufficientDisk{10, 5}, ErrorName::Space},
        {HashMismatch{"a", "b"}, ErrorName::Fingerprint},
        {Cancelled{}, ErrorName::Cancelled},
        {Interrupted{}, ErrorName::Interrupted},
        {BadSha256{}, ErrorName::Interrupted},
        {BadUrl{"x"}, ErrorName::Interrupted},
        {SizeMismatch{10, 9}, ErrorName::Fingerprint},
        {HttpStatus{404, "nope"}, ErrorName::Interrupted},
        {Transport{"reset"}, ErrorName::Interrupted},
        {fetch::IoError::make(fetch::IoErrorKind::PermissionDenied, "denied"), ErrorName::Storage},
    };
    for (const auto& [error, name] : cases)
        EXPECT_EQ(download_error_name(error), name) << fetch::debug_string(error);
}

// Records are sent for Downloading, Verifying and a Paused event without an error. A Paused event
// carrying an error, Done and Failed send nothing.
TEST(PullProgressRecords, ByEventPhase) {
    using fetch::DownloadPhase;
    struct Case {
        DownloadPhase phase;
        std::optional<fetch::DownloadError> payload;
        std::optional<std::string> sent;  // the record's phase, or none sent
    };
    const Case cases[] = {
        {DownloadPhase::Downloading, std::nullopt, "downloading"},
        {DownloadPhase::Paused, std::nullopt, "paused"},
        {DownloadPhase::Paused, fetch::DownloadError(fetch::download_error::Interrupted{}), std::nullopt},
        {DownloadPhase::Verifying, std::nullopt, "verifying"},
        {DownloadPhase::Done, std::nullopt, std::nullopt},
        {DownloadPhase::Failed, fetch::DownloadError(fetch::download_error::Cancelled{}), std::nullopt},
    };
    for (const auto& c : cases) {
        fetch::DownloadEvent event;
        event.phase = c.phase;
        event.payload = c.payload;
        // Fixed bytes and speed let each sent record be checked for copying both unchanged.
        event.done_bytes = 1234;
        event.speed = 2.5;
        auto record = progress_record(event);
        // The phase, cast to int, labels the failing case.
        ASSERT_EQ(record.has_value(), c.sent.has_value()) << static_cast<int>(c.phase);
        if (!record) continue;
        EXPECT_EQ(record->phase, *c.sent);
        EXPECT_EQ(record->done, 1234u);
        EXPECT_EQ(record->speed, 2.5);
    }
}

// Speed is written as a number only when it is known and finite. Nullopt, infinity and NaN all
// come out as null, and done is kept as given.
TEST(PullProgressRecords, Json) {
    EXPECT_EQ(pull_progress_json({"downloading", 1000, 512.5}).dump(),
              R"({"phase":"downloading","done":1000,"speed":512.5})");
    EXPECT_EQ(pull_progress_json({"paused", 7, std::nullopt}).dump(), R"({"phase":"paused","done":7,"speed":null})");
    for (double odd : {std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_EQ(pull_progress_json({"verifying", 7, odd}).dump(), R"({"phase":"verifying","done":7,"speed":null})");
}

// Builds an adapter with only the fields these cases vary; a nullopt free amount stands for an
// unknown one.
engine::GraphicsAdapter adapter(std::string name, std::optional<std::uint64_t> free, bool excluded = false) {
    engine::GraphicsAdapter a;
    a.adapter_name = std::move(name);
    a.vram_free.mib = free;
    a.excluded = excluded;
    return a;
}

// Excluded adapters are skipped, and a known free amount beats an unknown one. On equal amounts,
// including both unknown, the later adapter wins. With none left, the chosen name is empty.
TEST(ChooseDevice, GreatestKnownFreeMemoryLaterOnTies) {
    using A = std::vector<engine::GraphicsAdapter>;
    const std::pair<A, std::string> cases[] = {
        {{}, ""},
        {{adapter("x", 8000, true)}, ""},
        {{adapter("a", 4000)}, "a"},
        {{adapter("a", 4000), adapter("b", 4000)}, "b"},
        {{adapter("a", 8000), adapter("b", 4000)}, "a"},
        {{adapter("a", 4000), adapter("b", 8000)}, "b"},
        {{adapter("a", 4000), adapter("b", std::nullopt)}, "a"},
        {{adapter("a", std::nullopt), adapter("b", 100)}, "b"},
        {{adapter("a", std::nullopt), adapter("b", std::nullopt)}, "b"},
        {{adapter("a", 4000), adapter("b", 9000, true), adapter("c", 100)}, "a"},
        {{adapter("a", 100, true), adapter("b", std::nullopt)}, "b"},
    };
    for (const auto& [adapters, name] : cases) {
        // The adapter names, joined with spaces, label a failing case.
        std::string names;
        for (const auto& a : adapters) names += a.adapter_name + " ";
        EXPECT_EQ(choose_device(adapters), name) << names;
    }
}

// The expected text fixes the members' order and spelling, including a constant "engine":true and
// the blocked name written in lowercase.
TEST(SetupReportJson, MembersInOrder) {
    SetupReport report;
    report.components = {"a.so", "llama-server"};
    report.device = "GPU";
    report.budget = std::nullopt;
    report.free = 42;
    // The catalog row's fields come out as id, name, url, sha256, bytes and kv_bytes. The offer
    // adds need, installed, partial and blocked.
    report.models = {ModelOffer{CatalogModel{"i", "N", "u", "s", 1, 2}, 3, false, 0, ErrorName::Unknown}};
    EXPECT_EQ(report_json(report).dump(),
              R"({"engine":true,"components":["a.so","llama-server"],"device":"GPU","budget":null,"free":42,)"
              R"("models":[{"id":"i","name":"N","url":"u","sha256":"s","bytes":1,"kv_bytes":2,"need":3,)"
              R"("installed":false,"partial":0,"blocked":"unknown"}]})");
    // A known budget is written as a plain number, and an empty model list as [] rather than null.
    report.budget = 4096;
    report.models.clear();
    EXPECT_EQ(report_json(report)["budget"].dump(), "4096");
    EXPECT_EQ(report_json(report)["models"].dump(), "[]");
}

}  // namespace
}  // namespace ossilan::desktop
