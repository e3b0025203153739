// The configuration: its constant values, the embedded tables, and the
// configuration thread with its 8 MiB stack and failures.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <set>
#include <stdexcept>

#include <ossilan/webapp/assets.h>

#include "context.h"
#include "embedded.h"

namespace ossilan::desktop {
namespace {

// Checks that application_context, given the embedded page table and window icons, yields one
// fixed application configuration, and that those two embedded tables hold what the shell expects.
// It also covers run_context_thread. Its body runs on a thread with an 8 MiB stack whatever the
// process default is. A thread that cannot be created comes back as ThreadStartFailed with the
// system error code. A body that throws, or returns an error, comes back as ContextFailed with
// that text. The thread-creation failure is provoked in a re-executed copy of the test binary
// whose address space is capped.
TEST(Context, ConstantsOfTheApplication) {
    auto c = application_context(page_assets(), window_icons());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->product_name, "Ossilan");
    EXPECT_EQ(c->version_text, "0.1.1");
    EXPECT_EQ(c->version, (webapp::SemVer{0, 1, 1}));
    EXPECT_EQ(c->identifier, "app.ossilan.desktop");
    ASSERT_EQ(c->windows.size(), 1u);
    const auto& w = c->windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.start_path, "/index.html");
    EXPECT_EQ(w.title, "Ossilan");
    // Width and height are compared as pairs, so a failure prints both numbers of the window size
    // together.
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(960, 640));
    EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(520, 480));
    EXPECT_TRUE(w.resizable);
    EXPECT_FALSE(w.centered);
    EXPECT_EQ(c->security_policy,
              "default-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'");
    EXPECT_EQ(c->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                         "icons/128x128@2x.png", "icons/icon.icns",
                                                         "icons/icon.ico"}));
    EXPECT_EQ(c->capability.identifier, "desktop");
    EXPECT_EQ(c->capability.description, "Ossilan desktop shell");
    EXPECT_EQ(c->capability.windows, std::vector<std::string>{"main"});
    // The default sets of the nine shell modules, in order.
    EXPECT_EQ(c->capability.permissions,
              (std::vector<std::string>{"path:default", "event:default", "window:default",
                                        "webview:default", "app:default", "image:default",
                                        "resources:default", "menu:default", "tray:default"}));
    EXPECT_EQ(c->front_end_dir, "ui");
    EXPECT_TRUE(c->global_script_interface);
}

TEST(Context, PageTableHoldsTheStartPageAndDecompresses) {
    auto table = page_assets();
    ASSERT_NE(webapp::find_asset(table, "/index.html"), nullptr);
    // Every entry must decompress, and to exactly its recorded size, so an entry whose compressed
    // bytes and size field disagree fails here with its path.
    for (const auto& a : table) {
        auto bytes = webapp::decompress(a);
        ASSERT_TRUE(bytes) << a.path;
        EXPECT_EQ(bytes->size(), a.size) << a.path;
    }
    const std::set<std::string> expected = {
        "/index.html", "/desktop.css", "/shared/tokens.css", "/shared/components.css",
        "/shared/copy.js", "/orvel.js", "/onboarding.js", "/directory-data.js", "/library.js",
        "/setup.js", "/desktop.js", "/shared/eclipse.svg", "/shared/portrait.webp",
        "/shared/inter-latin-wght-normal.woff2", "/shared/ibm-plex-mono-latin-400-normal.woff2",
        "/shared/space-grotesk-latin-600-normal.woff2", "/shared/jacquard-24-latin-400-normal.woff2",
        "/shared/inter-LICENSE.txt", "/shared/ibm-plex-mono-LICENSE.txt",
        "/shared/space-grotesk-LICENSE.txt", "/shared/jacquard-24-LICENSE.txt", "/shared/NOTICE",
        "/directory-license.txt"};
    // Set equality demands exactly the listed paths: a missing page and an unexpected extra one
    // both fail.
    std::set<std::string> got;
    for (const auto& a : table) got.insert(std::string(a.path));
    EXPECT_EQ(got, expected);
}

TEST(Context, WindowIconsAreSixSquarePngsFrom16To256) {
    auto icons = window_icons();
    ASSERT_EQ(icons.size(), 6u);
    std::set<unsigned> sizes;
    for (const auto& icon : icons) {
        auto png = webapp::decompress(icon);
        ASSERT_TRUE(png);
        // A PNG keeps its width and height as big-endian 32-bit values at bytes 16 and 20, after
        // the 8-byte signature and the IHDR length and type, so at least 24 bytes must exist
        // before be32(20) reads them.
        ASSERT_GT(png->size(), 24u);
        // Bytes 1 to 3 of the PNG signature spell "PNG"; byte 0 is skipped.
        EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
        // Reads four bytes most significant first: for example, the bytes 00 00 01 00 give 256.
        auto be32 = [&](std::size_t at) {
            return (unsigned((*png)[at]) << 24) | (unsigned((*png)[at + 1]) << 16) |
                   (unsigned((*png)[at + 2]) << 8) | unsigned((*png)[at + 3]);
        };
        EXPECT_EQ(be32(16), be32(20)) << icon.path;  // square
        sizes.insert(be32(16));
    }
    // Six icons giving six set entries means every icon has a different size.
    EXPECT_EQ(sizes, (std::set<unsigned>{16, 32, 48, 64, 128, 256}));
}

