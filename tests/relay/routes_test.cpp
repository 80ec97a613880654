// The route table as a function of the request line, without sockets.
#include <gtest/gtest.h>

#include "relay/routes.h"

using namespace corvane::relay;
using To = Route::To;

TEST(Routes, EveryPathGoesWhereTheTableSays) {
    struct Case {
        const char* method;
        const char* target;
        bool upgrade;
        To to;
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
        SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.upgrade ? " (upgrade)" : ""));
        const Route r = route(c.method, c.target, c.upgrade);
        EXPECT_EQ(r.to, c.to);
        if (c.asset) {
            ASSERT_NE(r.asset, nullptr);
            EXPECT_EQ(r.asset->name, c.asset);
        } else {
            EXPECT_EQ(r.asset, nullptr);
        }
    }
}
