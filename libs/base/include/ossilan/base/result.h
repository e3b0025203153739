// Failures as values.
//
// Every fallible function returns `Result<T, E>` (std::expected) and marks it
// [[nodiscard]]. `OSSILAN_TRY(expr)` passes an error up so that calling code
// reads top to bottom:
//
//     Result<Config, OsError> load(const fs::path& p) {
//         auto text = OSSILAN_TRY(read_file(p));
//         return parse(text);
//     }
//
// OSSILAN_TRY uses a GNU statement expression (g++ and clang both accept it);
// the error type of `expr` must convert to the caller's error type.
#pragma once

#include <expected>
#include <utility>

namespace ossilan {

template <typename T, typename E>
using Result = std::expected<T, E>;

}  // namespace ossilan

#define OSSILAN_TRY(expr)                                             \
    ({                                                                \
        auto&& ossilan_try_result_ = (expr);                          \
        if (!ossilan_try_result_)                                     \
            return std::unexpected(std::move(ossilan_try_result_).error()); \
        std::move(ossilan_try_result_).value();                       \
    })