TEST(ContextThread, RunsWithAnEightMebibyteStack) {
    // Threads here get an 8 MiB stack by default (the usual stack limit), so
    // the default is made smaller for this test: only a thread that asks for
    // its own size still gets 8 MiB.
    pthread_attr_t small;
    // The process default is lowered to 1 MiB, so a thread that merely inherited the default would
    // report 1 MiB rather than 8 MiB.
    ASSERT_EQ(pthread_getattr_default_np(&small), 0);
    std::size_t usual = 0;
    // The old default is kept so that it can be put back once the thread has run.
    pthread_attr_getstacksize(&small, &usual);
    ASSERT_EQ(pthread_attr_setstacksize(&small, 1024 * 1024), 0);
    ASSERT_EQ(pthread_setattr_default_np(&small), 0);
    pthread_attr_destroy(&small);

    std::size_t stack = 0;
    auto c = run_context_thread([&stack] {
        pthread_attr_t attr;
        // pthread_getattr_np reports the stack the running thread really has, not a requested
        // value.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return context_thread(page_assets(), window_icons());
    });

    // The default is restored before any assertion, because a failing ASSERT returns early and
    // would leave later tests with the 1 MiB default.
    pthread_attr_t restore;
    pthread_getattr_default_np(&restore);
    pthread_attr_setstacksize(&restore, usual);
    pthread_setattr_default_np(&restore);
    pthread_attr_destroy(&restore);

    ASSERT_TRUE(c);
    EXPECT_EQ(c->product_name, "Ossilan");
    // 8 × 1024 × 1024 = 8,388,608 bytes.
    EXPECT_EQ(stack, 8u * 1024 * 1024);
}

// The child half of the next test, in a fresh process: glibc keeps the stacks
// of ended threads for reuse, so only a process that never ran a thread has to
// map a new 8 MiB stack. Its address space is capped just above what it uses.
int start_without_room_for_a_stack() {
    long pages = 0, resident = 0;
    // The first statm field is the process's total size in pages; it is multiplied by the page
    // size to get bytes.
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) return 10;
    std::fclose(f);
    rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    // The cap leaves 1 MiB above current use, which cannot fit an 8 MiB stack, so creating the
    // thread has to fail.
    rlimit limit{used + 1024 * 1024, used + 1024 * 1024};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
    bool ran = false;
    auto c = run_context_thread([&ran]() -> Result<webapp::ApplicationConfig, std::string> {
        ran = true;
        return webapp::ApplicationConfig{};
    });
    // Each early return has its own code from 10 to 15, so a failing exit status shows which check
    // failed; the parent only accepts 0. The body must not have run at all.
    if (c || ran) return 12;
    const auto* failed = std::get_if<ThreadStartFailed>(&c.error());
    if (!failed) return 13;
    // Both EAGAIN and ENOMEM are accepted, as thread creation may fail with either when memory
    // runs out.
    if (failed->error.code != EAGAIN && failed->error.code != ENOMEM) return 14;
    // The error text must end with the code in the form "(os error N)", e.g. "(os error 11)" for
    // code 11.
    if (!failed->error.text().ends_with("(os error " + std::to_string(failed->error.code) + ")"))
        return 15;
    return 0;
}

TEST(ContextThread, AThreadThatCannotBeCreatedIsReportedWithItsSystemError) {
    // In the re-executed process the environment variable is set, so the test only runs the child
    // check and exits with its code.
    if (std::getenv("OSSILAN_CONTEXT_CHILD")) _exit(start_without_room_for_a_stack());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("OSSILAN_CONTEXT_CHILD", "1", 1);
        // exec replaces the forked image with a fresh copy of the test binary, filtered to this
        // one test, so no thread stacks cached by earlier tests remain in it.
        execl("/proc/self/exe", "desktop_tests",
              "--gtest_filter=ContextThread.AThreadThatCannotBeCreatedIsReportedWithItsSystemError",
              static_cast<char*>(nullptr));
        // Exit code 9 means exec itself failed.
        _exit(9);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exiting normally, rather than dying from a signal, is required before the exit code is
    // compared with 0.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ContextThread, AFailureOfTheBodyIsReportedNotBuilt) {
    // A thrown exception becomes ContextFailed whose report is the exception's message.
    auto thrown = run_context_thread([]() -> Result<webapp::ApplicationConfig, std::string> {
        throw std::runtime_error("assembly failed");
    });
    ASSERT_FALSE(thrown);
    ASSERT_TRUE(std::holds_alternative<ContextFailed>(thrown.error()));
    EXPECT_EQ(std::get<ContextFailed>(thrown.error()).report, "assembly failed");

    // A returned error string reaches the report unchanged, in the same ContextFailed form.
    auto refused = run_context_thread([]() -> Result<webapp::ApplicationConfig, std::string> {
        return std::unexpected(std::string("invalid version 0.1"));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<ContextFailed>(refused.error()).report, "invalid version 0.1");
}

}  // namespace
}  // namespace ossilan::desktop
