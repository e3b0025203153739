// The capped, rotated server log and the folder it lives in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "log_sink.h"
#include "ossilan/engine/supervisor.h"
#include "test_support.h"

namespace ossilan::engine {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Path of rotated copy `n` beside the live log; copy 1 is the newest.
fs::path copy(const fs::path& dir, int n) { return dir / ("llama-server.log." + std::to_string(n)); }

TEST(LogSink, OpenCreatesMissingFoldersAndAnEmptyFile) {
    TempDir tmp;
    const auto dir = tmp.path() / "a" / "b";
    // The two missing folder levels are created by `open`, with a cap of 100 bytes and three
    // copies.
    auto sink = detail::LogSink::open(dir, 100, 3);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->current_size(), 0u);
    EXPECT_TRUE(fs::exists(dir / "llama-server.log"));
}

// A cap of zero is refused with InvalidInput, and a folder path that runs through a regular file
// fails as well.
TEST(LogSink, OpenRefusesAZeroCapAndAFolderThatIsAFile) {
    TempDir tmp;
    auto zero = detail::LogSink::open(tmp.path(), 0, 3);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, detail::IoKind::InvalidInput);
    EXPECT_EQ(zero.error().text, "log_max_bytes must be greater than 0");
    write_file(tmp.path() / "file", "x");
    // `file` is a regular file, so no folder can be made under it.
    auto blocked = detail::LogSink::open(tmp.path() / "file" / "logs", 10, 3);
    ASSERT_FALSE(blocked);
    // Only the OS error number in the text is checked, not the rest of the message.
    EXPECT_NE(blocked.error().text.find("(os error 20)"), std::string::npos) << blocked.error().text;
}

// One rotation scenario: cap and number of kept copies, the writes made in order, the expected
// live file and the expected copies.
struct RotationCase {
    const char* name;
    std::uint64_t cap;
    std::uint64_t keep;
    std::vector<std::string> writes;
    std::string current;
    std::vector<std::string> copies;  // copy 1, copy 2, ...; "" means absent
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class Rotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, KeepsTheCapAndShiftsCopies) {
    const auto& c = GetParam();
    TempDir tmp;
    auto sink = detail::LogSink::open(tmp.path(), c.cap, c.keep);
    ASSERT_TRUE(sink);
    // Every write must succeed, rotations included.
    for (const auto& w : c.writes) ASSERT_TRUE(sink->write(w));
    EXPECT_EQ(read_file(tmp.path() / "llama-server.log"), c.current);
    // Each copy is checked to be present with the given text or absent.
    for (std::size_t i = 0; i < c.copies.size(); ++i) {
        const auto p = copy(tmp.path(), static_cast<int>(i + 1));
        if (c.copies[i].empty()) EXPECT_FALSE(fs::exists(p)) << p;
        else EXPECT_EQ(read_file(p), c.copies[i]) << p;
    }
}

// 25 bytes, which splits into 10 + 10 + 5 under a cap of 10.
const std::string b25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";

