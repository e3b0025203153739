// The models folder, the request of a row, the model file check with its
// rejected file, and the download lock.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "setup/download_lock.h"
#include "setup/engine_files.h"
#include "setup/models.h"
#include "setup_support.h"
#include "wiring.h"

namespace ossilan::desktop {
namespace {

using namespace test;

TEST(ModelsFolder, UnderTheApplicationDataFolder) {
    EXPECT_EQ(models_dir_in("/home/u/.local/share/app.ossilan.desktop").value(),
              fs::path("/home/u/.local/share/app.ossilan.desktop/models"));
    for (const char* unresolved : {"", "relative/app.ossilan.desktop"}) {
        auto r = models_dir_in(unresolved);
        ASSERT_FALSE(r) << unresolved;
        EXPECT_EQ(r.error(), ErrorName::Storage);
    }
}

TEST(ModelsFolder, FromTheApplicationHandle) {
    TempDir data;
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    webapp::StateRegistry states;
    webapp::ApplicationConfig config;
    config.identifier = "app.ossilan.desktop";
    webapp::AppHandle app(states, config);
    auto dir = models_dir(app);
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, data.path() / "app.ossilan.desktop" / "models");
    EXPECT_FALSE(fs::exists(*dir));  // nothing is created
}

TEST(ModelsFolder, RequestOfEachRow) {
    const fs::path dir = "/data/models";
    auto compact = model_request(CATALOG[0], dir).value();
    EXPECT_EQ(compact.destination(), dir / "LFM2.5-1.2B-Instruct-Uncensored-Q4_K_M.gguf");
    EXPECT_EQ(compact.url(), CATALOG[0].url);
    EXPECT_EQ(fetch::to_hex(compact.sha256()), CATALOG[0].sha256);
    EXPECT_EQ(compact.bytes(), CATALOG[0].bytes);
    EXPECT_EQ(model_request(CATALOG[1], dir).value().destination(), dir / "LFM2.5-2.6B-Uncensored-Q4_K_M.gguf");
    EXPECT_EQ(rejected_path(compact.destination()),
              dir / "LFM2.5-1.2B-Instruct-Uncensored-Q4_K_M.gguf.rejected");
    EXPECT_EQ(model_file_name("no-slash"), "no-slash");
}

class VerifyModel : public ::testing::Test {
protected:
    TempDir dir{"ossilan-models"};
    const std::string content = model_bytes(100'000);
    CatalogModel row{"t", "T", "https://huggingface.co/o/r/resolve/abc/model-Q4.gguf", digest_of(content),
                     content.size(), 1};
    fs::path file = dir / "model-Q4.gguf";
    fs::path rejected = dir / "model-Q4.gguf.rejected";
};

TEST_F(VerifyModel, MatchingFileGivesItsPath) {
    write_file(file, content);
    EXPECT_EQ(verify_model(row, dir.path()).value(), file);
    EXPECT_EQ(read_file(file), content);
}

TEST_F(VerifyModel, ChangedByteIsRejectedReplacingAnOlderRejectedFile) {
    std::string changed = content;
    changed[5000] ^= 1;
    write_file(file, changed);
    write_file(rejected, "older rejected file");
    auto r = verify_model(row, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorName::Fingerprint);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(rejected), changed);
}

TEST_F(VerifyModel, NoFileOrAFolderIsMissingAndNothingRenamed) {
    auto r = verify_model(row, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorName::Missing);
    EXPECT_FALSE(fs::exists(rejected));

    fs::create_directory(file);
    r = verify_model(row, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorName::Missing);
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_FALSE(fs::exists(rejected));
}

TEST_F(VerifyModel, RefusedRenameIsStorageAndTheFileKeepsItsName) {
    write_file(file, content + "x");
    // A folder with something in it cannot be replaced by a file.
    fs::create_directories(rejected / "inside");
    auto r = verify_model(row, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorName::Storage);
    EXPECT_EQ(read_file(file), content + "x");
}

TEST_F(VerifyModel, PartialFilesAreNotTouched) {
    write_file(dir / "model-Q4.gguf.part", "part");
    write_file(dir / "model-Q4.gguf.part.meta", "meta");
    write_file(file, "wrong");
    EXPECT_EQ(verify_model(row, dir.path()).error(), ErrorName::Fingerprint);
    EXPECT_EQ(read_file(dir / "model-Q4.gguf.part"), "part");
    EXPECT_EQ(read_file(dir / "model-Q4.gguf.part.meta"), "meta");
}

// Why the lock could not be taken; nothing when it was (and is let go again).
std::optional<ErrorName> refusal(const fs::path& models_folder) {
    auto lock = DownloadLock::try_take(models_folder);
    if (lock) return std::nullopt;
    return lock.error();
}

// Two holders are two opens of the lock file, as in two processes: flock
// locks belong to the open, so one process can stand for both.
TEST(DownloadLock, OneHolderAtATime) {
    TempDir dir;
    std::optional<Result<DownloadLock, ErrorName>> first = DownloadLock::try_take(dir.path());
    ASSERT_TRUE(*first);
    EXPECT_EQ(refusal(dir.path()), ErrorName::Busy);
    EXPECT_EQ(refusal(dir.path()), ErrorName::Busy);  // still, and at once
    first.reset();
    EXPECT_EQ(refusal(dir.path()), std::nullopt);  // let go with its holder
    EXPECT_TRUE(fs::is_regular_file(dir / download_lock_name));
}

TEST(DownloadLock, AChildStartedMeanwhileDoesNotKeepIt) {
    TempDir dir;
    std::optional<Result<DownloadLock, ErrorName>> held = DownloadLock::try_take(dir.path());
    ASSERT_TRUE(*held);
    pid_t child = 0;
    char sleep_name[] = "sleep", seconds[] = "60";
    char* argv[] = {sleep_name, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    held.reset();
    EXPECT_EQ(refusal(dir.path()), std::nullopt);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(DownloadLock, RefusedWhereItCannotBeTaken) {
    TempDir dir;
    // A link planted as the lock file: not followed, nothing made outside.
    TempDir outside;
    fs::create_symlink(outside / "planted", dir / download_lock_name);
    EXPECT_EQ(refusal(dir.path()), ErrorName::Storage);
    EXPECT_FALSE(fs::exists(outside / "planted"));
    // A models folder that does not exist.
    EXPECT_EQ(refusal(dir / "absent"), ErrorName::Storage);
}

}  // namespace
}  // namespace ossilan::desktop

namespace ossilan::desktop {
namespace {

TEST(ProductDeps, TheFixedValues) {
    CommandDeps deps = product_deps();
    EXPECT_EQ(deps.catalog, std::vector<CatalogModel>(CATALOG.begin(), CATALOG.end()));
    EXPECT_EQ(deps.program, running_program());
    EXPECT_TRUE(deps.routing.connect_to.empty());
    EXPECT_TRUE(deps.routing.ca_file.empty());
    ASSERT_TRUE(deps.probe_hardware);
    // Free space of a models folder that does not exist yet: its nearest
    // existing ancestor is measured.
    TempDir dir;
    EXPECT_TRUE(deps.available_space(dir / "app.ossilan.desktop" / "models"));
}

}  // namespace
}  // namespace ossilan::desktop
