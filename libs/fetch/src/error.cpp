/*
 * Builds I/O errors from system error codes or plain messages, names their kinds, and writes a
 * debug text for each kind of download error. Errno values are sorted into a few kinds, and the OS
 * code is kept for the error's text.
 */
#include "ossilan/fetch/error.h"

#include <cerrno>

#include "text.h"

namespace ossilan::fetch {
namespace {

// Codes not listed here, such as ENOSPC, all become Other.
IoErrorKind kind_of_errno(int code) {
    switch (code) {
    case ENOENT: case ENOTDIR: return IoErrorKind::NotFound;
    case EACCES: case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Other;
    }
}

}  // namespace

// Reads errno when called, so it must come right after the failing call, before anything else can
// change errno.
IoError IoError::from_errno(std::string_view call) { return from_code(call, errno); }

// The kind follows from the code; the call name and code are kept so text() can describe the
// system error.
IoError IoError::from_code(std::string_view call, int code) {
    return IoError{kind_of_errno(code), OsError{call, code}, {}};
}

IoError IoError::make(IoErrorKind kind, std::string message) { return IoError{kind, std::nullopt, std::move(message)}; }

std::string IoError::text() const { return os ? os->text() : message; }

std::string_view kind_name(IoErrorKind kind) {
    switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Other: return "Other";
    }
    // Reached only by a value outside the listed enumerators, such as one cast from an integer.
    return "Other";
}

// A struct-like text with quoted strings: InsufficientDisk with needed 100 and available 40 gives
// "InsufficientDisk { needed: 100, available: 40 }".
std::string debug_string(const DownloadError& error) {
    using namespace download_error;
    using detail::quoted;
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    switch (error.kind()) {
    case DownloadErrorKind::InsufficientDisk: {
        auto& e = *error.as<InsufficientDisk>();
        return "InsufficientDisk { needed: " + n(e.needed) + ", available: " + n(e.available) + " }";
    }
    case DownloadErrorKind::HashMismatch: {
        auto& e = *error.as<HashMismatch>();
        return "HashMismatch { expected: " + quoted(e.expected) + ", actual: " + quoted(e.actual) + " }";
    }
    case DownloadErrorKind::Cancelled: return "Cancelled";
    case DownloadErrorKind::Interrupted: return "Interrupted";
    case DownloadErrorKind::BadSha256: return "BadSha256";
    case DownloadErrorKind::BadUrl: return "BadUrl { url: " + quoted(error.as<BadUrl>()->url) + " }";
    case DownloadErrorKind::SizeMismatch: {
        auto& e = *error.as<SizeMismatch>();
        return "SizeMismatch { expected: " + n(e.expected) + ", actual: " + n(e.actual) + " }";
    }
    case DownloadErrorKind::HttpStatus: {
        auto& e = *error.as<HttpStatus>();
        return "HttpStatus { status: " + n(e.status) + ", detail: " + quoted(e.detail) + " }";
    }
    case DownloadErrorKind::Transport:
        return "Transport { detail: " + quoted(error.as<Transport>()->detail) + " }";
    // The I/O error's own text, unquoted, inside the parentheses.
    case DownloadErrorKind::Io: return "Io(" + error.as<Io>()->error.text() + ")";
    }
    return "?";
}

}  // namespace ossilan::fetch
