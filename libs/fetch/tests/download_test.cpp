#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "malformed.h"
#include "ossilan/fetch/download.h"
#include "support.h"

namespace ossilan::fetch::test {
namespace {

using namespace std::chrono_literals;
using namespace download_error;
using testing::Reply;
using testing::Request;

const std::string hub_url = "https://" + hub_host + "/org/repo/resolve/rev/m.gguf";
const std::string plain_url = "https://" + plain_host + "/m.gguf";

class Download : public ::testing::Test {
protected:
    TempDir dir;
    fs::path dest = dir / "m.gguf";
    PartialPaths paths = partial_paths(dest).value();
    fs::path tmp = dir / "m.gguf.part.meta.tmp";
    std::string content = model_bytes(300'000);
    std::string sha = to_hex(sha256_bytes(content));

    std::mutex lock;
    // Answers request number `n` (0 first); a plain range server unless a
    // test sets another.
    std::function<Reply(const Request&, int n)> answer = [this](const Request& r, int) {
        return testing::serve_range(r, content);
    };
    std::atomic<int> served{0};
    LocalHub hub{[this](const Request& r) {
        std::lock_guard g(lock);
        return answer(r, served++);
    }};

    std::vector<DownloadEvent> events;
    // Called with each event as it arrives, on the job's thread.
    std::function<void(const DownloadEvent&)> on_event;
    std::atomic<int> paused_events{0};
    std::atomic<std::uint64_t> seen_bytes{0};
    TransferControl control;
    SpaceProbe probe = [](const fs::path&) -> Result<std::uint64_t, IoError> { return std::uint64_t{1} << 40; };
    DownloadTestHooks hooks = hub.hooks();

    void set_answer(std::function<Reply(const Request&, int)> f) {
        std::lock_guard g(lock);
        answer = std::move(f);
    }

    DownloadRequest request(const std::string& url = hub_url) {
        return DownloadRequest::make(url, dest, sha, content.size()).value();
    }

    Result<void, DownloadError> run(const DownloadRequest& req) {
        events.clear();
        return download_resumable(req, control, probe, [this](DownloadEvent e) {
            if (on_event) on_event(e);
            if (e.phase == DownloadPhase::Paused) ++paused_events;
            seen_bytes = e.done_bytes;
            events.push_back(std::move(e));
        }, hooks);
    }

    std::vector<DownloadPhase> phases() const {
        std::vector<DownloadPhase> out;
        for (auto& e : events) out.push_back(e.phase);
        return out;
    }

    // The partial download of an earlier run: its first `n` bytes and a
    // matching sidecar.
    void leave_partial(std::size_t n, const std::string& url = hub_url) {
        write_file(paths.part, content.substr(0, n));
        ASSERT_TRUE(write_sidecar(paths.meta, Sidecar{url, sha, content.size()}));
    }

    void expect_failed_event(const DownloadError& error) {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().phase, DownloadPhase::Failed);
        ASSERT_TRUE(events.back().payload);
        EXPECT_EQ(*events.back().payload, copy_for_event(error));
    }

    // How a cancel ends a call: `Cancelled`, a Failed event with it, and the
    // partial file, the sidecar and its temporary twin removed.
    void expect_cancelled(const Result<void, DownloadError>& r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), DownloadError(Cancelled{}));
        expect_failed_event(Cancelled{});
        EXPECT_FALSE(fs::exists(paths.part));
        EXPECT_FALSE(fs::exists(paths.meta));
        EXPECT_FALSE(fs::exists(tmp));
    }

    // The hub's redirect to the delivery host.
    static Reply hub_redirect() { return testing::redirect(302, "https://" + delivery_host + "/m"); }

    // After a call that failed: the `kept` bytes and their sidecar are there
    // as left, or with none kept, no file at all.
    void expect_kept_as_left(std::size_t kept, const std::string& url) {
        EXPECT_FALSE(fs::exists(dest));
        if (kept > 0) {
            EXPECT_TRUE(read_file(paths.part) == content.substr(0, kept)) << "partial file changed";
            EXPECT_EQ(read_sidecar(paths.meta).value(), (Sidecar{url, sha, content.size()}));
        } else {
            EXPECT_FALSE(fs::exists(paths.part));
            EXPECT_FALSE(fs::exists(paths.meta));
        }
    }

    // The hosts answering properly (the hub by its redirect, when asked to):
    // the next call asks for the rest of what was kept and completes.
    void expect_resumed_from(std::size_t kept, const std::string& url, bool through_redirect) {
        set_answer([&](const Request& r, int) {
            if (r.host == hub_host && through_redirect) return hub_redirect();
            return testing::serve_range(r, content);
        });
        const std::size_t asked = hub.requests().size();
        auto again = run(request(url));
        EXPECT_TRUE(again) << debug_string(again.error());
        EXPECT_TRUE(read_file(dest) == content) << "model file differs";
        EXPECT_EQ(hub.requests()[asked].header("Range"), "bytes=" + std::to_string(kept) + "-");
    }

    // A new control and counters, for the next round of a test.
    void fresh_control() {
        control = TransferControl();
        served = 0;
        paused_events = 0;
        seen_bytes = 0;
    }

    void wait_for(const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(condition());
    }

    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (auto& r : hub.requests()) out.push_back(r.header("Range").value_or(""));
        return out;
    }
};

TEST_F(Download, FreshDownloadFromTheHubIsVerifiedAndMovedIntoPlace) {
    auto r = run(request());
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(read_file(dest), content);
    EXPECT_FALSE(fs::exists(paths.part));
    EXPECT_FALSE(fs::exists(paths.meta));
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-"});

    auto p = phases();
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(p.front(), DownloadPhase::Downloading);
    EXPECT_EQ(p[p.size() - 2], DownloadPhase::Verifying);
    EXPECT_EQ(p.back(), DownloadPhase::Done);
    for (std::size_t i = 1; i + 2 < p.size(); ++i) EXPECT_EQ(p[i], DownloadPhase::Downloading);
    EXPECT_EQ(events.back().done_bytes, content.size());
    EXPECT_EQ(events.back().percent, 100.0);
    EXPECT_FALSE(events.back().eta_ms);
    for (auto& e : events) EXPECT_FALSE(e.payload);
}

