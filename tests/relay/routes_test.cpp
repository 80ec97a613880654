// The route table as a function of the request line, without sockets.
#include <gtest/gtest.h>

#include "relay/routes.h"

using namespace corvane::relay;
using To = Route::To;

// Calls route() on its own for each row and checks the destination, plus the file for asset rows.
// The method is judged before the path: DELETE /nowhere must give method_not_allowed, not
// not_found, and HEAD on /ws is refused even with an upgrade.
TEST(Routes, EveryPathGoesWhereTheTableSays) {
    struct Case {
        const char* method;
        const char* target;
        bool upgrade;
        To to;
        // A row that leaves this out also makes a claim: the loop then demands that the route
        // carries no asset.
        const char* asset = nullptr;  // the file served, for To::asset
    };
    const Case cases[] = {
        {"GET", "/ws?room=a&token=t", true, To::sender},
        {"GET", "/watch?room=a", true, To::viewer},
        {"GET", "/healthz", true, To::not_found},  // an upgrade goes to /ws and /watch only
        {"GET", "/", true, To::not_found},
        {"GET", "/ws?room=a", false, To::not_found},  // a sender must upgrade
        {"GET", "/watch?room=a", false, To::not_found},
        {"GET", "/healthz", false, To::health},
        {"GET", "/healthz?verbose=1", false, To::health},  // the query plays no part
        {"GET", "/metrics", false, To::metrics},
        {"GET", "/", false, To::asset, "index.html"},
        {"GET", "/room/246810", false, To::asset, "index.html"},
        {"GET", "/room/a%20b?x=1", false, To::asset, "index.html"},
        {"GET", "/room/", false, To::not_found},     // no room
        {"GET", "/room/%20", false, To::not_found},  // all white space
        {"GET", "/room/%zz", false, To::not_found},  // a malformed escape
        {"GET", "/room/%FF", false, To::not_found},  // not UTF-8
        {"GET", "/static/index.html", false, To::asset, "index.html"},
        {"GET", "/static/../../etc/passwd", false, To::not_found},
        {"GET", "/static/", false, To::not_found},
        {"GET", "/index.html", false, To::not_found},
        {"GET", "/Healthz", false, To::not_found},
        {"GET", "/healthz/", false, To::not_found},
        {"POST", "/healthz", false, To::method_not_allowed},
        {"HEAD", "/healthz", false, To::health},
        {"HEAD", "/ws?room=1", true, To::method_not_allowed},
        {"get", "/", false, To::method_not_allowed},  // methods are case-sensitive
        {"DELETE", "/nowhere", false, To::method_not_allowed},
    };
    for (const Case& c : cases) {
        // The upgrade mark is needed to tell rows apart: "GET /" and "GET /healthz" each stand in
        // the table with and without it.
        SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.upgrade ? " (upgrade)" : ""));
        const Route r = route(c.method, c.target, c.upgrade);
        EXPECT_EQ(r.to, c.to);
        if (c.asset) {
            // ASSERT, because the next line dereferences the pointer; a null here ends the whole
            // test, so later rows are not tried.
            ASSERT_NE(r.asset, nullptr);
            EXPECT_EQ(r.asset->name, c.asset);
        } else {
            EXPECT_EQ(r.asset, nullptr);
        }
    }
}

// A known path shape with a bad part gives 400, an unknown shape 404. So lap 0, a seven-digit lap
// and a 21-digit session are 400, while /sessions/1 with nothing after it is 404.
TEST(Routes, ApiPathsAreCheckedPartByPart) {
    using What = ApiTarget::What;
    struct Case {
        const char* method;
        const char* target;
        To to;
        // This and the next three fields are compared only for To::api rows, so the {} in the
        // error rows is just a filler to reach the status.
        What what = What::sessions;
        const char* room = "";
        const char* session = "";
        int lap = 0;
        int status = 0;  // for To::api_error
    };
    // The path has to be split at its slashes before the parts are decoded: %2F must come out as
    // the room "/", where decoding first would leave an empty room between slashes.
    const Case cases[] = {
        {"GET", "/api/rooms/a%20b/sessions?x=1", To::api, What::sessions, "a b"},
        {"HEAD", "/api/rooms/a/sessions", To::api, What::sessions, "a"},
        {"GET", "/api/rooms/a/sessions/1765800000123/laps", To::api, What::laps, "a", "1765800000123"},
        {"GET", "/api/rooms/a/sessions/17/laps/12", To::api, What::lap, "a", "17", 12},
        {"GET", "/api/rooms/a/sessions/17/laps/3.csv", To::api, What::lap_csv, "a", "17", 3},
        {"GET", "/api/rooms/%2F/sessions/17.csv", To::api, What::session_csv, "/", "17"},
        {"GET", "/api/rooms//sessions", To::api_error, {}, "", "", 0, 400},
        {"GET", "/api/rooms/%zz/sessions", To::api_error, {}, "", "", 0, 400},
        {"GET", "/api/rooms/a/sessions/.csv", To::api_error, {}, "", "", 0, 400},
        {"GET", "/api/rooms/a/sessions/123456789012345678901/laps", To::api_error, {}, "", "", 0, 400},
        {"GET", "/api/rooms/a/sessions/1/laps/0", To::api_error, {}, "", "", 0, 400},
        {"GET", "/api/rooms/a/sessions/1/laps/1234567", To::api_error, {}, "", "", 0, 400},
        {"GET", "/api/rooms/a/sessions/1/laps/.csv", To::api_error, {}, "", "", 0, 400},
        {"GET", "/api/rooms/a/sessions/1", To::api_error, {}, "", "", 0, 404},
        {"GET", "/api/rooms/a/sessions/1/lap/1", To::api_error, {}, "", "", 0, 404},
        {"GET", "/api/rooms/a/sessions/", To::api_error, {}, "", "", 0, 404},
        {"GET", "/api/", To::api_error, {}, "", "", 0, 404},
        {"POST", "/api/rooms/a/sessions", To::method_not_allowed},
        {"HEAD", "/metrics", To::metrics},  // HEAD is answered as GET, without the body
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const Route r = route(c.method, c.target, false);
        ASSERT_EQ(r.to, c.to);
        if (c.to == To::api) {
            EXPECT_EQ(r.api.what, c.what);
            EXPECT_EQ(r.api.room, c.room);
            EXPECT_EQ(r.api.session, c.session);
            // Parts a path does not have must stay at their defaults: the laps list expects lap 0,
            // and the sessions list an empty session as well.
            EXPECT_EQ(r.api.lap, c.lap);
        }
        if (c.to == To::api_error) {
            EXPECT_EQ(r.status, c.status);
            // An empty error text fails here too, since it does not end with a full stop.
            EXPECT_TRUE(r.error.ends_with(".")) << r.error;
        }
    }
    // Stands apart because the loop passes false for the upgrade in every row. The answer is the
    // plain not_found, not an api_error.
    EXPECT_EQ(route("GET", "/api/rooms/a/sessions", true).to, To::not_found);  // no upgrade to the API
}