// cap10_write25_keep3: ABCDEFGHIJ fills the file, rotates to copy 1, then moves to copy 2 when
// KLMNOPQRST rotates; UVWXY stays live and copy 3 never appears. keep0 keeps no copies. A write
// that exactly fills the cap does not rotate until the next write, and an empty write does not
// trigger it. oldest_copy_dropped: with cap 2 and keep 2, aa falls off the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rotation,
    ::testing::Values(
        RotationCase{"cap10_write25_keep3", 10, 3, {b25}, "UVWXY", {"KLMNOPQRST", "ABCDEFGHIJ", ""}},
        RotationCase{"cap10_write25_keep0", 10, 0, {b25}, "UVWXY", {"", ""}},
        RotationCase{"full_file_waits_for_next_write", 10, 3, {"0123456789", ""}, "0123456789", {""}},
        RotationCase{"next_write_rotates_full_file", 10, 3, {"0123456789", "x"}, "x", {"0123456789", ""}},
        RotationCase{"oldest_copy_dropped", 2, 2, {"aa", "bb", "cc", "dd"}, "dd", {"cc", "bb", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// The file already on disk is larger than the 1 MiB cap.
TEST(LogSink, AnOversizedExistingFileIsRotatedUntouchedOnTheFirstWrite) {
    TempDir tmp;
    const std::string big(1'500'000, 'o');
    write_file(tmp.path() / "llama-server.log", big);
    auto sink = detail::LogSink::open(tmp.path(), 1'048'576, 3);
    ASSERT_TRUE(sink);
    // `open` reports the existing size and does not cut the file.
    EXPECT_EQ(sink->current_size(), 1'500'000u);
    // The first write moves all 1,500,000 bytes to copy 1 intact and starts a new file.
    ASSERT_TRUE(sink->write(std::string("x")));
    EXPECT_EQ(read_file(copy(tmp.path(), 1)), big);
    EXPECT_EQ(read_file(tmp.path() / "llama-server.log"), "x");
}

TEST(LogSink, RotationWithOnlyCopyOnePresentShiftsWhatExists) {
    TempDir tmp;
    write_file(copy(tmp.path(), 1), "old1");
    write_file(tmp.path() / "llama-server.log", "cur");
    // A cap of 3 equals the length of "cur", so the next write rotates.
    auto sink = detail::LogSink::open(tmp.path(), 3, 3);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write(std::string("new")));
    // Copy 1 shifts to copy 2 and the live file becomes copy 1; no copy 3 is invented.
    EXPECT_EQ(read_file(copy(tmp.path(), 2)), "old1");
    EXPECT_EQ(read_file(copy(tmp.path(), 1)), "cur");
    EXPECT_EQ(read_file(tmp.path() / "llama-server.log"), "new");
    EXPECT_FALSE(fs::exists(copy(tmp.path(), 3)));
}

TEST(LogSink, AFailedReopenLeavesNoFileUntilALaterRotationSucceeds) {
    TempDir tmp;
    const auto dir = tmp.path() / "logs";
    // A cap of 4 equals "full", so the next write must rotate.
    auto sink = detail::LogSink::open(dir, 4, 3);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write(std::string("full")));
    // The folder is gone and a file stands in its place: nothing can be opened.
    fs::rename(dir, tmp.path() / "aside");
    write_file(dir, "in the way");
    // The rotation cannot reopen the log, so the write fails and "lost" is not written anywhere.
    auto failed = sink->write(std::string("lost"));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find("(os error 20)"), std::string::npos) << failed.error().text;
    EXPECT_FALSE(sink->has_file());
    EXPECT_EQ(sink->current_size(), 4u);  // still full, so the next write rotates again
    fs::remove(dir);
    fs::rename(tmp.path() / "aside", dir);
    // Once the folder is back, the next write rotates "full" into copy 1 and writes "back" into a
    // fresh file.
    ASSERT_TRUE(sink->write(std::string("back")));
    EXPECT_TRUE(sink->has_file());
    EXPECT_EQ(read_file(dir / "llama-server.log"), "back");
    EXPECT_EQ(read_file(copy(dir, 1)), "full");
}

// A symlink at the log's own path makes `open` fail, and the file it points to keeps its content.
TEST(LogSink, APlantedLinkInTheLogsPlaceIsRefusedAndItsTargetKept) {
    TempDir tmp;
    write_file(tmp.path() / "outside", "precious\n");
    fs::create_symlink(tmp.path() / "outside", tmp.path() / "llama-server.log");
    auto sink = detail::LogSink::open(tmp.path(), 100, 3);
    ASSERT_FALSE(sink);
    EXPECT_NE(sink.error().text.find("(os error 40)"), std::string::npos) << sink.error().text;
    EXPECT_EQ(read_file(tmp.path() / "outside"), "precious\n");
}

