/*
 * Tests the fetch library's digest and free-space helpers against independent references.
 * sha256_file is checked against the one-shot sha256_bytes for several file sizes, and for the
 * error it returns when the open or the read fails. to_hex and parse_sha256 are tested for output
 * format, accepted and refused input, and round trips. available_space is compared with a direct
 * statvfs call for existing paths, missing paths, relative paths and empty paths, and for a path
 * whose nearest existing ancestor is on another volume.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "ossilan/fetch/hash.h"
#include "ossilan/fetch/space.h"
#include "support.h"

namespace ossilan::fetch::test {
namespace {

// The loop only compares the streaming digest with the in-memory one, so a fault shared by both
// would pass it.
TEST(Sha256File, MatchesOneShotDigestAcrossBufferBoundaries) {
    TempDir dir;
    // The sizes are an empty file, a file of exactly 65,536 bytes, one a single byte past it, and
    // one spanning several such blocks. The test treats 65,536 as the read buffer boundary.
    for (std::size_t size : {std::size_t{0}, std::size_t{65'536}, std::size_t{65'537}, std::size_t{200'000}}) {
        std::string content = model_bytes(size);
        write_file(dir / "f", content);
        auto d = sha256_file(dir / "f");
        ASSERT_TRUE(d) << size;
        EXPECT_EQ(*d, sha256_bytes(content)) << size;
    }
    // Fixed known digests of the empty input and of "abc" pin sha256_bytes itself, which the loop
    // above cannot do.
    EXPECT_EQ(to_hex(sha256_bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(sha256_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256File, ReturnsTheOpenAndReadErrors) {
    TempDir dir;
    auto missing = sha256_file(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    // The text joins the system message with the errno number; ENOENT is 2 here.
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    auto folder = sha256_file(dir.path());  // opens, then the read fails
    ASSERT_FALSE(folder);
    ASSERT_TRUE(folder.error().os);
    // The error keeps the raw OS code, not only a kind, so EISDIR can be checked directly.
    EXPECT_EQ(folder.error().os->code, EISDIR);
}

TEST(ToHex, IsLowerCaseHighNibbleFirst) {
    Digest zero{};
    Digest ff;
    ff.fill(0xFF);
    Digest mixed{};
    mixed[0] = 0xA1;
    mixed[31] = 0x0F;
    EXPECT_EQ(to_hex(zero), std::string(64, '0'));
    EXPECT_EQ(to_hex(ff), std::string(64, 'f'));
    // 0xA1 must give "a1", not "1a", and 0x0F keeps its leading zero as "0f", so every byte always
    // yields two digits.
    EXPECT_EQ(to_hex(mixed), "a1" + std::string(60, '0') + "0f");
}

TEST(ParseSha256, AcceptsEitherCaseAndOuterWhiteSpace) {
    const std::string lower = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
    auto expected = parse_sha256(lower);
    ASSERT_TRUE(expected);
    EXPECT_EQ(to_hex(*expected), lower);
    std::string upper = lower;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = lower;
    // Upper-casing the even positions gives pairs like "A1B2", with the upper digit upper-case and
    // the lower digit lower-case.
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = upper[i];
    // The last case wraps the digest in multi-byte sequences that the test counts as outer white
    // space, so trimming is not limited to ASCII.
    for (const std::string& text : {upper, mixed, " " + lower + "\n", "\t\r" + lower + " ",
                                    "\xC2\xA0" + lower + "\xE3\x80\x80"}) {
        auto d = parse_sha256(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(*d, *expected) << text;
    }
}

// Each entry breaks exactly one rule. The rules are length 64, hex digits only (no "0x" prefix, no
// 'g', no sign), no inner space, and no non-ASCII byte, even when the byte count is still 64.
TEST(ParseSha256, RefusesEverythingElse) {
    const std::string good(64, 'a');
    const std::vector<std::string> bad = {
        "",
        std::string(63, 'a'),
        std::string(65, 'a'),
        "0x" + std::string(62, 'a'),
        "g" + std::string(63, 'a'),
        std::string(32, 'a') + " " + std::string(31, 'a'),
        "\xC3\xA9" + std::string(62, 'a'),  // 64 bytes, one of them not ASCII
        std::string(62, 'a') + "-1",
    };
    for (const auto& text : bad) {
        auto d = parse_sha256(text);
        ASSERT_FALSE(d) << text;
        EXPECT_EQ(d.error().kind(), DownloadErrorKind::BadSha256) << text;
    }
}

// Seeds 1 to 19 give inputs of 3 to 57 bytes, so the digests feed back through to_hex and
// parse_sha256 unchanged.
TEST(ParseSha256, RoundTripsToHex) {
    for (unsigned seed = 1; seed < 20; ++seed) {
        Digest d = sha256_bytes(model_bytes(seed * 3, seed));
        auto back = parse_sha256(to_hex(d));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, d);
    }
}

// f_bavail counts the blocks open to an unprivileged user, and f_frsize is their size. A failed
// statvfs yields 0, which the /proc check below guards against.
std::uint64_t statvfs_free(const fs::path& p) {
    struct statvfs v;
    if (::statvfs(p.c_str(), &v) != 0) return 0;
    return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

TEST(AvailableSpace, UsesTheNearestExistingAncestor) {
    TempDir dir;
    // Free space moves while other tests write; a small tolerance absorbs it.
    auto near = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) < (64u << 20); };
    auto existing = available_space(dir.path());
    ASSERT_TRUE(existing);
    EXPECT_TRUE(near(*existing, statvfs_free(dir.path())));

    // None of "not/yet/model.gguf" exists, so the answer must come from the temporary directory's
    // own volume.
    auto deeper = available_space(dir.path() / "not" / "yet" / "model.gguf");
    ASSERT_TRUE(deeper);
    EXPECT_TRUE(near(*deeper, statvfs_free(dir.path())));

    // An empty path is measured as the current directory.
    auto empty = available_space("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(near(*empty, statvfs_free(".")));

    // A missing relative path climbs back to ".", not to "/".
    auto relative = available_space("no-such-folder-ossilan/also-missing/x");
    ASSERT_TRUE(relative);
    EXPECT_TRUE(near(*relative, statvfs_free(".")));

    // An ancestor on a volume of its own: /proc, which has no free blocks,
    // unlike the volume of "/".
    ASSERT_NE(statvfs_free("/"), 0u);
    auto other_volume = available_space("/proc/ossilan-no-such/model.gguf");
    ASSERT_TRUE(other_volume);
    EXPECT_EQ(*other_volume, statvfs_free("/proc"));
}

}  // namespace
}  // namespace ossilan::fetch::test