// Nothing to resume: whatever an earlier download left goes before the first
// byte is written, or its bytes would end up in the file.
TEST_F(Download, AFreshStartRemovesStaleAndForeignPartialFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> part;
        std::optional<Sidecar> sidecar;
    };
    const std::string junk(1000, '!');
    const std::vector<Case> cases = {
        {"partial file of another download", junk, Sidecar{hub_url + "?other", sha, content.size()}},
        {"partial file of another digest", junk, Sidecar{hub_url, to_hex(sha256_bytes("x")), content.size()}},
        {"partial file without sidecar", junk, std::nullopt},
        {"partial file longer than the model", content + "!", Sidecar{hub_url, sha, content.size()}},
        {"sidecar without partial file", std::nullopt, Sidecar{hub_url, sha, content.size()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        if (c.part) write_file(paths.part, *c.part);
        if (c.sidecar) {
            ASSERT_TRUE(write_sidecar(paths.meta, *c.sidecar));
        }
        write_file(tmp, "left by a failed sidecar write");
        const std::size_t before = hub.requests().size();
        auto r = run(request());
        ASSERT_TRUE(r) << debug_string(r.error());
        EXPECT_EQ(read_file(dest), content);
        EXPECT_FALSE(fs::exists(paths.part));
        EXPECT_FALSE(fs::exists(paths.meta));
        EXPECT_FALSE(fs::exists(tmp));
        ASSERT_EQ(hub.requests().size(), before + 1);
        EXPECT_EQ(hub.requests().back().header("Range"), "bytes=0-");
    }
}

// With a clock that stands still every piece falls in the first 200 ms: only
// the forced event of the attempt's start gets through.
TEST_F(Download, PieceEventsAreThrottled) {
    content = model_bytes(20 * 65'536);
    sha = to_hex(sha256_bytes(content));
    const auto frozen = std::chrono::steady_clock::now();
    hooks.clock = [frozen] { return frozen; };
    ASSERT_TRUE(run(request()));
    EXPECT_EQ(phases(), (std::vector{DownloadPhase::Downloading, DownloadPhase::Verifying, DownloadPhase::Done}));
}

TEST_F(Download, HubRedirectToADeliveryHost) {
    set_answer([this](const Request& r, int) {
        if (r.host == hub_host) return testing::redirect(302, "https://" + delivery_host + "/blobs/m");
        return testing::serve_range(r, content);
    });
    ASSERT_TRUE(run(request()));
    EXPECT_EQ(read_file(dest), content);
    ASSERT_EQ(hub.requests().size(), 2u);
    EXPECT_EQ(hub.requests()[1].host, delivery_host);
}

TEST_F(Download, StartFailuresSendNoEventAndTouchNothing) {
    leave_partial(1000);
    auto missing_folder = DownloadRequest::make(hub_url, dir / "no-such" / "m.gguf", sha, content.size()).value();
    auto r = run(missing_folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError(IoError::make(IoErrorKind::NotFound, "destination directory " +
                                                                                (dir / "no-such").string() +
                                                                                " does not exist")));
    // A final "/" does not make the file name a folder of its own.
    auto trailing = DownloadRequest::make(hub_url, (dir / "no-such" / "m.gguf").string() + "/", sha,
                                          content.size()).value();
    r = run(trailing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError(IoError::make(IoErrorKind::NotFound, "destination directory " +
                                                                                (dir / "no-such").string() +
                                                                                " does not exist")));
    auto no_name = DownloadRequest::make(hub_url, dir.path() / "..", sha, content.size()).value();
    r = run(no_name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError(IoError::make(IoErrorKind::InvalidInput, "destination has no file name")));

    probe = [](const fs::path&) -> Result<std::uint64_t, IoError> { return std::unexpected(IoError::from_code("statvfs", EIO)); };
    r = run(request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError(IoError::from_code("statvfs", EIO)));

    EXPECT_TRUE(events.empty());
    EXPECT_EQ(read_file(paths.part), content.substr(0, 1000));
    EXPECT_TRUE(fs::exists(paths.meta));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Download, CancelledBeforeStartRemovesThePartialFiles) {
    leave_partial(1000);
    write_file(tmp, "x");
    control.cancel();
    auto r = run(request());
    expect_cancelled(r);
    EXPECT_EQ(phases(), std::vector{DownloadPhase::Failed});
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Download, ExistingDestinationWithTheRightDigest) {
    write_file(dest, content);
    leave_partial(1000);
    write_file(tmp, "x");
    ASSERT_TRUE(run(request()));
    EXPECT_EQ(phases(), (std::vector{DownloadPhase::Downloading, DownloadPhase::Verifying, DownloadPhase::Done}));
    EXPECT_EQ(events[0].percent, 100.0);
    EXPECT_FALSE(fs::exists(paths.part));
    EXPECT_FALSE(fs::exists(paths.meta));
    EXPECT_TRUE(fs::exists(tmp));  // left alone
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Download, ExistingDestinationWithAnotherDigestStaysAsItIs) {
    write_file(dest, "someone else's file");
    leave_partial(1000);
    auto r = run(request());
    ASSERT_FALSE(r);
    DownloadError expected = HashMismatch{sha, to_hex(sha256_bytes("someone else's file"))};
    EXPECT_EQ(r.error(), expected);
    expect_failed_event(expected);
    EXPECT_EQ(read_file(dest), "someone else's file");
    EXPECT_EQ(read_file(paths.part), content.substr(0, 1000));
    EXPECT_TRUE(fs::exists(paths.meta));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Download, UnreadableExistingDestinationIsAnIoFailure) {
    // A regular file whose first read fails (EIO), even for root.
    auto req = DownloadRequest::make(hub_url, "/proc/self/mem", sha, content.size()).value();
    auto r = run(req);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), DownloadErrorKind::Io);
    expect_failed_event(r.error());
    EXPECT_EQ(events.back().payload->kind(), DownloadErrorKind::Transport);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Download, FailedRenameKeepsTheVerifiedPartialFile) {
    // A folder with something in it stands where the file should go.
    fs::create_directories(dest / "occupied");
    auto r = run(request());
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), DownloadErrorKind::Io);
    expect_failed_event(r.error());
    EXPECT_EQ(read_file(paths.part), content);
    EXPECT_TRUE(fs::exists(paths.meta));
    EXPECT_EQ(phases()[phases().size() - 2], DownloadPhase::Verifying);
}

