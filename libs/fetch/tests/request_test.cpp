/*
 * Unit tests for the download request layer: URL checking, building a DownloadRequest, the order
 * and debug text of DownloadError variants, the error copy made for progress events, and
 * ProgressReporter timing and figures. The reporter tests pair a hand-moved FakeClock with a
 * Recorder that keeps every delivered event. Each test sets done_bytes, calls begin_attempt, moves
 * the clock and then emits, so the speed, ETA and percent can be checked against exact numbers.
 */
#include <gtest/gtest.h>

#include "ossilan/fetch/download.h"
#include "support.h"

namespace ossilan::fetch::test {
namespace {

using namespace std::chrono_literals;
using download_error::BadUrl;

// A 64-character digest text made only of the hex digit 'a', so it parses as a valid SHA-256 for
// the request tests.
const std::string good_sha(64, 'a');

TEST(CheckUrl, AcceptsHttpAndHttpsWithSomethingAfterTheScheme) {
    // Only the exact lowercase scheme and at least one character after it are needed here; a tab
    // and other control bytes after the host still pass, unlike the space, CR and LF refused
    // below.
    for (std::string url : {"https://a", "http://a", "https://huggingface.co/x/y.gguf", "http://a\tb",
                            "https://h\xC3\xA9llo.example/", "http://a\x01"}) {
        EXPECT_TRUE(check_url(url)) << url;
    }
}

TEST(CheckUrl, RefusesOtherSchemesAndSeparators) {
    // Covers an empty scheme tail, other schemes, uppercase or mixed-case schemes, a single slash,
    // inner space, CR or LF, leading space and a trailing newline; each must come back as BadUrl
    // carrying the input text unchanged.
    for (std::string url : {"", "https://", "http://", "ftp://example.com/f", "HTTPS://example.com/f",
                            "Http://example.com/", "https:/x.example", "https://a b", "https://a\rb",
                            "https://a\nb", " https://a", "https://a\n"}) {
        auto r = check_url(url);
        ASSERT_FALSE(r) << url;
        ASSERT_NE(r.error().as<BadUrl>(), nullptr) << url;
        EXPECT_EQ(r.error().as<BadUrl>()->url, url);
    }
}

TEST(DownloadRequest, ChecksUrlBeforeDigest) {
    // The digest has a space before it and a newline after it and still parses to good_sha, so
    // surrounding whitespace is accepted around the hex text. A byte count of 0 is also allowed.
    auto ok = DownloadRequest::make("https://a/m.gguf", "/tmp/m.gguf", " " + good_sha + "\n", 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->url(), "https://a/m.gguf");
    EXPECT_EQ(ok->destination(), fs::path("/tmp/m.gguf"));
    EXPECT_EQ(to_hex(ok->sha256()), good_sha);
    EXPECT_EQ(ok->bytes(), 0u);

    auto bad_sha = DownloadRequest::make("https://a/m.gguf", "m.gguf", std::string(63, 'a'), 5);
    ASSERT_FALSE(bad_sha);
    EXPECT_EQ(bad_sha.error().kind(), DownloadErrorKind::BadSha256);

    // Both the URL and the digest are bad here, and the error is BadUrl, which shows the URL is
    // checked first.
    auto both = DownloadRequest::make("ftp://a", "m.gguf", "zz", 5);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), DownloadError(BadUrl{"ftp://a"}));
}

