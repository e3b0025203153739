/*
 * Tests the bookkeeping for resumable downloads. partial_paths names a .part file and a .part.meta
 * sidecar beside the destination. write_sidecar and read_sidecar round-trip a four-line text
 * sidecar; writes go through a ".tmp" file. resume_offset compares the request with the sidecar
 * and the partial file's length to choose where a download restarts, and remove_partials clears
 * all three files. exits_cleanly runs checks that might block or allocate without end in a forked
 * child, under an alarm and a memory cap.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <new>

#include "ossilan/fetch/download.h"
#include "support.h"

namespace ossilan::fetch::test {
namespace {

// Hex SHA-256 of "model", shared as the digest by every test; only agreement between sidecar and
// request matters, not its value.
const std::string sha_text = to_hex(sha256_bytes("model"));

TEST(PartialPaths, NamesTheFilesBesideTheDestination) {
    // Both names are the full destination path with a suffix appended, so the files sit in the
    // destination's own folder.
    auto p = partial_paths("/models/m.gguf");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->part, fs::path("/models/m.gguf.part"));
    EXPECT_EQ(p->meta, fs::path("/models/m.gguf.part.meta"));
    auto rel = partial_paths("m.gguf");
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->part, fs::path("m.gguf.part"));

    // None of these has a final file-name component to add a suffix to, so each is rejected as
    // InvalidInput rather than treated as a folder.
    for (const char* bad : {"", "/", "..", "models/..", "."}) {
        auto r = partial_paths(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
        EXPECT_EQ(r.error().text(), "destination has no file name");
    }
}

TEST(Sidecar, WrittenBytesAndReadBack) {
    TempDir dir;
    fs::path meta = dir / "m.gguf.part.meta";
    Sidecar s{"https://huggingface.co/a/m.gguf", sha_text, 0};
    ASSERT_TRUE(write_sidecar(meta, s));
    // The exact on-disk form: a version line, then url, sha256 and bytes, each ending in a
    // newline, with nothing else.
    EXPECT_EQ(read_file(meta), "ossilan-part-1\nurl=https://huggingface.co/a/m.gguf\nsha256=" + sha_text + "\nbytes=0\n");
    // A successful write leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(dir / "m.gguf.part.meta.tmp"));
    auto back = read_sidecar(meta);
    ASSERT_TRUE(back);
    // The result is an expected of optional: the first check means no error, the second means a
    // sidecar was present.
    ASSERT_TRUE(*back);
    EXPECT_EQ(**back, s);

    // The largest 64-bit value must survive the decimal round trip unchanged.
    s.bytes = 18'446'744'073'709'551'615u;
    ASSERT_TRUE(write_sidecar(meta, s));
    EXPECT_EQ(read_sidecar(meta).value(), s);

    // dir/".." has no file name, so no temporary sibling can be named and the write is refused
    // before touching disk.
    auto no_name = write_sidecar(dir.path() / "..", s);
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().text(), "sidecar path has no file name");
}

TEST(Sidecar, FailedWriteLeavesThePreviousOne) {
    TempDir dir;
    fs::path meta = dir / "m.part.meta";
    Sidecar old{"https://a/old", sha_text, 5};
    ASSERT_TRUE(write_sidecar(meta, old));
    // The temporary file's place is taken by a folder: the create fails.
    fs::create_directory(dir / "m.part.meta.tmp");
    auto r = write_sidecar(meta, Sidecar{"https://a/new", sha_text, 6});
    ASSERT_FALSE(r);
    // The failed create happens before the old sidecar is touched, so a reader still sees the
    // complete previous contents.
    EXPECT_EQ(read_sidecar(meta).value(), old);
}

// A temporary sidecar name taken by a link, to a file or to nowhere: the
// write fails and nothing is written through the link.
TEST(Sidecar, APlantedTemporaryLinkIsNotFollowed) {
    TempDir dir, outside;
    fs::path meta = dir / "m.part.meta";
    fs::path tmp = dir / "m.part.meta.tmp";
    Sidecar old{"https://a/old", sha_text, 5};
    ASSERT_TRUE(write_sidecar(meta, old));
    write_file(outside / "kept", "not a sidecar");
    for (fs::path target : {outside / "kept", outside / "absent"}) {
        SCOPED_TRACE(target);
        fs::remove(tmp);
        // Each pass replaces the temporary name with a fresh link, first to an existing file and
        // then to a missing one.
        fs::create_symlink(target, tmp);
        auto r = write_sidecar(meta, Sidecar{"https://a/new", sha_text, 6});
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().os);
        // The write must fail with an OS error of ELOOP, the errno for a refused final symlink,
        // not with some other error about the target.
        EXPECT_EQ(r.error().os->code, ELOOP);
        EXPECT_EQ(read_file(outside / "kept"), "not a sidecar");
        EXPECT_FALSE(fs::exists(outside / "absent"));
        // The planted link is neither removed nor replaced by the failed write.
        EXPECT_TRUE(fs::is_symlink(tmp));
        EXPECT_EQ(read_sidecar(meta).value(), old);
    }
}

// A missing sidecar is a successful read holding an empty optional, not an error.
TEST(ReadSidecar, AbsentFileIsNoSidecar) {
    TempDir dir;
    auto r = read_sidecar(dir / "none.part.meta");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

// Accepted: a leading '+', leading zeros, a missing final newline, extra lines after bytes, and
// CRLF endings. Rejected: a CR with no LF after it, empty or spaced values, "-0", a bare sign, one
// past the 64-bit maximum, and invalid UTF-8. Quoted lines in errors escape quotes, backslashes
// and control characters.
TEST(ReadSidecar, Table) {
    const std::string head = "ossilan-part-1\nurl=https://a/m\nsha256=" + sha_text + "\n";
    struct Case {
        std::string content;
        std::optional<std::uint64_t> bytes;  // set: reads with this size
        std::string error;                   // otherwise: the failure text
    };
    const std::vector<Case> cases = {
        {head + "bytes=42\n", 42, ""},
        {head + "bytes=42", 42, ""},
        {head + "bytes=+42\n", 42, ""},
        {head + "bytes=042\n", 42, ""},
        {head + "bytes=42\nextra line\n", 42, ""},
        {"ossilan-part-1\r\nurl=https://a/m\r\nsha256=" + sha_text + "\r\nbytes=42\r\n", 42, ""},
        {"", std::nullopt, "unknown sidecar version: "},
        {"ossilan-part-2\n", std::nullopt, "unknown sidecar version: ossilan-part-2"},
        {"ossilan-part-1\n", std::nullopt, "sidecar is missing url"},
        {"ossilan-part-1\nurl=x\n", std::nullopt, "sidecar is missing sha256"},
        {head, std::nullopt, "sidecar is missing bytes"},
        {"ossilan-part-1\nuri=x\tz\"\n", std::nullopt, "sidecar line \"uri=x\\tz\\\"\" is not url"},
        {"ossilan-part-1\nurl=a\nsha=\\\x1b\xC2\x9F\xC3\xA9\n", std::nullopt,
         "sidecar line \"sha=\\\\\\u{1b}\\u{9f}\xC3\xA9\" is not sha256"},
        {head + "bytes=42\r", std::nullopt, "sidecar byte count is not an integer: 42\r"},
        {head + "bytes=\n", std::nullopt, "sidecar byte count is not an integer: "},
        {head + "bytes= 42\n", std::nullopt, "sidecar byte count is not an integer:  42"},
        {head + "bytes=-0\n", std::nullopt, "sidecar byte count is not an integer: -0"},
        {head + "bytes=+\n", std::nullopt, "sidecar byte count is not an integer: +"},
        {head + "bytes=18446744073709551616\n", std::nullopt,
         "sidecar byte count is not an integer: 18446744073709551616"},
        {head + "bytes=\xFF\n", std::nullopt, "stream did not contain valid UTF-8"},
    };
    // One file is rewritten for every case, and each failure must be InvalidData with exactly the
    // listed text.
    TempDir dir;
    fs::path meta = dir / "m.part.meta";
    for (const auto& c : cases) {
        write_file(meta, c.content);
        auto r = read_sidecar(meta);
        if (c.bytes) {
            ASSERT_TRUE(r) << c.content << " -> " << r.error().text();
            ASSERT_TRUE(*r);
            EXPECT_EQ((*r)->bytes, *c.bytes);
            EXPECT_EQ((*r)->url, "https://a/m");
            EXPECT_EQ((*r)->sha256, sha_text);
        } else {
            ASSERT_FALSE(r) << c.content;
            EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << c.content;
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(ReadSidecar, FolderIsAnError) {
    TempDir dir;
    // A folder at the sidecar path is an OS error (EISDIR), unlike absence, which reads as no
    // sidecar.
    fs::create_directory(dir / "m.part.meta");
    auto r = read_sidecar(dir / "m.part.meta");
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().os);
    EXPECT_EQ(r.error().os->code, EISDIR);
}

TEST(SidecarField, ValueIsTheWholeRest) {
    // Only the first "key=" is stripped, so later '=' signs stay in the value, and an empty value
    // is allowed.
    EXPECT_EQ(sidecar_field("url=a=b", "url").value(), "a=b");
    EXPECT_EQ(sidecar_field("url=", "url").value(), "");
    // A missing line and a line without "key=" give different messages; both errors are plain
    // strings.
    EXPECT_EQ(sidecar_field(std::nullopt, "url").error(), "sidecar is missing url");
    EXPECT_EQ(sidecar_field("url", "url").error(), "sidecar line \"url\" is not url");
}

// Shared setup: a request for a 100-byte model and a sidecar that agrees with it on url, digest
// and byte count.
class ResumeOffset : public ::testing::Test {
protected:
    TempDir dir;
    fs::path dest = dir / "m.gguf";
    std::string url = "https://huggingface.co/org/repo/resolve/abc/m.gguf";
    DownloadRequest request = DownloadRequest::make(url, dest, sha_text, 100).value();
    PartialPaths paths = partial_paths(dest).value();
    Sidecar matching{url, sha_text, 100};
};

TEST_F(ResumeOffset, MatchingSidecarResumesThePartialLength) {
    ASSERT_TRUE(write_sidecar(paths.meta, matching));
    // With a matching sidecar the offset is the .part length, for any length from 0 up to the
    // model size of 100.
    for (std::size_t len : {0, 40, 100}) {
        write_file(paths.part, std::string(len, 'x'));
        EXPECT_EQ(resume_offset(request).value(), len);
    }
    write_file(paths.part, std::string(101, 'x'));  // longer than the model
    // A 101-byte partial is longer than the 100-byte model, so nothing is resumed.
    EXPECT_EQ(resume_offset(request).value(), 0u);
}

TEST_F(ResumeOffset, AnythingElseResumesNothing) {
    std::string upper = sha_text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each differs in one way: no sidecar, a query added to the url, upper-case hex (the digest
    // must match exactly), another digest, or 99 bytes instead of 100.
    const std::vector<std::optional<Sidecar>> sidecars = {
        std::nullopt,
        Sidecar{url + "?x", sha_text, 100},
        Sidecar{url, upper, 100},
        Sidecar{url, to_hex(sha256_bytes("other")), 100},
        Sidecar{url, sha_text, 99},
    };
    for (const auto& s : sidecars) {
        // Reset so that each case starts from only a 40-byte partial and its own sidecar.
        remove_partials(paths);
        write_file(paths.part, std::string(40, 'x'));
        if (s) {
            ASSERT_TRUE(write_sidecar(paths.meta, *s));
        }
        EXPECT_EQ(resume_offset(request).value(), 0u);
    }
    // A broken sidecar is not an error here.
    write_file(paths.meta, "garbage");
    EXPECT_EQ(resume_offset(request).value(), 0u);
    // A sidecar without its partial file, or with a folder in its place.
    remove_partials(paths);
    ASSERT_TRUE(write_sidecar(paths.meta, matching));
    EXPECT_EQ(resume_offset(request).value(), 0u);
    fs::create_directory(paths.part);
    EXPECT_EQ(resume_offset(request).value(), 0u);
}

// A real sidecar is a few hundred bytes; one of 64 KiB is still read (lines
// after the fourth are ignored), a byte more and it is not.
TEST_F(ResumeOffset, ASidecarIsReadUpTo64KiB) {
    write_file(paths.part, std::string(40, 'x'));
    ASSERT_TRUE(write_sidecar(paths.meta, matching));
    const std::string text = read_file(paths.meta);
    for (std::size_t size : {65'536u, 65'537u}) {
        SCOPED_TRACE(size);
        // Pads with one line of '#' so the file is exactly `size` bytes; for example 65,536 minus
        // the text length minus 1 hashes, plus the newline.
        write_file(paths.meta, text + std::string(size - text.size() - 1, '#') + "\n");
        ASSERT_EQ(fs::file_size(paths.meta), size);
        auto read = read_sidecar(paths.meta);
        if (size == 65'536u) {
            EXPECT_EQ(read.value(), matching);
            EXPECT_EQ(resume_offset(request).value(), 40u);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, IoErrorKind::InvalidData);
            EXPECT_EQ(resume_offset(request).value(), 0u);
        }
    }
}

// Runs `check` in a child process that must exit with 0. A minute's alarm
// ends a child that blocks, and its memory is capped so that one that reads
// without end fails (exit code 124) instead of filling the machine.
::testing::AssertionResult exits_cleanly(const std::function<int()>& check) {
    // The first statm field is the process's current size in pages; the cap is that size in bytes
    // plus 256 MiB, so the child gets about 256 MiB of headroom.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256u << 20);
    const pid_t pid = ::fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0) {
        ::alarm(60);
        const rlimit limit{cap, cap};
        ::setrlimit(RLIMIT_AS, &limit);
        // Nothing may leave the child, which would go on running the tests.
        int code = 125;
        try {
            code = check();
        } catch (const std::bad_alloc&) {
            code = 124;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    // Retry when a signal interrupts the wait, so the status read is the child's real end.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return ::testing::AssertionFailure() << "ended by " << ::strsignal(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "exit code " << WEXITSTATUS(status);
    return ::testing::AssertionSuccess();
}

// A sidecar that is a named pipe, a link to an endless device or a huge sparse
// file is never read: the answer is 0 at once, with no wait and no growth.
TEST_F(ResumeOffset, ASidecarThatIsNotASmallRegularFileResumesNothing) {
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    // A pipe with no writer can block an open, /dev/zero never ends, and the sparse file is far
    // above the 64 KiB limit; each case needs a guarded read.
    const std::vector<Case> cases = {
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(paths.meta.c_str(), 0600), 0); }},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", paths.meta); }},
        {"matching sidecar made a sparse file of 1 GiB",
         [&] {
             ASSERT_TRUE(write_sidecar(paths.meta, matching));
             fs::resize_file(paths.meta, std::uintmax_t{1} << 30);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_partials(paths);
        write_file(paths.part, std::string(40, 'x'));
        c.plant();
        // Run in a child so that a block is ended by the alarm and an endless read by the memory
        // cap, instead of stopping the test run.
        EXPECT_TRUE(exits_cleanly([&] {
            if (read_sidecar(paths.meta)) return 1;  // must fail, neither absent nor read
            auto offset = resume_offset(request);
            if (!offset) return 2;
            // Exit codes 1, 2 and 3 tell which of the three checks failed.
            return *offset == 0 ? 0 : 3;
        }));
    }
}

TEST_F(ResumeOffset, DestinationWithoutFileNameIsAnError) {
    // Making the request accepts a destination with no file name; the error appears only when
    // resume_offset derives the partial paths.
    auto req = DownloadRequest::make(url, dir.path() / "..", sha_text, 100).value();
    auto r = resume_offset(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "destination has no file name");
}

TEST_F(ResumeOffset, RemovePartialsTakesAllThreeAndIgnoresAbsence) {
    // Removing files that do not exist is not an error.
    remove_partials(paths);  // nothing there: nothing happens
    write_file(paths.part, "x");
    write_file(paths.meta, "x");
    // Also clears a leftover temporary sidecar, but never the finished destination.
    write_file(dir / "m.gguf.part.meta.tmp", "x");
    write_file(dest, "keep");
    remove_partials(paths);
    EXPECT_FALSE(fs::exists(paths.part));
    EXPECT_FALSE(fs::exists(paths.meta));
    EXPECT_FALSE(fs::exists(dir / "m.gguf.part.meta.tmp"));
    EXPECT_TRUE(fs::exists(dest));
}

}  // namespace
}  // namespace ossilan::fetch::test