TEST_F(Download, CompletePartialFileIsVerifiedWithoutARequest) {
    leave_partial(content.size());
    ASSERT_TRUE(run(request()));
    EXPECT_EQ(phases(), (std::vector{DownloadPhase::Verifying, DownloadPhase::Done}));
    EXPECT_EQ(read_file(dest), content);
    EXPECT_FALSE(fs::exists(paths.part));
    EXPECT_FALSE(fs::exists(paths.meta));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Download, ModelOfSizeZero) {
    content.clear();
    sha = to_hex(sha256_bytes(""));
    ASSERT_TRUE(run(request()));
    EXPECT_TRUE(fs::is_regular_file(dest));
    EXPECT_EQ(fs::file_size(dest), 0u);
    EXPECT_FALSE(fs::exists(paths.part));
    EXPECT_FALSE(fs::exists(paths.meta));
    EXPECT_EQ(phases(), (std::vector{DownloadPhase::Verifying, DownloadPhase::Done}));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Download, FreeSpaceEqualIsEnoughOneByteLessIsNot) {
    leave_partial(1000);
    const std::uint64_t missing = content.size() - 1000;
    std::vector<fs::path> asked;
    probe = [&](const fs::path& p) -> Result<std::uint64_t, IoError> {
        asked.push_back(p);
        return missing - 1;
    };
    auto r = run(request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError(InsufficientDisk{missing, missing - 1}));
    expect_failed_event(InsufficientDisk{missing, missing - 1});
    EXPECT_EQ(asked, std::vector<fs::path>{dir.path()});
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(read_file(paths.part), content.substr(0, 1000));

    probe = [&](const fs::path&) -> Result<std::uint64_t, IoError> { return missing; };
    ASSERT_TRUE(run(request()));
    EXPECT_EQ(read_file(dest), content);
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-"});
}

TEST_F(Download, ConnectionFailureIsTransportWithoutPartialAndInterruptedWithOne) {
    RefusingPort refusing;
    hooks.routing.connect_to = {hub_host + ":443:127.0.0.1:" + refusing.port()};
    auto fresh = run(request());
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().kind(), DownloadErrorKind::Transport);
    expect_failed_event(fresh.error());

    leave_partial(1000);
    auto resumed = run(request());
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(), DownloadError(Interrupted{}));
    EXPECT_EQ(events.back().phase, DownloadPhase::Paused);
    EXPECT_EQ(events.back().payload, DownloadError(Interrupted{}));
    EXPECT_EQ(read_file(paths.part), content.substr(0, 1000));
    EXPECT_TRUE(fs::exists(paths.meta));
}

// Answers that end the download with an error, on a resumed download of
// 1000 bytes: the partial file and the sidecar stay.
TEST_F(Download, FaultyAnswersFailAndKeepThePartialFiles) {
    const std::string size = std::to_string(content.size());
    struct Case {
        std::string name;
        std::function<Reply(const Request&)> reply;
        DownloadError error;
        std::string url = hub_url;
    };
    auto with = [](int status, std::vector<std::pair<std::string, std::string>> headers, std::string body = "") {
        Reply r;
        r.status = status;
        r.headers = std::move(headers);
        r.body = std::move(body);
        return r;
    };
    const std::vector<Case> cases = {
        {"404 with a long body", [&](const Request&) { return with(404, {}, std::string(5000, 'n')); },
         HttpStatus{404, std::string(512, 'n')}},
        {"200 with another length", [&](const Request&) { return with(200, {{"Content-Length", "77"}}, "x"); },
         SizeMismatch{content.size(), 77}, plain_url},
        {"206 without Content-Range", [&](const Request&) { return with(206, {{"Content-Length", "1"}}, "x"); },
         Transport{"HTTP 206 response had no Content-Range"}},
        {"206 with * as size",
         [&](const Request&) { return with(206, {{"Content-Range", "bytes 1000-1000/*"}}, "x"); },
         Transport{"HTTP 206 response did not include the object size"}},
        {"206 of another size",
         [&](const Request&) { return with(206, {{"Content-Range", "bytes 1000-1000/5"}}, "x"); },
         SizeMismatch{content.size(), 5}},
        {"206 at another start",
         [&](const Request&) { return with(206, {{"Content-Range", "bytes 100-200/" + size}}, "x"); },
         Transport{"server resumed at byte 100, expected 1000"}},
        {"416 with bytes missing",
         [&](const Request&) { return with(416, {{"Content-Range", "bytes */" + size}}); },
         HttpStatus{416, "range not satisfiable"}},
        {"204", [&](const Request&) { return with(204, {}); }, HttpStatus{204, ""}},
        {"delivery host redirecting again",
         [&](const Request& r) {
             if (r.host == hub_host) return with(302, {{"Location", "https://" + delivery_host + "/a"}});
             return with(302, {{"Location", "https://" + delivery_host_2 + "/b"}});
         },
         HttpStatus{302, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_answer([&](const Request& r, int) { return c.reply(r); });
        leave_partial(1000, c.url);
        auto r = run(DownloadRequest::make(c.url, dest, sha, content.size()).value());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error) << debug_string(r.error());
        expect_failed_event(c.error);
        EXPECT_EQ(read_file(paths.part), content.substr(0, 1000));
        EXPECT_EQ(read_sidecar(paths.meta).value(), (Sidecar{c.url, sha, content.size()}));
        EXPECT_FALSE(fs::exists(dest));
    }
}

TEST_F(Download, HubRedirectElsewhereOnAFreshDownloadFails) {
    set_answer([](const Request&, int) {
        Reply r;
        r.status = 302;
        r.headers = {{"Location", "https://" + other_host + "/m"}};
        return r;
    });
    auto r = run(request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError(Transport{"Unexpected model delivery host"}));
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(paths.part));
}

TEST_F(Download, FullAnswerToAResumedRequestStartsOver) {
    for (bool with_length : {true, false}) {
        SCOPED_TRACE(with_length);
        fs::remove(dest);
        set_answer([&](const Request&, int) {
            Reply r;
            r.body = content;
            if (with_length) r.headers = {{"Content-Length", std::to_string(content.size())}};
            return r;
        });
        // The partial file holds wrong bytes that must not survive.
        write_file(paths.part, std::string(1000, '!'));
        ASSERT_TRUE(write_sidecar(paths.meta, Sidecar{plain_url, sha, content.size()}));
        auto r = run(request(plain_url));
        ASSERT_TRUE(r) << debug_string(r.error());
        EXPECT_EQ(read_file(dest), content);
    }
}

TEST_F(Download, HubIgnoringTheRangeIsAnInterruptionAndTruncatesNothing) {
    set_answer([&](const Request&, int) {
        Reply r;
        r.body = content;
        r.headers = {{"Content-Length", std::to_string(content.size())}};
        return r;
    });
    leave_partial(1000);
    auto r = run(request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError(Interrupted{}));
    EXPECT_EQ(read_file(paths.part), content.substr(0, 1000));
}

