// The engine check against engine folders made for each case.
#include <gtest/gtest.h>

#include "setup/engine_files.h"
#include "setup_support.h"

namespace ossilan::desktop {
namespace {

using namespace test;

// Each test gets its own engine folder; the report callback appends every progress record in the
// order it arrives, so tests can compare the whole sequence.
class EngineFiles : public ::testing::Test {
protected:
    EngineFolder folder;
    std::vector<ComponentProgress> records;
    ComponentReport report = [this](const ComponentProgress& p) { records.push_back(p); };

    // Runs the check on the fixture folder's executable, engine folder and manifest, reporting
    // into records.
    Result<std::vector<std::string>, ErrorName> verify() {
        return verify_components_with_progress(folder.executable(), folder.engine(), folder.manifest(), report);
    }
    // Keeps only the file field of each record, in arrival order, so cases can compare just the
    // names reported before a failure.
    std::vector<std::string> reported() const {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.file);
        return out;
    }
};

// The manifest lists the files out of order, but the check returns and reports them in byte order:
// "libllama.so" sorts before "llama-server" because 'i' < 'l' at the second byte. Done counts 1,
// 2, 3 against a total of 3.
TEST_F(EngineFiles, ThreeMembersReportOneTwoThreeInNameOrder) {
    auto server = folder.add("llama-server", "server");
    auto lib = folder.add("libllama.so", "lib");
    auto zed = folder.add("zz.bin", "zz");
    folder.write_manifest({{"zz.bin", zed}, {"llama-server", server}, {"libllama.so", lib}});
    auto names = verify();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"libllama.so", "llama-server", "zz.bin"}));
    EXPECT_EQ(records, (std::vector<ComponentProgress>{
                           {"libllama.so", 1, 3}, {"llama-server", 2, 3}, {"zz.bin", 3, 3}}));
    // The JSON keys come out in the order file, done, total.
    EXPECT_EQ(progress_json(records[0]).dump(), R"({"file":"libllama.so","done":1,"total":3})");
    // The twin without progress gives the same names.
    EXPECT_EQ(verify_components(folder.executable(), folder.engine(), folder.manifest()).value(), *names);
}

// Every case must fail with Runtime. Its reported list shows how far the check got: an empty list
// means the file was refused before any file was hashed, and {"llama-server"} means the failure
// came at m.bin, which sorts after it.
TEST_F(EngineFiles, ManifestRulesRefused) {
    struct Case {
        std::string name;
        std::function<void(EngineFolder&)> setup;
        std::vector<std::string> reported;  // before the failure
    };
    // Adds both files as a side effect and returns their names with correct digests, so a case can
    // write a valid manifest and then spoil one part.
    auto two = [](EngineFolder& f) {
        return std::vector<std::pair<std::string, std::string>>{
            {"llama-server", f.add("llama-server", "server")}, {"m.bin", f.add("m.bin", "m")}};
    };
    const Case cases[] = {
        {"only the executable listed, its digest right",
         [](EngineFolder& f) { f.write_manifest({{"llama-server", f.add("llama-server", "server")}}); }, {}},
        {"two correct files without the executable",
         [](EngineFolder& f) {
             // The executable exists on disk but is left out of the manifest.
             f.add("llama-server", "server");
             f.write_manifest({{"a.bin", f.add("a.bin", "a")}, {"b.bin", f.add("b.bin", "b")}});
         }, {}},
        {"upper-case digest",
         [](EngineFolder& f) {
             auto d = f.add("m.bin", "m");
             // An upper-cased copy of a correct digest is refused, even though the bytes on disk
             // match.
             for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             f.write_manifest({{"llama-server", f.add("llama-server", "server")}, {"m.bin", d}});
         }, {"llama-server"}},
        {"a changed file",
         [&](EngineFolder& f) {
             f.write_manifest(two(f));
             // The manifest keeps the digest of "m" while the file now holds "M".
             f.add("m.bin", "M");
         }, {"llama-server"}},
        {"a listed file missing",
         [&](EngineFolder& f) {
             f.write_manifest(two(f));
             // The file is removed after its digest was written to the manifest.
             fs::remove(f.engine() / "m.bin");
         }, {"llama-server"}},
        {"text after the closing brace",
         [&](EngineFolder& f) { f.write_manifest(two(f), "\n{}"); }, {}},
        {"a second object after it",
         [&](EngineFolder& f) { f.write_manifest(two(f), "x"); }, {}},
        {"a value that is not a string",
         [&](EngineFolder& f) {
             f.add("llama-server", "server");
             // The second value is a JSON number, so the whole manifest is refused before anything
             // is hashed.
             f.write_manifest(R"({"llama-server": ")" + digest_of("server") + R"(", "m.bin": 5})");
         }, {}},
        {"not an object",
         [&](EngineFolder& f) {
             f.add("llama-server", "server");
             f.write_manifest(R"(["llama-server", "m.bin"])");
         }, {}},
        {"not JSON",
         [&](EngineFolder& f) {
             f.add("llama-server", "server");
             f.write_manifest("llama-server");
         }, {}},
        {"no manifest", [](EngineFolder& f) { f.add("llama-server", "server"); }, {}},
        {"a manifest that is a folder",
         [](EngineFolder& f) {
             f.add("llama-server", "server");
             // A folder at the manifest path cannot be read as a manifest.
             fs::create_directory(f.manifest());
         }, {}},
    };
    // Each case uses a fresh folder. Records are cleared because the fixture callback keeps
    // appending into the same vector.
    for (const auto& c : cases) {
        EngineFolder f;
        c.setup(f);
        records.clear();
        auto r = verify_components_with_progress(f.executable(), f.engine(), f.manifest(), report);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), ErrorName::Runtime) << c.name;
        EXPECT_EQ(reported(), c.reported) << c.name;
    }
}

