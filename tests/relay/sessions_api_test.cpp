// The relay keeping what it relays: a sender streams the stand-in car's laps faster than real time, a viewer
// hears of each lap as it completes, and the sessions API serves the same laps and their samples back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "relay/rooms.h"
#include "relay/server.h"
#include "telemetry/packet.h"
#include "telemetry/simulated_source.h"
#include "test_env.h"
#include "ws_test_client.h"

using namespace corvane;
using namespace corvane::relay;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using corvane::testing::eventually;
using corvane::testing::WsTestClient;

namespace {

constexpr double kStep = 0.05;  // seconds of the car's time between two packets

// A folder of the test's own, removed with it.
struct TempDir {
    TempDir() {
        static std::atomic<int> n{0};
        path = std::filesystem::temp_directory_path() /
               ("corvane-sessions-api-" + std::to_string(getpid()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

RelayConfig recording_config(const std::filesystem::path& data_dir) {
    RelayConfig c;
    c.port = 0;
    c.threads = 2;
    c.data_dir = data_dir.string();
    c.sender_rate = c.sender_burst = 1e6;  // the laps come faster than real time
    c.viewer_queue = 1 << 16;              // and the viewer must miss none of them
    return c;
}

struct Reply {
    int status = 0;
    std::string type, disposition, encoding, length, body;
};

Reply request(unsigned short port, const std::string& target, http::verb method = http::verb::get) {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(false);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(256 << 20);
    if (method == http::verb::head) parser.skip(true);
    http::read(stream, buffer, parser);
    const auto& res = parser.get();
    return {static_cast<int>(res.result_int()),
            std::string(res[http::field::content_type]),
            std::string(res[http::field::content_disposition]),
            std::string(res[http::field::transfer_encoding]),
            std::string(res[http::field::content_length]),
            res.body()};
}

std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The packet the stand-in's sender would send at `t` seconds of the car's time, as the sender writes it.
std::string packet_at(const SimulatedCar& car, double t) {
    const CarState s = car.at(t);
    return "{\"ver\": 1, \"t\": " + number(t) + ", \"x_pct\": " + number(s.lap_pct) +
           ", \"vals\": {\"Speed\": " + number(s.speed * MPH_PER_MS) + ", \"Throttle\": " + number(s.throttle) +
           ", \"Brake\": " + number(s.brake) + ", \"Gear\": " + std::to_string(s.gear) +
           ", \"SteeringWheelAngle\": " + number(s.steering) + ", \"RPM\": " + number(s.rpm) + "}}";
}

struct LapSeen {
    std::string session;
    int lap;
    std::string time;  // as written, so that two texts of the same lap compare exactly
    bool valid;
    std::string reason;
};

std::vector<LapSeen> laps_in(const std::string& text, const std::regex& re) {
    std::vector<LapSeen> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.push_back({(*it)[1], std::stoi((*it)[2]), (*it)[3], (*it)[4] == "true", (*it)[5]});
    return out;
}

const std::regex kLapMessage(
    R"re(^\{"relay":"lap","session":"(\d+)","lap":(\d+),"time":([^,]+),"valid":(true|false),"reason":([^,]+),)re");
const std::regex kApiLap(R"re(()\{"lap":(\d+),"time":([^,]+),"valid":(true|false),"reason":([^,]+),)re");

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> row;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, ',');) row.push_back(f);
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST(SessionsApi, LapsReachTheViewerAndTheApiServesThemBack) {
    TempDir dir;
    RelayServer relay(recording_config(dir.path), [](const std::string&) {});
    relay.start();
    const unsigned short port = relay.port();
    const std::string api = "/api/rooms/Monza%201/sessions";

    WsTestClient viewer(port, "/watch?room=Monza%201", WsTestClient::Role::viewer);
    ASSERT_TRUE(viewer.wait_for([](const auto& m) { return !m.empty(); }));  // the room's state: subscribed

    // Three laps and a part: the first started at the line but counts as started mid-lap; the next two timed.
    const SimulatedCar car(7);
    const double end = car.lap_time(0) + car.lap_time(1) + car.lap_time(2) + 10.0;
    std::vector<std::string> sent;
    for (double t = 0; t < end; t += kStep) sent.push_back(packet_at(car, t));
    {
        WsTestClient sender(port, "/ws?room=Monza%201", WsTestClient::Role::sender);
        for (const auto& p : sent) ASSERT_TRUE(sender.send(p)) << sender.close_code() << relay.metrics();

        std::vector<LapSeen> heard;
        ASSERT_TRUE(viewer.wait_for(
            [&](const std::vector<std::string>& messages) {
                heard.clear();
                for (const auto& m : messages)  // thousands of samples: only lap messages go to the regex
                    if (m.starts_with("{\"relay\":\"lap\""))
                        for (auto& l : laps_in(m, kLapMessage)) heard.push_back(l);
                return heard.size() >= 3;
            },
            60s))
            << "laps heard: " << heard.size();
        ASSERT_EQ(heard.size(), 3u);
        const std::string session = heard[0].session;
        EXPECT_FALSE(heard[0].valid);
        EXPECT_EQ(heard[0].reason, "\"first lap\"");
        EXPECT_EQ(heard[0].time, "null");
        for (int i = 1; i < 3; ++i) {
            SCOPED_TRACE("lap " + std::to_string(i + 1));
            EXPECT_EQ(heard[i].session, session);
            EXPECT_EQ(heard[i].lap, i + 1);
            EXPECT_TRUE(heard[i].valid);
            EXPECT_EQ(heard[i].reason, "null");
            // Read between the two packets around the line: within a small part of a step of the car's own.
            EXPECT_NEAR(std::stod(heard[i].time), car.lap_time(static_cast<std::size_t>(i)), kStep / 5);
        }

        // The session, live, with every packet once the store has them.
        Reply list;
        ASSERT_TRUE(eventually(
            [&] {
                list = request(port, api);
                return list.body.find("\"packets\":" + std::to_string(sent.size())) != std::string::npos;
            },
            60s))
            << list.body;
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.type, "application/json");
        EXPECT_NE(list.body.find("{\"room\":\"Monza 1\",\"sessions\":[{\"id\":\"" + session + "\""), std::string::npos);
        EXPECT_NE(list.body.find("\"live\":true,\"laps\":3"), std::string::npos) << list.body;

        // Its laps, as the viewer heard them, the faster timed one best.
        const Reply laps = request(port, api + "/" + session + "/laps");
        ASSERT_EQ(laps.status, 200) << laps.body;
        const auto listed = laps_in(laps.body, kApiLap);
        ASSERT_EQ(listed.size(), 3u) << laps.body;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(listed[i].lap, heard[i].lap);
            EXPECT_EQ(listed[i].time, heard[i].time);
            EXPECT_EQ(listed[i].valid, heard[i].valid);
        }
        const int best = car.lap_time(1) <= car.lap_time(2) ? 2 : 3;
        EXPECT_NE(laps.body.find("\"best\":" + std::to_string(best)), std::string::npos) << laps.body;
        const Reply head = request(port, api + "/" + session + "/laps", http::verb::head);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.length, std::to_string(laps.body.size()));