// A server that closes the connection before the blank line ending its head
// has given no answer, whatever its status line said: the attempt fails as a
// transport failure. A kept partial download stays byte for byte (and the
// next call resumes from it); a fresh download leaves no file behind.
TEST_F(Download, AHeadCutOffByTheServerIsNoAnswer) {
    const std::string size = std::to_string(content.size());
    const std::string rest = "bytes 1000-" + std::to_string(content.size() - 1) + "/" + size;
    struct Form {
        std::string name;
        // The status line alone, or with header lines.
        bool header_lines;
        Reply::Cut cut;
    };
    const std::vector<Form> forms = {
        {"status line, close_notify", false, Reply::Cut::close_notify},
        {"status line, bare close", false, Reply::Cut::bare},
        {"header lines, close_notify", true, Reply::Cut::close_notify},
        {"header lines, bare close", true, Reply::Cut::bare},
        {"header lines, reset", true, Reply::Cut::reset},
    };
    struct Case {
        std::string name;
        std::string url;
        std::size_t kept;      // bytes of a partial download; 0: a fresh one
        std::string cut_host;  // the host whose head is cut
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"hub, 206", hub_url, 1000, hub_host, 206, {{"Content-Range", rest}}, 1},
        {"hub, its redirect", hub_url, 1000, hub_host, 302, {{"Location", "https://" + delivery_host + "/m"}}, 1},
        {"delivery host after the hub's redirect, 206", hub_url, 1000, delivery_host, 206, {{"Content-Range", rest}}, 2},
        {"other host, 200", plain_url, 1000, plain_host, 200, {{"Content-Type", "application/octet-stream"}}, 1},
        {"other host, a redirect to follow", plain_url, 1000, plain_host, 302,
         {{"Location", "https://" + other_host + "/m"}}, 1},
        // libcurl counts the promised body as missing.
        {"hub, 200, fresh", hub_url, 0, hub_host, 200, {{"Content-Length", size}}, 1},
    };
    for (const auto& form : forms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(form.name + ": " + c.name);
            fs::remove(dest);
            remove_partials(paths);
            set_answer([&](const Request& r, int) {
                if (r.host == c.cut_host) {
                    Reply reply;
                    reply.status = c.status;
                    if (form.header_lines) reply.headers = c.headers;
                    reply.cut_head = form.cut;
                    return reply;
                }
                if (r.host == hub_host) return hub_redirect();
                return testing::serve_range(r, content);
            });
            if (c.kept > 0) leave_partial(c.kept, c.url);
            const std::size_t before = hub.requests().size();
            auto r = run(request(c.url));
            EXPECT_EQ(hub.requests().size() - before, c.requests);
            if (r) {
                ADD_FAILURE() << "the cut head was taken as an answer";
                continue;
            }
            const DownloadError expected =
                c.kept > 0 ? DownloadError(Interrupted{})
                           : DownloadError(Transport{"the connection closed before the response head was complete"});
            EXPECT_EQ(r.error(), expected) << debug_string(r.error());
            expect_kept_as_left(c.kept, c.url);
            expect_resumed_from(c.kept, c.url, c.cut_host == delivery_host);
        }
    }
}