// Each bad name sorts between "a.bin" and "llama-server". It holds a separator, a backslash, a
// space or non-ASCII bytes. So "a.bin" is reported and the check stops at the bad name.
TEST_F(EngineFiles, BadNameStopsWhereItsTurnComes) {
    // Names in byte order: "a.bin" < the bad name < "llama-server" < "z.bin".
    for (std::string bad : {"b/x", "b\\x", "b x", "b\xc3\xa9"}) {
        EngineFolder f;
        // The file b/x really exists and matches its digest, so the refusal can only come from the
        // name itself.
        fs::create_directories(f.engine() / "b");
        f.add("b/x", "inner");
        f.write_manifest({{"a.bin", f.add("a.bin", "a")},
                          {bad, digest_of("inner")},
                          {"llama-server", f.add("llama-server", "server")},
                          {"z.bin", f.add("z.bin", "z")}});
        records.clear();
        auto r = verify_components_with_progress(f.executable(), f.engine(), f.manifest(), report);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(reported(), std::vector<std::string>{"a.bin"}) << bad;
    }
}

TEST_F(EngineFiles, NamesOfFoldersCannotBeHashed) {
    // None of these names is hashed, and no progress record is sent for any of them.
    for (std::string name : {"", ".", ".."}) {
        EngineFolder f;
        f.write_manifest({{name, digest_of("")}, {"llama-server", f.add("llama-server", "server")}});
        records.clear();
        auto r = verify_components_with_progress(f.executable(), f.engine(), f.manifest(), report);
        ASSERT_FALSE(r) << '"' << name << '"';
        EXPECT_TRUE(records.empty()) << name;
    }
}

// Spaces, tabs, CR and LF before and after the object are allowed.
TEST_F(EngineFiles, WhiteSpaceAroundTheObjectIsAccepted) {
    auto server = folder.add("llama-server", "server");
    auto lib = folder.add("lib.so", "lib");
    folder.write_manifest(" \n\t{\"llama-server\": \"" + server + "\", \"lib.so\": \"" + lib + "\"} \r\n\t ");
    EXPECT_TRUE(verify());
}

// A repeated key counts once and keeps its last value, so the total is 2. If the stale digest
// comes last, the check fails.
TEST_F(EngineFiles, NameGivenTwiceCountsOnceWithItsLastValue) {
    auto server = folder.add("llama-server", "server");
    auto lib = folder.add("lib.so", "lib");
    folder.write_manifest({{"lib.so", digest_of("old")}, {"llama-server", server}, {"lib.so", lib}});
    auto names = verify();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"lib.so", "llama-server"}));
    EXPECT_EQ(records.back().total, 2u);

    folder.write_manifest({{"lib.so", lib}, {"llama-server", server}, {"lib.so", digest_of("old")}});
    EXPECT_FALSE(verify());
}

