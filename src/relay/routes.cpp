#include "relay/routes.h"

#include "relay/request.h"
#include "text/text.h"

namespace corvane::relay {

Route route(std::string_view method, std::string_view target, bool upgrade) {
    using To = Route::To;
    if (method != "GET" && (method != "HEAD" || upgrade)) return {To::method_not_allowed};
    const std::string_view path = target.substr(0, target.find('?'));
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
    if (!asset) return {To::not_found};
    return {To::asset, asset};
}

}  // namespace corvane::relay