// Answers whose body is not the file's bytes from the kept offset on, or
// whose head says two things at once. None may change or remove what was kept.
TEST_F(Download, AMalformedAnswerLeavesTheKeptPartialAsItIs) {
    using testing::Malformed;
    const DownloadError interrupted = Interrupted{};
    const DownloadError no_range = Transport{"HTTP 206 response had no Content-Range"};
    const DownloadError malformed = Transport{"malformed response head"};
    struct Case {
        Malformed answer;
        std::string url;
        std::string host;  // the host that answers malformed
        std::size_t kept;  // bytes of a partial download; 0: a fresh one
        // How the call ends; none: it completes, and the file verifies.
        std::optional<DownloadError> outcome;
    };
    std::vector<Case> cases;
    // Each of `answers` from the hub, from the delivery host after the hub's
    // redirect, and from another host.
    auto on_every_host = [&](std::initializer_list<Malformed> answers, std::size_t kept,
                             const std::optional<DownloadError>& outcome) {
        for (const std::string& host : {hub_host, delivery_host, plain_host})
            for (auto answer : answers)
                cases.push_back({answer, host == plain_host ? plain_url : hub_url, host, kept, outcome});
    };
    for (const std::string& host : {hub_host, delivery_host}) {
        cases.push_back({Malformed::status_line_in_head, hub_url, host, 1000, interrupted});
        cases.push_back({Malformed::bare_status_line_in_head, hub_url, host, 1000, interrupted});
        cases.push_back({Malformed::gzip, hub_url, host, 1000, interrupted});
        cases.push_back({Malformed::multipart, hub_url, host, 1000, interrupted});
        cases.push_back({Malformed::two_ranges, hub_url, host, 1000, no_range});
    }
    // "HTTP/1.1" is no field name.
    cases.push_back({Malformed::status_line_in_head, plain_url, plain_host, 1000, interrupted});
    cases.push_back({Malformed::gzip, plain_url, plain_host, 1000, interrupted});
    cases.push_back({Malformed::multipart, plain_url, plain_host, 1000, interrupted});
    cases.push_back({Malformed::two_ranges, plain_url, plain_host, 1000, no_range});
    // A redirect libcurl does not follow: the complete head is the answer.
    cases.push_back({Malformed::empty_location, plain_url, plain_host, 1000, HttpStatus{302, ""}});
    // "Location :" is no field line.
    cases.push_back({Malformed::spaced_location, plain_url, plain_host, 1000, interrupted});
    // Fresh downloads.
    cases.push_back({Malformed::status_line_in_head, hub_url, hub_host, 0, malformed});
    cases.push_back({Malformed::gzip, hub_url, hub_host, 0, Transport{"Unexpected content encoding"}});
    cases.push_back({Malformed::multipart, hub_url, hub_host, 0, Transport{"Unexpected multipart answer"}});
    // Heads with continuation lines: libcurl frames the body by each line
    // alone, but stores a continuation with the field before it.
    on_every_host({Malformed::folded_gzip, Malformed::empty_folded_gzip, Malformed::folded_multipart,
                   Malformed::space_line_gzip, Malformed::tab_line_gzip, Malformed::folded_chunked_gzip,
                   Malformed::hidden_range, Malformed::spaced_ranges, Malformed::harmless_fold,
                   Malformed::folded_chunked, Malformed::continue_then_folded_gzip,
                   Malformed::hints_then_folded_range, Malformed::gzip_chunked},
                  1000, interrupted);
    // A few kilobytes left, so that the trailers come with the head.
    on_every_host({Malformed::chunked_trailers}, content.size() - 3000, std::nullopt);
    cases.push_back({Malformed::folded_gzip, hub_url, hub_host, 0, malformed});
    cases.push_back({Malformed::space_line_gzip, hub_url, hub_host, 0, malformed});
    cases.push_back({Malformed::folded_multipart, hub_url, hub_host, 0, malformed});
    cases.push_back({Malformed::folded_chunked_gzip, hub_url, hub_host, 0, malformed});
    cases.push_back({Malformed::continue_then_folded_gzip, plain_url, plain_host, 0, malformed});
    cases.push_back(
        {Malformed::gzip_chunked, hub_url, hub_host, 0, Transport{"Unexpected transfer encoding"}});
    // Heads with a line HTTP/1.1 does not allow, which libcurl reads in a way
    // of its own, and bodies whose transfer coding it would undo only in part.
    on_every_host({Malformed::space_colon_gzip, Malformed::tab_colon_gzip, Malformed::high_byte_name_gzip,
                   Malformed::empty_name_gzip, Malformed::space_colon_chunked, Malformed::cr_before_gzip,
                   Malformed::cr_in_gzip_value, Malformed::cr_line_start, Malformed::lone_cr_end,
                   Malformed::lower_case_status, Malformed::lower_case_continue, Malformed::chunked_twice,
                   Malformed::chunked_two_fields, Malformed::chunked_then_gzip, Malformed::switching_protocols},
                  1000, interrupted);
    on_every_host({Malformed::lf_line_ends, Malformed::no_reason_phrase, Malformed::punctuation_name}, 1000,
                  std::nullopt);
    cases.push_back({Malformed::space_colon_gzip, hub_url, hub_host, 0, malformed});
    cases.push_back({Malformed::cr_before_gzip, hub_url, hub_host, 0, malformed});
    cases.push_back({Malformed::lone_cr_end, hub_url, hub_host, 0, malformed});
    cases.push_back({Malformed::lower_case_status, plain_url, plain_host, 0, malformed});
    cases.push_back({Malformed::chunked_twice, hub_url, hub_host, 0, Transport{"Unexpected transfer encoding"}});
    cases.push_back({Malformed::switching_protocols, hub_url, hub_host, 0,
                     Transport{"a body followed an informational response head"}});
    // Codings trimmed of white space other than HTTP's, and correct codings
    // in less usual form.
    on_every_host({Malformed::vertical_tab_gzip, Malformed::no_break_space_gzip}, 1000, interrupted);
    on_every_host({Malformed::empty_content_encoding, Malformed::spaced_chunked, Malformed::capital_chunked,
                   Malformed::tabbed_identity, Malformed::repeated_length, Malformed::zero_padded_length},
                  1000, std::nullopt);
    cases.push_back({Malformed::vertical_tab_gzip, hub_url, hub_host, 0, Transport{"Unexpected content encoding"}});
    // Another host's 200 starts the file over, but only when its length can
    // be read one way: the one libcurl frames the body by.
    for (auto answer : {Malformed::two_lengths, Malformed::length_list, Malformed::hex_length,
                        Malformed::length_then_del, Malformed::folded_length, Malformed::chunked_with_length})
        cases.push_back({answer, plain_url, plain_host, 1000, interrupted});
    cases.push_back({Malformed::two_lengths, plain_url, plain_host, 0, Transport{"Invalid Content-Length"}});
    cases.push_back({Malformed::chunked_with_length, plain_url, plain_host, 0, Transport{"Invalid Content-Length"}});
    cases.push_back({Malformed::repeated_length_whole, plain_url, plain_host, 0, std::nullopt});
    cases.push_back({Malformed::repeated_length_whole, plain_url, plain_host, 1000, std::nullopt});

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(testing::name_of(c.answer)) + " from " + c.host + ", kept " + std::to_string(c.kept));
        fs::remove(dest);
        remove_partials(paths);
        set_answer([&](const Request& r, int) {
            if (r.host == c.host) return testing::malformed_answer(c.answer, content, c.kept);
            if (r.host == hub_host) return hub_redirect();
            return testing::serve_range(r, content);
        });
        if (c.kept > 0) leave_partial(c.kept, c.url);
        const std::size_t before = hub.requests().size();
        auto r = run(request(c.url));
        EXPECT_EQ(hub.requests().size() - before, c.host == delivery_host ? 2u : 1u);
        if (!c.outcome) {
            EXPECT_TRUE(r) << debug_string(r.error());
            EXPECT_TRUE(read_file(dest) == content) << "model file differs";
            EXPECT_FALSE(fs::exists(paths.part));
            EXPECT_FALSE(fs::exists(paths.meta));
            continue;
        }
        if (r) {
            ADD_FAILURE() << "the malformed answer was taken";
            continue;
        }
        EXPECT_EQ(r.error(), *c.outcome) << debug_string(r.error());
        expect_kept_as_left(c.kept, c.url);
        expect_resumed_from(c.kept, c.url, c.host == delivery_host);
    }
}

// Another host's redirects are followed by libcurl: the resume is answered by
// the last of them, whatever the others said, and is verified.
TEST_F(Download, AResumeThroughAChainOfRedirectsIsVerified) {
    set_answer([this](const Request& r, int) { return testing::serve_range_after_redirects(r, content); });
    leave_partial(1000, plain_url);
    auto r = run(request(plain_url));
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_TRUE(read_file(dest) == content) << "model file differs";
    EXPECT_EQ(ranges(), std::vector<std::string>(4, "bytes=1000-"));
}

TEST_F(Download, CleanEndBeforeTheLastByteIsAnInterruption) {
    // No Content-Length: the body ends when the connection closes, cleanly.
    set_answer([&](const Request&, int) {
        Reply r;
        r.status = 206;
        r.headers = {{"Content-Range", "bytes 0-" + std::to_string(content.size() - 1) + "/" +
                                           std::to_string(content.size())}};
        r.body = content.substr(0, 5000);
        return r;
    });
    auto r = run(request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError(Interrupted{}));
    EXPECT_EQ(read_file(paths.part), content.substr(0, 5000));
    EXPECT_TRUE(fs::exists(paths.meta));
}