// The manifest entry "llama-server" carries the digest of real-server, and the check passes only
// because the given executable path is hashed.
TEST_F(EngineFiles, TheExecutableIsHashedAtItsOwnPath) {
    // The member named like the executable is checked against the path given,
    // not a file of that name in the engine folder.
    auto real = folder.add("real-server", "the server");
    folder.add("llama-server", "another file");
    folder.write_manifest({{"llama-server", real}, {"x.so", folder.add("x.so", "x")}});
    EXPECT_TRUE(verify_components(folder.engine() / "real-server", folder.engine(), folder.manifest()));
}

// engine_path fails with no program path, with a bare name that has no folder, or when the
// executable is absent. Once the file exists, it returns folder.executable().
TEST_F(EngineFiles, EnginePathFollowsTheProgramFolder) {
    EXPECT_FALSE(engine_path(std::nullopt));
    EXPECT_FALSE(engine_path(fs::path("ossilan")));  // no folder
    EXPECT_FALSE(engine_path(folder.program()));    // no executable yet
    folder.add("llama-server", "server");
    EXPECT_EQ(engine_path(folder.program()), folder.executable());

    // A link is followed to its target; a folder in its place is not a file.
    EngineFolder linked;
    // The target is placed in the first folder. The path returned is the link's own path, not its
    // target.
    folder.add("target", "server");
    fs::create_symlink(folder.engine() / "target", linked.executable());
    EXPECT_EQ(engine_path(linked.program()), linked.executable());
    EngineFolder dangling;
    fs::create_symlink(dangling.engine() / "nowhere", dangling.executable());
    // A link whose target does not exist is refused.
    EXPECT_FALSE(engine_path(dangling.program()));
    EngineFolder folder_in_place;
    fs::create_directory(folder_in_place.executable());
    // A folder at the executable's path is refused.
    EXPECT_FALSE(engine_path(folder_in_place.program()));
}

// The manifest names llama-server but no such file is added, so the executable is missing.
TEST_F(EngineFiles, MissingExecutableFailsBeforeTheManifestIsRead) {
    // The manifest would report "a.bin" first if it were read.
    folder.write_manifest({{"a.bin", folder.add("a.bin", "a")}, {"llama-server", digest_of("server")}});
    RecordingLink* link = nullptr;
    auto shared = std::make_shared<RecordingLink>();
    link = shared.get();
    // The page is id 1 on the recording link and the channel is 7. The link keeps the texts sent
    // per channel.
    webapp::Channel channel(webapp::PageRef{shared, 1}, 7);
    auto r = check_engine_with_progress(folder.program(), channel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorName::Runtime);
    // Nothing is sent, so the check stops before reading the manifest.
    EXPECT_TRUE(link->texts(7).empty());
    // The versions without progress fail on the same missing executable.
    EXPECT_FALSE(locate_engine(folder.program()));
    EXPECT_FALSE(check_engine(folder.program()));
}

// Each file is sent as one JSON text on channel 3, in name order, with the same fields as
// progress_json.
TEST_F(EngineFiles, CheckWithProgressSendsOneRecordPerFile) {
    auto server = folder.add("llama-server", "server");
    folder.write_manifest({{"llama-server", server}, {"a.so", folder.add("a.so", "a")}});
    auto link = std::make_shared<RecordingLink>();
    webapp::Channel channel(webapp::PageRef{link, 1}, 3);
    auto r = check_engine_with_progress(folder.program(), channel);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->executable, folder.executable());
    EXPECT_EQ(r->components, (std::vector<std::string>{"a.so", "llama-server"}));
    EXPECT_EQ(link->texts(3), (std::vector<std::string>{R"({"file":"a.so","done":1,"total":2})",
                                                        R"({"file":"llama-server","done":2,"total":2})"}));
    EXPECT_EQ(locate_engine(folder.program()), folder.executable());
    // check_engine without progress gives the same component list.
    EXPECT_EQ(check_engine(folder.program()).value().components, r->components);

    // A page that is gone does not stop the check.
    link->gone = true;
    EXPECT_TRUE(check_engine_with_progress(folder.program(), channel));
}

// running_program gives the absolute path of the test binary itself, named setup_tests.
TEST(RunningProgram, IsThisTestsExecutable) {
    auto program = running_program();
    ASSERT_TRUE(program);
    EXPECT_TRUE(program->is_absolute());
    EXPECT_EQ(program->filename(), "setup_tests");
}

}  // namespace
}  // namespace ossilan::desktop