TEST(DownloadError, VariantOrderAndDebugForm) {
    using namespace download_error;
    struct Case {
        DownloadError error;
        int index;
        std::string debug;
    };
    const std::vector<Case> cases = {
        {InsufficientDisk{10, 4}, 0, "InsufficientDisk { needed: 10, available: 4 }"},
        {HashMismatch{"ab", "cd"}, 1, "HashMismatch { expected: \"ab\", actual: \"cd\" }"},
        {Cancelled{}, 2, "Cancelled"},
        {Interrupted{}, 3, "Interrupted"},
        {BadSha256{}, 4, "BadSha256"},
        {BadUrl{"ftp://\"x\""}, 5, "BadUrl { url: \"ftp://\\\"x\\\"\" }"},
        {SizeMismatch{3, 2}, 6, "SizeMismatch { expected: 3, actual: 2 }"},
        {HttpStatus{404, "gone\n"}, 7, "HttpStatus { status: 404, detail: \"gone\\n\" }"},
        {Transport{"reset"}, 8, "Transport { detail: \"reset\" }"},
        {Transport{"bell\x07 nel\xC2\x85 \xC3\xA9"}, 8, "Transport { detail: \"bell\\u{7} nel\\u{85} \xC3\xA9\" }"},
        {IoError::from_code("open", ENOENT), 9, "Io(No such file or directory (os error 2))"},
        {IoError::make(IoErrorKind::InvalidInput, "destination has no file name"), 9,
         "Io(destination has no file name)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.error.kind()), c.index);
        EXPECT_EQ(debug_string(c.error), c.debug);
    }
}

TEST(CopyForEvent, TurnsIoIntoTransportAndCopiesTheRest) {
    using namespace download_error;
    DownloadError io = IoError::from_code("write", ENOSPC);
    // An Io error becomes Transport carrying the same message text, whether that text comes from
    // errno (here ENOSPC) or was given by hand. Every other variant tried comes back equal to the
    // original.
    EXPECT_EQ(copy_for_event(io), DownloadError(Transport{"No space left on device (os error 28)"}));
    DownloadError own = IoError::make(IoErrorKind::NotFound, "destination volume was not found");
    EXPECT_EQ(copy_for_event(own), DownloadError(Transport{"destination volume was not found"}));
    for (DownloadError e : {DownloadError(HashMismatch{"a", "b"}), DownloadError(HttpStatus{500, "x"}),
                            DownloadError(InsufficientDisk{1, 0}), DownloadError(Interrupted{})})
        EXPECT_EQ(copy_for_event(e), e);
}

// A clock the test moves by hand.
struct FakeClock {
    // Shared so that each clock function handed out reads the same time point, and advance() still
    // moves what a reporter holding a copy sees.
    std::shared_ptr<std::chrono::steady_clock::time_point> t =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000s);
    MonotonicClock clock() const {
        return [t = t] { return *t; };
    }
    void advance(std::chrono::nanoseconds d) { *t += d; }
};

struct Recorder {
    std::vector<DownloadEvent> events;
    // The sink captures this, so the Recorder must outlive any reporter that uses it.
    ProgressSink sink() {
        return [this](DownloadEvent e) { events.push_back(std::move(e)); };
    }
};

// An unforced emit is delivered only when at least 200 ms have passed since the last delivered
// event. A forced emit is always delivered and restarts that window, and begin_attempt lets the
// next emit through at once.
TEST(ProgressReporter, ThrottlesUnforcedEventsTo200Ms) {
    FakeClock clock;
    Recorder rec;
    ProgressReporter r(rec.sink(), 1000, clock.clock());
    r.emit(DownloadPhase::Downloading, std::nullopt, false);  // first: delivered
    clock.advance(100ms);
    r.emit(DownloadPhase::Downloading, std::nullopt, false);  // dropped
    EXPECT_EQ(rec.events.size(), 1u);
    clock.advance(100ms);
    r.emit(DownloadPhase::Downloading, std::nullopt, false);  // exactly 200 ms: delivered
    EXPECT_EQ(rec.events.size(), 2u);
    clock.advance(1ms);
    r.emit(DownloadPhase::Paused, std::nullopt, true);  // forced: delivered, restarts the window
    EXPECT_EQ(rec.events.size(), 3u);
    clock.advance(199ms);
    r.emit(DownloadPhase::Downloading, std::nullopt, false);  // 199 ms after the forced one
    EXPECT_EQ(rec.events.size(), 3u);
    r.begin_attempt();
    r.emit(DownloadPhase::Downloading, std::nullopt, false);  // new attempt: at once
    EXPECT_EQ(rec.events.size(), 4u);
}