TEST_F(Download, BodyEndingEarlyIsResumedByTheNextCall) {
    set_answer([&](const Request& r, int n) {
        Reply reply = testing::serve_range(r, content);
        if (n == 0) reply.stop_after = 100'000;
        return reply;
    });
    auto first = run(request());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), DownloadError(Interrupted{}));
    EXPECT_EQ(events.back().phase, DownloadPhase::Paused);
    EXPECT_EQ(events.back().payload, DownloadError(Interrupted{}));
    EXPECT_FALSE(events.back().speed);
    std::uint64_t kept = fs::file_size(paths.part);
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 100'000u);
    EXPECT_EQ(read_file(paths.part), content.substr(0, kept));
    EXPECT_EQ(read_sidecar(paths.meta).value(), (Sidecar{hub_url, sha, content.size()}));
    EXPECT_EQ(resume_offset(request()).value(), kept);

    auto second = run(request());
    ASSERT_TRUE(second) << debug_string(second.error());
    EXPECT_EQ(read_file(dest), content);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-", "bytes=" + std::to_string(kept) + "-"}));
    EXPECT_EQ(events.front().phase, DownloadPhase::Downloading);
    EXPECT_EQ(events.front().done_bytes, kept);
}

TEST_F(Download, StallOfThirtySecondsIsAnInterruption) {
    // Each look at the clock moves it 4 s, so the 0.5 s read timeouts add up
    // to the 30 s limit after a few reads.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    hooks.clock = [now] { return *now += 4s; };
    set_answer([&](const Request& r, int) {
        Reply reply = testing::serve_range(r, content);
        reply.stall_after = 70'000;
        return reply;
    });
    auto r = run(request(plain_url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError(Interrupted{}));
    EXPECT_EQ(fs::file_size(paths.part), 70'000u);
    EXPECT_EQ(events.back().payload, DownloadError(Interrupted{}));
    hub.stop();
}

// Reads that time out well within 30 s of the last data leave the attempt
// running: the body goes on where it stopped.
TEST_F(Download, AShortStallLetsTheTransferGoOn) {
    set_answer([&](const Request& r, int) {
        Reply reply = testing::serve_range(r, content);
        reply.stall_after = 70'000;
        reply.stall_for = 1300ms;  // two timed-out reads of 0.5 s, at least
        return reply;
    });
    auto r = run(request(plain_url));
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(read_file(dest), content);
    EXPECT_EQ(hub.requests().size(), 1u);
}

TEST(StalledTooLong, ThirtyWholeSeconds) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(stalled_too_long(t0, t0 + 29'900ms));
    EXPECT_TRUE(stalled_too_long(t0, t0 + 30s));
}

TEST_F(Download, DownloadedFileWithAWrongDigestIsRemoved) {
    const std::string wrong = model_bytes(content.size(), 99);
    set_answer([&](const Request& r, int) { return testing::serve_range(r, wrong); });
    auto r = run(request());
    ASSERT_FALSE(r);
    DownloadError expected = HashMismatch{sha, to_hex(sha256_bytes(wrong))};
    EXPECT_EQ(r.error(), expected);
    expect_failed_event(expected);
    EXPECT_FALSE(fs::exists(paths.part));
    EXPECT_FALSE(fs::exists(paths.meta));
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Download, IoFailureReachesTheSinkAsTransport) {
    // A folder stands where the temporary sidecar, or the partial file, goes:
    // the sidecar cannot be written, or the partial file cannot be opened.
    for (bool sidecar : {true, false}) {
        SCOPED_TRACE(sidecar);
        const fs::path blocked = sidecar ? tmp : paths.part;
        fs::create_directory(blocked);
        auto r = run(request());
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().kind(), DownloadErrorKind::Io);
        EXPECT_EQ(r.error().as<Io>()->error.os->code, EISDIR);
        EXPECT_EQ(events.back().phase, DownloadPhase::Failed);
        ASSERT_TRUE(events.back().payload);
        EXPECT_EQ(*events.back().payload, DownloadError(Transport{"Is a directory (os error 21)"}));
        EXPECT_TRUE(fs::is_directory(blocked));
        // The sidecar goes first: written when only the partial file is blocked.
        EXPECT_EQ(fs::exists(paths.meta), !sidecar);
        EXPECT_FALSE(fs::exists(dest));
        fs::remove(blocked);
        fs::remove(paths.meta);
    }
}

// A link planted as the partial file or the temporary sidecar of a download
// that resumes (a matching sidecar, a partial file's length to go on from) is
// never written through: the open fails and the file outside stays as it was.
TEST_F(Download, APlantedLinkIsNotWrittenThrough) {
    TempDir outside;
    const fs::path target = outside / "victim";
    for (bool as_part : {true, false}) {
        SCOPED_TRACE(as_part ? ".part" : ".part.meta.tmp");
        remove_partials(paths);
        write_file(target, std::string(1000, '!'));
        if (as_part) {
            fs::create_symlink(target, paths.part);
            ASSERT_TRUE(write_sidecar(paths.meta, Sidecar{plain_url, sha, content.size()}));
        } else {
            leave_partial(1000, plain_url);
            fs::create_symlink(target, tmp);
        }
        auto r = run(request(plain_url));
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().kind(), DownloadErrorKind::Io);
        EXPECT_EQ(r.error().as<Io>()->error.os->code, ELOOP);
        expect_failed_event(r.error());
        EXPECT_EQ(read_file(target), std::string(1000, '!'));
        EXPECT_EQ(hub.requests().back().header("Range"), "bytes=1000-");
        EXPECT_FALSE(fs::exists(dest));
    }
}

// A cancel that comes while the request is under way turns the request's
// failure into the cancel.
TEST_F(Download, AFailedRequestAfterACancelIsTheCancel) {
    set_answer([&](const Request&, int) {
        control.cancel();
        Reply reply;
        reply.status = 404;
        return reply;
    });
    leave_partial(1000);
    auto r = run(request());
    expect_cancelled(r);
}

// A cancel while the file is hashed is seen before the rename.
TEST_F(Download, ACancelDuringVerificationKeepsTheFileOutOfPlace) {
    on_event = [&](const DownloadEvent& e) {
        if (e.phase == DownloadPhase::Verifying) control.cancel();
    };
    auto r = run(request());
    expect_cancelled(r);
    EXPECT_FALSE(fs::exists(dest));
}

// A server that takes the request and never answers: a resumed download ends
// as interrupted after the read timeout of its host, not the connect timeout.
TEST_F(Download, ASilentServerInterruptsAfterTheReadTimeout) {
    set_answer([](const Request& r, int) { return no_answer(r); });
    leave_partial(1000, plain_url);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(request(plain_url));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError(Interrupted{}));
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 500ms + 2s);
    EXPECT_EQ(read_file(paths.part), content.substr(0, 1000));
    hub.stop();
}

