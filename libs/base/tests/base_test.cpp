#include <gtest/gtest.h>

#include <string>

#include "ossilan/base/os_error.h"
#include "ossilan/base/result.h"

namespace ossilan {
namespace {

Result<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') return std::unexpected(std::string("not a digit: ") + c);
    return c - '0';
}

Result<int, std::string> sum_two(char a, char b) {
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
    EXPECT_EQ((OsError{"open", ENOENT}.text()), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ossilan