// Works inside the temporary folder so that anything an empty path might create would show up
// there.
TEST(LogSink, AnEmptyFolderIsRefusedAndNothingLandsInTheCurrentFolder) {
    TempDir tmp;
    const auto before = fs::current_path();
    fs::current_path(tmp.path());
    // An empty folder path must be refused rather than read as the current folder.
    auto sink = detail::LogSink::open({}, 100, 3);
    fs::current_path(before);
    ASSERT_FALSE(sink);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(LogSink, AppendsToAnExistingFile) {
    TempDir tmp;
    write_file(tmp.path() / "llama-server.log", "before\n");
    auto sink = detail::LogSink::open(tmp.path(), 100, 3);
    // The existing text is kept and the new text appended after it.
    ASSERT_TRUE(sink->write(std::string("after\n")));
    EXPECT_EQ(read_file(tmp.path() / "llama-server.log"), "before\nafter\n");
}

TEST(LogLine, EndsEveryLineWithExactlyOneLineFeed) {
    TempDir tmp;
    // Wraps the sink in a shared log that `log_line` writes through.
    auto log = std::make_shared<detail::SharedLog>(*detail::LogSink::open(tmp.path(), 1000, 3));
    detail::log_line(log, "supervisor: ready");
    detail::log_line(log, "already ended\n");
    detail::log_line(log, "");
    // One line feed is added only when the line lacks one; an empty line becomes a lone line feed.
    EXPECT_EQ(read_file(tmp.path() / "llama-server.log"), "supervisor: ready\nalready ended\n\n");
}

TEST(PumpOutput, CopiesThePipeUntilEndOfData) {
    TempDir tmp;
    auto log = std::make_shared<detail::SharedLog>(*detail::LogSink::open(tmp.path(), 1 << 20, 3));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A default-made stop is passed, so the pump can only end when the pipe reaches end of data.
    std::thread pump(detail::pump_output, UniqueFd(fds[0]), log, detail::PumpStop());
    // 10,000 bytes written after a short prefix check that the pump keeps reading until the end.
    std::string big(10'000, 'p');
    ASSERT_EQ(::write(fds[1], "hello ", 6), 6);
    ASSERT_EQ(::write(fds[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
    ::close(fds[1]);
    pump.join();  // ends by itself at end of data
    EXPECT_EQ(read_file(tmp.path() / "llama-server.log"), "hello " + big);
    // The pump held a copy of `log`; one remaining owner shows it let go when it ended.
    EXPECT_EQ(log.use_count(), 1);  // the pump released its reference
}

TEST(PumpOutput, AStopEndsItWhileSomeoneStillHoldsTheWriteEnd) {
    TempDir tmp;
    auto log = std::make_shared<detail::SharedLog>(*detail::LogSink::open(tmp.path(), 1 << 20, 3));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Owning the write end keeps the pipe open, so the pump never sees end of data on its own.
    UniqueFd held(fds[1]);
    auto stop = detail::PumpStop::make();
    ASSERT_TRUE(stop);
    std::thread pump(detail::pump_output, UniqueFd(fds[0]), log, *stop);
    ASSERT_EQ(::write(held.get(), "last words", 10), 10);
    // The stop request is the only thing that may end the pump here.
    stop->request();
    // The join runs on another thread so a stuck pump costs the test at most five seconds instead
    // of hanging it.
    auto joined = std::async(std::launch::async, [&] { pump.join(); });
    const bool in_time = joined.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    held.reset();  // frees a pump that did not stop
    joined.wait();
    EXPECT_TRUE(in_time);
    // Data written before the stop still reaches the log.
    EXPECT_EQ(read_file(tmp.path() / "llama-server.log"), "last words");
}

// Saves the three variables that decide the default folder and restores them afterwards, so the
// test can change them freely.
class DefaultLogDir : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"APPDATA", "XDG_DATA_HOME", "HOME"})
            if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    }
    void TearDown() override {
        // Clears all three first, so a variable the test set but that was unset before does not
        // survive.
        for (const char* name : {"APPDATA", "XDG_DATA_HOME", "HOME"}) ::unsetenv(name);
        for (const auto& [k, v] : saved) ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(DefaultLogDir, FollowsAppdataThenTheUserDataFolderAndNeverTheCurrentFolder) {
    ::setenv("APPDATA", "/srv/appdata", 1);
    EXPECT_EQ(default_log_dir(), fs::path("/srv/appdata/ossilan/logs"));
    ::setenv("APPDATA", "", 1);
    ::setenv("XDG_DATA_HOME", "/srv/xdg", 1);
    EXPECT_EQ(default_log_dir(), fs::path("/srv/xdg/ossilan/logs"));
    ::unsetenv("APPDATA");
    ::setenv("XDG_DATA_HOME", "relative/xdg", 1);  // not absolute: ignored
    ::setenv("HOME", "/home/someone", 1);
    // With HOME alone, the folder lies under HOME's `.local/share`.
    EXPECT_EQ(default_log_dir(), fs::path("/home/someone/.local/share/ossilan/logs"));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // With none of the three set, the result must still be absolute, never a path relative to the
    // current folder.
    EXPECT_TRUE(default_log_dir().is_absolute());
}

// Without a data folder the log goes to a folder of the user's own in the
// temporary folder; one that is not theirs alone is not used.
enum class Planted { Nothing, PrivateFolder, LinkToPrivateFolder, ForeignFolder, OpenFolder, File };

// One fallback case: what sits where the private folder should be, and whether it must be used.
struct FallbackCase {
    const char* name;
    Planted planted;
    bool used;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class LogDirFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(LogDirFallback, IsAPrivateFolderOrNothing) {
    const auto& c = GetParam();
    TempDir tmp;
    // Used as the expected owner and in the folder name `ossilan-<uid>`.
    const std::uint32_t me = ::getuid();
    std::uint32_t owner = me;
    const auto own = tmp.path() / ("ossilan-" + std::to_string(me));
    // A private folder used only as a link target; it must stay empty, which proves nothing was
    // written through a link.
    const auto elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
    switch (c.planted) {
    case Planted::Nothing: break;
    case Planted::PrivateFolder:
        fs::create_directory(own);
        fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
        break;
    case Planted::LinkToPrivateFolder: fs::create_symlink(elsewhere, own); break;
    case Planted::ForeignFolder:
        fs::create_directory(own);
        fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
        // Root can give it away; anyone else asks for another owner.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
        } else {
            owner = me + 1;
        }
        break;
    case Planted::OpenFolder:
        fs::create_directory(own);
        fs::permissions(own, fs::perms::all, fs::perm_options::replace);
        break;
    case Planted::File: write_file(own, "x"); break;
    }
    // No APPDATA and no data folder, so only the temporary-folder fallback can apply; `owner` is
    // the user the folder must belong to.
    const auto dir = detail::log_dir_for({}, std::nullopt, tmp.path(), owner);
    auto sink = detail::LogSink::open(dir, 100, 3);
    if (c.used) {
        EXPECT_EQ(dir, own / "logs");
        ASSERT_TRUE(sink) << sink.error().text;
        EXPECT_TRUE(fs::exists(own / "logs" / "llama-server.log"));
        // The folder in use is left readable, writable and searchable by its owner only.
        EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
    } else {
        // When the fallback is refused the result is empty, and opening a sink on it fails rather
        // than writing to the current folder.
        EXPECT_TRUE(dir.empty()) << dir;
        EXPECT_FALSE(sink);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogDirFallback,
    ::testing::Values(FallbackCase{"made_when_missing", Planted::Nothing, true},
                      FallbackCase{"own_private_folder", Planted::PrivateFolder, true},
                      FallbackCase{"link_to_a_private_folder", Planted::LinkToPrivateFolder, false},
                      FallbackCase{"folder_of_another_user", Planted::ForeignFolder, false},
                      FallbackCase{"folder_open_to_others", Planted::OpenFolder, false},
                      FallbackCase{"file_in_its_place", Planted::File, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With APPDATA or a data folder given, the temporary folder is neither checked nor created.
TEST(LogDirFor, AppdataAndTheDataFolderComeFirstAndTouchNothingInTheTemporaryFolder) {
    TempDir tmp;
    // APPDATA wins even when a data folder is also given.
    EXPECT_EQ(detail::log_dir_for("/srv/appdata", fs::path("/srv/data"), tmp.path(), 1000),
              fs::path("/srv/appdata/ossilan/logs"));
    EXPECT_EQ(detail::log_dir_for({}, fs::path("/srv/data"), tmp.path(), 1000),
              fs::path("/srv/data/ossilan/logs"));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace ossilan::engine