// Serves the first answer up to a point and then stalls, so the test can act
// while the download is under way; later answers are whole.
class ControlledDownload : public Download {
protected:
    void SetUp() override {
        set_answer([&](const Request& r, int n) {
            Reply reply = testing::serve_range(r, content);
            if (n == 0) reply.stall_after = 100'000;
            return reply;
        });
    }
    std::future<Result<void, DownloadError>> start() {
        return std::async(std::launch::async, [this] { return run(request(plain_url)); });
    }
};

TEST_F(ControlledDownload, PauseFlushesAndResumeAsksForTheRest) {
    auto job = start();
    wait_for([&] { return seen_bytes.load() > 0; });
    control.pause();
    wait_for([&] { return paused_events.load() == 1; });
    std::uint64_t kept = fs::file_size(paths.part);
    EXPECT_EQ(read_file(paths.part), content.substr(0, kept));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hub.requests().size(), 1u);  // waits, asks for nothing
    control.resume();
    auto r = job.get();
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(read_file(dest), content);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-", "bytes=" + std::to_string(kept) + "-"}));
    EXPECT_EQ(paused_events.load(), 1) << "one Paused event per wait";
    // Paused without payload, then Downloading again.
    auto p = std::find_if(events.begin(), events.end(), [](auto& e) { return e.phase == DownloadPhase::Paused; });
    ASSERT_NE(p, events.end());
    EXPECT_FALSE(p->payload);
    EXPECT_EQ((p + 1)->phase, DownloadPhase::Downloading);
}

TEST_F(ControlledDownload, CancelDuringTransferOrWhilePausedRemovesEverything) {
    for (bool while_paused : {false, true}) {
        SCOPED_TRACE(while_paused);
        fresh_control();
        auto job = start();
        wait_for([&] { return seen_bytes.load() > 0; });
        if (while_paused) {
            control.pause();
            wait_for([&] { return paused_events.load() == 1; });
            EXPECT_TRUE(fs::exists(paths.part));
        }
        control.cancel();
        auto r = job.get();
        expect_cancelled(r);
        EXPECT_FALSE(fs::exists(dest));
    }
}

// The hub takes the request and never answers; its reads may take 5 s. A
// pause while the request is under way does not end it: the request fails
// when the read timeout runs out, and that failure ends the attempt as any
// other would. No plain Paused event is sent and nothing waits for a resume.
TEST_F(Download, APauseLeavesARequestUnderWayToItsReadTimeout) {
    for (bool partial : {true, false}) {
        SCOPED_TRACE(partial);
        fresh_control();
        remove_partials(paths);
        if (partial) leave_partial(1000);
        const std::size_t before = hub.requests().size();
        set_answer([](const Request& r, int) { return no_answer(r); });
        auto job = std::async(std::launch::async, [this] { return run(request()); });
        wait_for([&] { return hub.requests().size() == before + 1; });
        control.pause();
        EXPECT_EQ(job.wait_for(1s), std::future_status::timeout) << "the pause ended the request";
        EXPECT_EQ(paused_events.load(), 0) << "a pause shown while the request waits";
        if (job.wait_for(60s) != std::future_status::ready) {
            control.cancel();  // frees a job that waits for a resume
            job.wait();
            FAIL() << "the download waited for a resume";
        }
        auto r = job.get();
        ASSERT_FALSE(r);
        if (partial) {
            EXPECT_EQ(r.error(), DownloadError(Interrupted{}));
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().phase, DownloadPhase::Paused);
            ASSERT_TRUE(events.back().payload);
            EXPECT_EQ(*events.back().payload, DownloadError(Interrupted{}));
            EXPECT_EQ(read_file(paths.part), content.substr(0, 1000));
        } else {
            EXPECT_EQ(r.error().kind(), DownloadErrorKind::Transport);
            expect_failed_event(r.error());
        }
        for (auto& e : events)
            if (e.phase == DownloadPhase::Paused) {
                EXPECT_TRUE(e.payload) << "a Paused event for the user's pause";
            }
        EXPECT_EQ(hub.requests().size(), before + 1);
    }
    hub.stop();
}

// A pause during a request that then fails ends the call as an interruption;
// the caller's next call finds the control paused and waits. That wait is
// shown by one Paused event, with the bytes present and no speed, and the
// request under way is left to its read timeout as before.
TEST_F(Download, APauseEndedByAnInterruptionIsShownWhenTheNextCallWaits) {
    for (bool resume : {true, false}) {
        SCOPED_TRACE(resume ? "resume" : "cancel");
        fresh_control();
        remove_partials(paths);
        fs::remove(dest);
        leave_partial(1000);
        const std::size_t before = hub.requests().size();
        set_answer([](const Request& r, int) { return no_answer(r); });
        std::atomic<int> shown{0};
        std::optional<DownloadEvent> pause_event;
        on_event = [&](const DownloadEvent& e) {
            if (e.phase != DownloadPhase::Paused || e.payload) return;
            if (!pause_event) pause_event = e;
            ++shown;
        };
        auto job = std::async(std::launch::async, [this] {
            auto first = run(request());
            EXPECT_TRUE(!first && first.error() == DownloadError(Interrupted{}));
            set_answer([this](const Request& r, int) { return testing::serve_range(r, content); });
            return run(request());  // what the caller does after an interruption
        });
        wait_for([&] { return hub.requests().size() == before + 1; });
        control.pause();
        EXPECT_EQ(job.wait_for(1s), std::future_status::timeout);
        EXPECT_EQ(shown.load(), 0) << "shown while the request waits";
        wait_for([&] { return shown.load() == 1; });
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(shown.load(), 1);
        EXPECT_EQ(hub.requests().size(), before + 1) << "asked for bytes while paused";
        // No ASSERT until the job is let go: it waits for the control.
        EXPECT_TRUE(pause_event && pause_event->done_bytes == 1000u && !pause_event->speed)
            << "the Paused event carries the bytes present and no speed";

        if (resume) control.resume();
        else control.cancel();
        auto r = job.get();
        on_event = nullptr;
        EXPECT_EQ(shown.load(), 1) << "one Paused event per wait";
        if (resume) {
            ASSERT_TRUE(r) << debug_string(r.error());
            EXPECT_EQ(read_file(dest), content);
            EXPECT_EQ(hub.requests().back().header("Range"), "bytes=1000-");
        } else {
            expect_cancelled(r);
            EXPECT_EQ(hub.requests().size(), before + 1);
        }
    }
}

