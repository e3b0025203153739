/*
 * Tests the base library's pieces through small cases. They check that OSSILAN_TRY passes values
 * on and hands back the first error, and that OsError::text joins the system message with the
 * code. The UTF-8 tests cover validity and lossy repair with one replacement character per maximal
 * invalid run, and the JSON pass that replaces only unpaired surrogate escapes. The data folder
 * tests drive the folder choice through injected inputs and then once through the real
 * environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "ossilan/base/os_error.h"
#include "ossilan/base/result.h"
#include "ossilan/base/user_data_dir.h"
#include "ossilan/base/utf8.h"

namespace ossilan {
namespace {

// Fails for any character outside '0'..'9' and names that character in the error, so a test can
// tell which argument failed.
Result<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') return std::unexpected(std::string("not a digit: ") + c);
    return c - '0';
}

Result<int, std::string> sum_two(char a, char b) {
    // The cases below expect the error of the first argument that does not parse; with 'x' and '3'
    // the text names x.
    int x = OSSILAN_TRY(parse_digit(a));
    int y = OSSILAN_TRY(parse_digit(b));
    return x + y;
}

TEST(Result, TryPassesValuesAndFirstError) {
    EXPECT_EQ(sum_two('2', '3'), 5);
    EXPECT_EQ(sum_two('x', '3').error(), "not a digit: x");
    EXPECT_EQ(sum_two('2', 'y').error(), "not a digit: y");
}

TEST(OsError, TextCarriesMessageAndCode) {
    // The expected text is the GNU message for ENOENT followed by its Linux value, 2.
    EXPECT_EQ((OsError{"open", ENOENT}.text()), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ossilan

namespace ossilan {
namespace {

// One UTF-8 input with its expected validity and its expected output from utf8_lossy.
struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
};

TEST(Utf8, ValidityAndOneReplacementPerMaximalInvalidSequence) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Invalid runs are split at the first byte that cannot continue them. "\xE2\x82z" is one run
    // plus 'z', but "\xED\xA0\x80" gives three replacements because A0 may not follow ED and then
    // each continuation byte stands alone.
    const Utf8Case cases[] = {
        {"ascii", "plain", true, "plain"},
        {"multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"stray_continuation", "a\x80" "b", false, "a" + fffd + "b"},
        {"truncated_three_byte", "a\xE2\x82", false, "a" + fffd},
        {"truncated_then_ascii", "\xE2\x82z", false, fffd + "z"},
        {"overlong", "\xC0\xAF", false, fffd + fffd},
        {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
        {"beyond_max", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"invalid_lead", "\xFF", false, fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
    }
}

TEST(Utf8, JsonTextKeepsPairsAndReplacesUnpairedSurrogateEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(["plain", "\u00e9\n"])", R"(["plain", "\u00e9\n"])"},
        {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},             // a pair stays
        {R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},
        {R"("\ud800")", R"("\ufffd")"},                          // high half alone
        {R"("a\ud800b")", R"("a\ufffdb")"},
        {R"("\udc00")", R"("\ufffd")"},                          // low half alone
        {R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},              // halves in the wrong order
        {R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"},  // the second high half pairs
        {R"("\ud800\n")", R"("\ufffd\n")"},
        {R"({"\ud800": "\ud800"})", R"({"\ufffd": "\ufffd"})"},    // keys too
        {R"("\\ud800")", R"("\\ud800")"},                        // an escaped backslash, then text
        {R"("\\\ud800")", R"("\\\ufffd")"},
        {R"("\ud80")", R"("\ud80")"},                            // not an escape: left to the reader
        {"\"a\xFF\"", "\"a\xEF\xBF\xBD\""},                      // invalid UTF-8
        {"\"\\ud800", "\"\\ufffd"},
        {"\"\\", "\"\\"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(json_text_lossy(in), out) << in;
}

}  // namespace
}  // namespace ossilan

namespace ossilan {
namespace {

// One call of user_data_dir_from: the two environment values, what the password entry callback
// returns, the expected folder and whether the callback must be called.
struct DataDirCase {
    const char* name;
    const char* xdg;      // null: unset
    const char* home;     // null: unset
    std::string account;  // home of the password entry; "" when there is none
    std::optional<std::string> expected;
    bool asks_account;
};

TEST(UserDataDir, PrefersAnAbsoluteXdgThenHomeThenThePasswordEntry) {
    // The callback is expected only where HOME is unset, empty or relative. An XDG value that is
    // not absolute is ignored, and a relative password home gives no folder.
    const DataDirCase cases[] = {
        {"xdg", "/srv/xdg", "/home/ann", "/home/pw", "/srv/xdg", false},
        {"xdg_with_nothing_else", "/srv/xdg", nullptr, "", "/srv/xdg", false},
        {"xdg_empty", "", "/home/ann", "/home/pw", "/home/ann/.local/share", false},
        {"xdg_relative", "rel/xdg", "/home/ann", "/home/pw", "/home/ann/.local/share", false},
        {"xdg_unset", nullptr, "/home/ann", "/home/pw", "/home/ann/.local/share", false},
        {"home_empty", nullptr, "", "/home/pw", "/home/pw/.local/share", true},
        {"home_relative", nullptr, "ann", "/home/pw", "/home/pw/.local/share", true},
        {"home_unset", "rel", nullptr, "/home/pw", "/home/pw/.local/share", true},
        {"nothing", nullptr, nullptr, "", std::nullopt, true},
        {"account_relative", "", "", "pw", std::nullopt, true},
    };
    for (const auto& c : cases) {
        bool asked = false;
        // The lambda records whether the password entry was consulted, so the test checks that it
        // is asked lazily.
        auto got = detail::user_data_dir_from(c.xdg, c.home, [&] {
            asked = true;
            return c.account;
        });
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(*got, std::filesystem::path(*c.expected)) << c.name;
        }
        EXPECT_EQ(asked, c.asks_account) << c.name;
    }
}

TEST(UserDataDir, ReadsTheEnvironment) {
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/srv/data-home", 1);
    auto got = user_data_dir();
    // The earlier value is put back before the check, so later tests see the same environment
    // whatever this one finds.
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(got, std::filesystem::path("/srv/data-home"));
}

}  // namespace
}  // namespace ossilan
