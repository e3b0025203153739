// Failure values of the model download library.
//
// `IoError` is a file, folder or space failure: either a system error (the
// call and errno) or one the library makes itself with a kind and a fixed
// text. `DownloadError` is the one error of the library; callers switch over
// `DownloadError::kind()` (no `default:`) to turn it into an error name.
//
//     auto r = download_resumable(request, control, probe, sink);
//     if (!r) switch (r.error().kind()) { case DownloadErrorKind::Cancelled: ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ossilan/base/os_error.h"

namespace ossilan::fetch {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    TimedOut,
    WouldBlock,
    Interrupted,
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::optional<OsError> os;  // set for a system error
    std::string message;        // the fixed text of an error made here

    // A system error; the kind follows errno.
    static IoError from_errno(std::string_view call);
    static IoError from_code(std::string_view call, int code);
    // An error of our own with its text.
    static IoError make(IoErrorKind kind, std::string message);

    // The system's "<message> (os error N)", or the text of our own error.
    std::string text() const;

    friend bool operator==(const IoError&, const IoError&) = default;
};

std::string_view kind_name(IoErrorKind kind);

// The variants of `DownloadError`, in their fixed order.
namespace download_error {
struct InsufficientDisk {
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    friend bool operator==(const InsufficientDisk&, const InsufficientDisk&) = default;
};
struct HashMismatch {
    std::string expected;  // digest text
    std::string actual;    // digest text
    friend bool operator==(const HashMismatch&, const HashMismatch&) = default;
};
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Interrupted {
    friend bool operator==(const Interrupted&, const Interrupted&) = default;
};
struct BadSha256 {
    friend bool operator==(const BadSha256&, const BadSha256&) = default;
};
struct BadUrl {
    std::string url;  // the refused text, unchanged
    friend bool operator==(const BadUrl&, const BadUrl&) = default;
};
struct SizeMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
};
struct HttpStatus {
    std::uint16_t status = 0;
    std::string detail;
    friend bool operator==(const HttpStatus&, const HttpStatus&) = default;
};
struct Transport {
    std::string detail;
    friend bool operator==(const Transport&, const Transport&) = default;
};
struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
};
}  // namespace download_error

// Numbered as the variants of `DownloadError::Value`.
enum class DownloadErrorKind : std::uint8_t {
    InsufficientDisk,
    HashMismatch,
    Cancelled,
    Interrupted,
    BadSha256,
    BadUrl,
    SizeMismatch,
    HttpStatus,
    Transport,
    Io,
};

struct DownloadError {
    using Value = std::variant<download_error::InsufficientDisk, download_error::HashMismatch,
                               download_error::Cancelled, download_error::Interrupted,
                               download_error::BadSha256, download_error::BadUrl,
                               download_error::SizeMismatch, download_error::HttpStatus,
                               download_error::Transport, download_error::Io>;
    Value value;

    template <typename V>
        requires std::is_constructible_v<Value, V&&>
    DownloadError(V&& v) : value(std::forward<V>(v)) {}
    DownloadError(IoError e) : value(download_error::Io{std::move(e)}) {}

    DownloadErrorKind kind() const { return static_cast<DownloadErrorKind>(value.index()); }
    // The variant's fields, or nullptr when the error is another variant.
    template <typename V>
    const V* as() const {
        return std::get_if<V>(&value);
    }

    friend bool operator==(const DownloadError&, const DownloadError&) = default;
};

// Diagnostic form: the variant name, then its fields by name in braces
// (`SizeMismatch { expected: 10, actual: 9 }`); for `Io` the error's text in
// parentheses (`Io(No such file or directory (os error 2))`).
// Never shown to the user.
std::string debug_string(const DownloadError& error);

}  // namespace ossilan::fetch