        // Lap 2's samples as CSV: each row the packet that was sent at that moment of the car's time.
        const Reply csv = request(port, api + "/" + session + "/laps/2.csv");
        ASSERT_EQ(csv.status, 200) << csv.body;
        EXPECT_EQ(csv.type.substr(0, 8), "text/csv");
        EXPECT_NE(csv.disposition.find("attachment; filename=\"Monza_1-" + session + "-lap2.csv\""), std::string::npos)
            << csv.disposition;
        const auto rows = csv_rows(csv.body);
        ASSERT_GT(rows.size(), 1u);
        EXPECT_EQ(rows[0], (std::vector<std::string>{"t", "x_pct", "Speed", "Throttle", "Brake", "Gear",
                                                     "SteeringWheelAngle", "RPM"}));
        EXPECT_NEAR(static_cast<double>(rows.size() - 1), car.lap_time(1) / kStep, 2.0);
        for (std::size_t i = 1; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].size(), 8u) << "row " << i;
            const double car_time = car.lap_time(0) + std::stod(rows[i][0]);
            const auto k = static_cast<std::size_t>(std::llround(car_time / kStep));
            const CarState s = car.at(static_cast<double>(k) * kStep);
            ASSERT_NEAR(std::stod(rows[i][1]), s.lap_pct, 1e-12) << "row " << i;
            ASSERT_NEAR(std::stod(rows[i][2]), s.speed * MPH_PER_MS, 1e-9) << "row " << i;
            ASSERT_EQ(std::stoll(rows[i][5]), s.gear) << "row " << i;
        }

        // The same lap as JSON columns.
        const Reply columns = request(port, api + "/" + session + "/laps/2");
        EXPECT_EQ(columns.status, 200);
        EXPECT_EQ(columns.type, "application/json");
        EXPECT_EQ(columns.body.rfind("{\"room\":\"Monza 1\",\"session\":\"" + session +
                                         "\",\"lap\":2,\"columns\":[\"t\",\"x_pct\",\"Speed\"",
                                     0),
                  0u)
            << columns.body.substr(0, 200);

        // The whole session, chunked: every packet once, with its lap, in order.
        const Reply all = request(port, api + "/" + session + ".csv");
        ASSERT_EQ(all.status, 200) << all.body.substr(0, 200);
        EXPECT_EQ(all.encoding, "chunked");
        EXPECT_NE(all.disposition.find("filename=\"Monza_1-" + session + ".csv\""), std::string::npos);
        const auto session_rows = csv_rows(all.body);
        ASSERT_EQ(session_rows.size(), sent.size() + 1);
        EXPECT_EQ(session_rows[0][0], "lap");
        EXPECT_EQ(session_rows[0].size(), 9u);
        int lap = 1;
        for (std::size_t i = 1; i < session_rows.size(); ++i) {
            const int l = std::stoi(session_rows[i][0]);
            ASSERT_TRUE(l == lap || l == lap + 1) << "row " << i;
            lap = l;
        }
        EXPECT_EQ(lap, 4);  // the one in progress
    }
}

