/*
 * Turns a request's method, target and upgrade flag into a Route. route() checks the method, drops
 * the query, then tries API paths, upgrades, fixed paths and assets in that order. API paths go to
 * api_route(), which splits the path, checks its shape and then its parts from left to right, so
 * the first bad part decides the error.
 */
#include "relay/routes.h"

#include "relay/request.h"
#include "text/text.h"

#include <string>
#include <vector>

namespace corvane::relay {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

Route api_error(int status, std::string sentence) {
    return {Route::To::api_error, nullptr, {}, status, std::move(sentence)};
}

// `rest` is the path after "/api/".
Route api_route(std::string_view rest) {
    // Split before decoding, so an encoded slash stays inside the room's part; a trailing slash
    // adds an empty part, which makes "rooms/R/sessions/" a 404.
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const auto slash = rest.find('/', at);
        parts.push_back(rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    // rooms / ROOM / sessions [/ S.csv | / S / laps [/ N[.csv]]]
    const std::size_t n = parts.size();
    const bool shape =
        n >= 3 && n <= 6 && parts[0] == "rooms" && parts[2] == "sessions" && (n < 5 || parts[4] == "laps");
    if (!shape || (n == 4 && !parts[3].ends_with(".csv"))) return api_error(404, "There is no such API path.");
    Route r{Route::To::api};
    ApiTarget& a = r.api;
    const auto room = percent_decode(parts[1], false);
    if (!room || !valid_room(*room))
        return api_error(400, "The room in the path must be 1 to 64 characters, percent-encoded.");
    a.room = *room;
    if (n == 3) return r;
    std::string_view session = parts[3];
    // A bare ".csv" leaves an empty id here, which all_digits() refuses.
    if (n == 4) session.remove_suffix(4);
    if (!all_digits(session) || session.size() > 20)
        return api_error(400, "The session in the path must be a session id, as the session list gives it.");
    a.session = std::string(session);
    a.what = n == 4 ? ApiTarget::What::session_csv : ApiTarget::What::laps;
    if (n != 6) return r;
    std::string_view lap = parts[5];
    a.what = ApiTarget::What::lap;
    if (lap.ends_with(".csv")) {
        lap.remove_suffix(4);
        a.what = ApiTarget::What::lap_csv;
    }
    // The digit check comes first, so lap[0] exists; at most six digits keep std::stoi at 999999
    // or less, and barring a leading zero refuses both 0 and 007.
    if (!all_digits(lap) || lap.size() > 6 || lap[0] == '0')
        return api_error(400, "The lap in the path must be a whole number from 1.");
    a.lap = std::stoi(std::string(lap));
    return r;
}

}  // namespace

Route route(std::string_view method, std::string_view target, bool upgrade) {
    using To = Route::To;
    // HEAD passes on ordinary requests, but an upgrade must be a GET.
    if (method != "GET" && (method != "HEAD" || upgrade)) return {To::method_not_allowed};
    const std::string_view path = target.substr(0, target.find('?'));
    if (!upgrade && path.starts_with("/api/")) return api_route(path.substr(5));
    if (upgrade) {
        if (path == "/ws") return {To::sender};
        if (path == "/watch") return {To::viewer};
        return {To::not_found};
    }
    if (path == "/healthz") return {To::health};
    if (path == "/metrics") return {To::metrics};
    bool page = path == "/";
    if (path.starts_with("/room/")) {
        const auto room = percent_decode(path.substr(6), false);
        page = room && valid_room(*room);
    }
    const Asset* asset = nullptr;
    if (page) {
        asset = find_asset("index.html");
    } else if (path.starts_with("/static/")) {
        asset = find_asset(path.substr(8));
    }
    // The asset is still null for an invalid room, an unknown path or a file that was not found.
    if (!asset) return {To::not_found};
    return {To::asset, asset};
}

}  // namespace corvane::relay