// done_bytes set before begin_attempt counts as the attempt's start offset. Speed counts only
// bytes received after that point.
TEST(ProgressReporter, SpeedEtaAndPercent) {
    FakeClock clock;
    Recorder rec;
    ProgressReporter r(rec.sink(), 3'000'000, clock.clock());
    r.done_bytes = 1'000'000;
    r.begin_attempt();
    r.emit(DownloadPhase::Downloading, std::nullopt, true);
    // Nothing received in this attempt yet.
    EXPECT_FALSE(rec.events.back().speed);
    EXPECT_FALSE(rec.events.back().eta_ms);

    clock.advance(500ms);
    // Speed = (2,000,000 - 1,000,000) / 0.5 s = 2,000,000 B/s. ETA = remaining 1,000,000 /
    // 2,000,000 = 0.5 s = 500 ms.
    r.done_bytes = 2'000'000;  // 1,000,000 bytes in 0.5 s, 1,000,000 left
    r.emit(DownloadPhase::Downloading, std::nullopt, true);
    const auto& e = rec.events.back();
    ASSERT_TRUE(e.speed);
    EXPECT_DOUBLE_EQ(*e.speed, 2'000'000.0);
    ASSERT_TRUE(e.eta_ms);
    EXPECT_EQ(*e.eta_ms, 500u);
    EXPECT_EQ(e.done_bytes, 2'000'000u);
    EXPECT_EQ(e.total_bytes, 3'000'000u);
    EXPECT_DOUBLE_EQ(e.percent, 2'000'000.0 / 3'000'000.0 * 100.0);

    // Paused and Failed drop both speed and ETA, while Verifying and Done keep the speed but
    // report no ETA.
    for (auto phase : {DownloadPhase::Paused, DownloadPhase::Failed}) {
        r.emit(phase, std::nullopt, true);
        EXPECT_FALSE(rec.events.back().speed);
        EXPECT_FALSE(rec.events.back().eta_ms);
    }
    for (auto phase : {DownloadPhase::Verifying, DownloadPhase::Done}) {
        r.emit(phase, std::nullopt, true);
        EXPECT_TRUE(rec.events.back().speed);
        EXPECT_FALSE(rec.events.back().eta_ms);
    }
}

TEST(ProgressReporter, EtaRoundsHalvesUpAndPercentCaps) {
    struct Case {
        std::uint64_t total, offset, done;
        std::chrono::nanoseconds elapsed;
        std::optional<std::uint64_t> eta;
        double percent;
    };
    // The ETA rounds half a millisecond up. It is absent once done reaches total, and absent when
    // nothing arrived in this attempt. A total of 0 reports 100 percent.
    const std::vector<Case> cases = {
        {2001, 0, 2000, 1s, 1, 2000.0 / 2001.0 * 100.0},  // 1 byte at 2,000 B/s: 0.5 ms rounds to 1
        {1000, 0, 999, 1s, 1, 99.9},
        {1000, 0, 1000, 1s, std::nullopt, 100.0},
        {0, 0, 0, 1s, std::nullopt, 100.0},
        {1000, 500, 500, 1s, std::nullopt, 50.0},  // nothing this attempt
    };
    for (const auto& c : cases) {
        FakeClock clock;
        Recorder rec;
        ProgressReporter r(rec.sink(), c.total, clock.clock());
        r.done_bytes = c.offset;
        r.begin_attempt();
        clock.advance(c.elapsed);
        r.done_bytes = c.done;
        r.emit(DownloadPhase::Downloading, std::nullopt, true);
        EXPECT_EQ(rec.events.back().eta_ms, c.eta) << c.total << " " << c.done;
        EXPECT_NEAR(rec.events.back().percent, c.percent, 1e-9);
    }
}

TEST(ProgressReporter, PayloadTravelsWithTheEvent) {
    Recorder rec;
    // Built without a clock, so the reporter's own default clock is used; the forced emit makes
    // timing irrelevant.
    ProgressReporter r(rec.sink(), 10);
    r.emit(DownloadPhase::Paused, DownloadError(download_error::Interrupted{}), true);
    ASSERT_TRUE(rec.events.back().payload);
    EXPECT_EQ(rec.events.back().payload->kind(), DownloadErrorKind::Interrupted);
}

}  // namespace
}  // namespace ossilan::fetch::test