TEST(SessionsApi, PathsThatDoNotFitAnswerWithAnErrorSentence) {
    TempDir dir;
    RelayServer relay(recording_config(dir.path), [](const std::string&) {});
    relay.start();
    struct Case {
        const char* target;
        int status;
    };
    const Case cases[] = {
        {"/api/rooms/a/sessions", 200},
        {"/api/rooms/%20/sessions", 400},           // all white space
        {"/api/rooms/%FF/sessions", 400},           // not UTF-8
        {"/api/rooms/a/sessions/12x/laps", 400},    // a session id is digits
        {"/api/rooms/a/sessions/-1/laps", 400},     //
        {"/api/rooms/a/sessions/1/laps/0", 400},    // laps count from 1
        {"/api/rooms/a/sessions/1/laps/01", 400},   //
        {"/api/rooms/a/sessions/1/laps/1e3", 400},  //
        {"/api/rooms/a/sessions/999/laps", 404},    // no such session
        {"/api/rooms/a/sessions/999/laps/1", 404},  //
        {"/api/rooms/a/sessions/999/laps/1.csv", 404},
        {"/api/rooms/a/sessions/999.csv", 404},     //
        {"/api/rooms/a/sessions/999", 404},         // no such path
        {"/api/rooms/a/laps", 404},                 //
        {"/api/rooms/a/sessions/1/laps/1/x", 404},  //
        {"/api/rooms", 404},                        //
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = request(relay.port(), c.target);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.type, "application/json");
        if (c.status != 200) {
            EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"error":"[A-Z][^"]*\."\})"))) << r.body;
        }
    }
    const Reply post = request(relay.port(), "/api/rooms/a/sessions", http::verb::post);
    EXPECT_EQ(post.status, 405);

    // A relay that keeps nothing says so.
    RelayConfig plain;
    plain.port = 0;
    plain.threads = 1;
    RelayServer bare(plain, [](const std::string&) {});
    bare.start();
    const Reply none = request(bare.port(), "/api/rooms/a/sessions");
    EXPECT_EQ(none.status, 404);
    EXPECT_NE(none.body.find("--data-dir"), std::string::npos) << none.body;
}

}  // namespace

namespace {

// Only the relay speaks as the relay: a sender's text that the page would read as a relay message is refused.
TEST(SessionsApi, ASenderCannotSpeakForTheRelay) {
    struct Case {
        const char* text;
        bool relay;
    };
    const Case cases[] = {
        {R"({"relay":"lap","lap":1})", true},
        {"{ \t\r\n\"relay\" \n: 1}", true},
        {"{\xC2\xA0\"relay\"\xE2\x80\xA8:1}", true},  // the page's \s takes Unicode spaces too
        {R"({"relay":)", true},
        {R"({"ver": 1, "t": 0.5, "relay": 1})", false},
        {R"( {"relay":1})", false},  // not at the start: the page reads it as a packet
        {R"({"relays":1})", false},
        {R"({"relay" 1})", false},
        {R"({relay:1})", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(looks_like_relay_message(c.text), c.relay) << c.text;

    TempDir dir;
    RelayServer relay(recording_config(dir.path), [](const std::string&) {});
    relay.start();
    WsTestClient viewer(relay.port(), "/watch?room=r", WsTestClient::Role::viewer);
    ASSERT_TRUE(viewer.wait_for([](const auto& m) { return !m.empty(); }));
    WsTestClient sender(relay.port(), "/ws?room=r", WsTestClient::Role::sender);
    ASSERT_TRUE(sender.send(R"({"ver": 1, "t": 0, "x_pct": 0.5, "vals": {}})"));
    sender.send(R"({"relay":"lap","session":"1","lap":9,"time":1,"valid":true,"reason":null,"sectors":[]})");
    ASSERT_TRUE(eventually([&] { return sender.closed(); }, 10s));
    EXPECT_EQ(sender.close_code(), 1008);
    // The room's order: anything the sender got published comes before its departure.
    ASSERT_TRUE(viewer.wait_for([](const auto& m) {
        return std::find(m.begin(), m.end(), R"({"relay":"state","sender":"gone"})") != m.end();
    }));
    for (const auto& m : viewer.messages()) EXPECT_EQ(m.find("\"lap\""), std::string::npos) << m;
}

}  // namespace