// A cancel while the request is under way is seen when the request returns,
// after the hub's 5 s read timeout, not at once.
TEST_F(Download, ACancelIsSeenWhenTheRequestUnderWayReturns) {
    set_answer([](const Request& r, int) { return no_answer(r); });
    leave_partial(1000);
    auto job = std::async(std::launch::async, [this] { return run(request()); });
    wait_for([&] { return hub.requests().size() == 1; });
    control.cancel();
    EXPECT_EQ(job.wait_for(1s), std::future_status::timeout) << "the cancel ended the request";
    auto r = job.get();
    expect_cancelled(r);
    EXPECT_EQ(hub.requests().size(), 1u);
    hub.stop();
}

// One download against a server whose answers never finish their head, with
// its own folder, server and control so that several can run side by side.
class EndlessHead {
public:
    struct Row {
        std::string name;
        std::string url;
        bool via_delivery = false;  // the hub redirects; the delivery host drips
        std::chrono::milliseconds drip;  // within the read timeout of the URL's host
        bool partial = false;
        bool cancel = false;  // half a second into the wait for the head
        DownloadError expected;
    };

    explicit EndlessHead(Row row)
        : row_(std::move(row)), hub_([this](const Request& r) {
              if (row_.via_delivery && r.host == hub_host)
                  return testing::redirect(302, "https://" + delivery_host + "/blobs/m");
              Reply reply;
              reply.status = 206;
              reply.drip_head = row_.drip;
              return reply;
          }) {}

    const Row& row() const { return row_; }

    // Runs the download; gives up after `limit`, stopping the server so the
    // job ends, and says so in `hung`.
    void run(std::chrono::seconds limit) {
        if (row_.partial) {
            write_file(paths_.part, content_.substr(0, 1000));
            if (!write_sidecar(paths_.meta, Sidecar{row_.url, sha_, content_.size()})) std::abort();
        }
        auto request = DownloadRequest::make(row_.url, dest_, sha_, content_.size()).value();
        SpaceProbe probe = [](const fs::path&) -> Result<std::uint64_t, IoError> { return std::uint64_t{1} << 40; };
        const auto t0 = std::chrono::steady_clock::now();
        auto job = std::async(std::launch::async, [&] {
            return download_resumable(request, control_, probe,
                                      [this](DownloadEvent e) { events.push_back(std::move(e)); }, hub_.hooks());
        });
        if (row_.cancel) {
            while (hub_.requests().empty() && job.wait_for(5ms) == std::future_status::timeout) {
            }
            std::this_thread::sleep_for(500ms);
            control_.cancel();
        }
        if (job.wait_until(t0 + limit) != std::future_status::ready) {
            hung = true;
            hub_.stop();
        }
        result = job.get();
        took = std::chrono::steady_clock::now() - t0;
        if (!hung) requests = hub_.requests();
    }

    std::optional<std::string> part() const {
        if (!fs::exists(paths_.part)) return std::nullopt;
        return read_file(paths_.part);
    }
    bool has_meta() const { return fs::exists(paths_.meta); }
    std::string first_bytes() const { return content_.substr(0, 1000); }

    Result<void, DownloadError> result;
    std::chrono::steady_clock::duration took{};
    bool hung = false;
    std::vector<DownloadEvent> events;
    std::vector<Request> requests;

private:
    Row row_;
    TempDir dir_;
    fs::path dest_ = dir_ / "m.gguf";
    PartialPaths paths_ = partial_paths(dest_).value();
    std::string content_ = model_bytes(10'000);
    std::string sha_ = to_hex(sha256_bytes(content_));
    TransferControl control_;
    LocalHub hub_;
};

// A server that sends a status line and then header lines, each within the
// read timeout, never ending the head: the wait for the head ends after the
// 30 s a transfer may go without progress, and the attempt ends as a request
// that timed out would. The rows run side by side, each on its own server.
TEST(HeadThatNeverEnds, EndsTheAttemptAfterThirtySeconds) {
    const Transport timed_out{"timed out waiting for the response"};
    std::vector<EndlessHead::Row> rows = {
        {"hub, partial file present", hub_url, false, 1s, true, false, Interrupted{}},
        {"hub, nothing downloaded yet", hub_url, false, 1s, false, false, timed_out},
        {"hub, cancelled during the wait", hub_url, false, 1s, true, true, Cancelled{}},
        {"hub's delivery host, partial file present", hub_url, true, 1s, true, false, Interrupted{}},
        // A tenth of the 0.5 s read timeout, so that a busy machine cannot
        // stretch one gap past it.
        {"other host, partial file present", plain_url, false, 50ms, true, false, Interrupted{}},
    };
    std::vector<std::unique_ptr<EndlessHead>> runs;
    for (auto& row : rows) runs.push_back(std::make_unique<EndlessHead>(row));
    std::vector<std::future<void>> running;
    for (auto& run : runs) running.push_back(std::async(std::launch::async, [&run] { run->run(45s); }));
    for (auto& f : running) f.wait();

    for (const auto& run : runs) {
        const auto& row = run->row();
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(run->hung) << "the head was still awaited after 45 s";
        if (run->hung) continue;
        ASSERT_FALSE(run->result);
        EXPECT_EQ(run->result.error(), row.expected) << debug_string(run->result.error());
        EXPECT_GE(run->took, stall_limit);
        ASSERT_FALSE(run->events.empty());
        const DownloadEvent& last = run->events.back();
        if (row.expected == DownloadError(Interrupted{})) {
            EXPECT_EQ(last.phase, DownloadPhase::Paused);
            EXPECT_EQ(last.payload, DownloadError(Interrupted{}));
            EXPECT_EQ(run->part(), run->first_bytes());
            EXPECT_TRUE(run->has_meta());
        } else {
            EXPECT_EQ(last.phase, DownloadPhase::Failed);
            EXPECT_EQ(last.payload, copy_for_event(row.expected));
            EXPECT_FALSE(run->part());
            EXPECT_FALSE(run->has_meta());
        }
        std::vector<std::string> hosts;
        for (auto& r : run->requests) hosts.push_back(r.host);
        const std::string first = row.url == hub_url ? hub_host : plain_host;
        std::vector<std::string> expected_hosts = {first};
        if (row.via_delivery) expected_hosts.push_back(delivery_host);
        EXPECT_EQ(hosts, expected_hosts);
    }
}

}  // namespace
}  // namespace ossilan::fetch::test
