/*
 * Checks the version text and the start page of the configuration, returning an error text naming
 * the whole input on any fault. parse_semver splits at the first two dots and passes each part to
 * the number helper.
 */
#include <ossilan/webapp/config.h>

#include <charconv>

namespace ossilan::webapp {

namespace {
Result<std::uint64_t, std::string> number(std::string_view part, std::string_view whole) {
    std::uint64_t v = 0;
    auto bad = [&] { return std::unexpected("invalid version " + std::string(whole)); };
    // "0" passes, "01" and "" do not.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return bad();
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc{} || end != part.data() + part.size()) return bad();
    return v;
}
}  // namespace

Result<SemVer, std::string> parse_semver(std::string_view text) {
    auto a = text.find('.');
    if (a == std::string_view::npos) return std::unexpected("invalid version " + std::string(text));
    auto b = text.find('.', a + 1);
    if (b == std::string_view::npos) return std::unexpected("invalid version " + std::string(text));
    SemVer v;
    v.major = OSSILAN_TRY(number(text.substr(0, a), text));
    v.minor = OSSILAN_TRY(number(text.substr(a + 1, b - a - 1), text));
    v.patch = OSSILAN_TRY(number(text.substr(b + 1), text));
    return v;
}

Result<std::string, std::string> parse_start_page(std::string_view text) {
    auto bad = [&] { return std::unexpected("invalid start page " + std::string(text)); };
    if (text.empty() || text[0] == '/' || text.find(':') != std::string_view::npos ||
        text.find('\\') != std::string_view::npos)
        return bad();
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#') return bad();
    // "sub/page.html" becomes "/sub/page.html".
    return "/" + std::string(text);
}

}  // namespace ossilan::webapp
