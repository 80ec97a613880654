/*
 * Pins the text produced for sessions, laps and samples. Small builders make laps and columns with
 * known numbers. The JSON tests compare whole strings, so key order and number format count, while
 * the CSV test splits the text into fields again and compares numbers. Missing or non-finite
 * values are followed through both formats: null in JSON, an empty field in CSV.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "sessions/api_text.h"

using namespace corvane::sessions;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A null reason makes a valid lap and a given one an invalid lap, so the two fields cannot
// disagree in these tests.
Lap lap(int number, std::optional<double> time, const char* reason, std::vector<std::optional<double>> sectors) {
    Lap l;
    l.number = number;
    l.time = time;
    l.reason = reason ? reason : "";
    l.valid = reason == nullptr;
    l.sectors = std::move(sectors);
    l.start_wall = 1765800000.0 + number * 100;  // exact in binary, so the expected text is plain
    // The end lies 90.5 seconds after the start whatever the lap time is, which shows that the
    // JSON takes each from its own field.
    l.end_wall = l.start_wall + 90.5;
    return l;
}

// Three samples stored by column: vals is indexed by value first and sample second, so vals[0]
// holds the speeds of all three. NaN and infinity must not reach the output as numbers, and values
// such as 99.99999999999989 fail the tests if any digit that matters is lost.
SampleColumns columns() {
    SampleColumns c;
    c.t = {0.0, 0.016666666666666666, 1e-05};
    c.x_pct = {0.999, NaN, 0.5};
    c.vals = {std::vector<double>{99.99999999999989, 100.0, -std::numeric_limits<double>::infinity()},
              {1.0, 0.5, 0.0},
              {0.0, NaN, 1.0},
              {3.0, 4.0, -1.0},
              {-0.1, 0.0, 0.25},
              {8000.0, 12000.5, NaN}};
    return c;
}

// RFC 4180 rows, as a spreadsheet would split them: CRLF between rows, commas between fields.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::size_t pos = 0;
    // pos moves to just past each CRLF, so the loop ends exactly when the text is used up. A last
    // row without CRLF is reported as a failure and not taken as a row.
    while (pos < text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a row does not end in CRLF";
            break;
        }
        std::vector<std::string> fields;
        std::stringstream line(text.substr(pos, end - pos));
        std::string field;
        while (std::getline(line, field, ',')) fields.push_back(field);
        // getline gives no field after a trailing comma, so the empty last column is added by
        // hand: "1,2," would otherwise split into two fields and not three. The third sample,
        // whose RPM is NaN, needs this.
        if (!text.empty() && text[end - 1] == ',') fields.push_back("");
        rows.push_back(fields);
        pos = end + 2;
    }
    return rows;
}

// The field's number; NaN for an empty field.
double number(const std::string& field) {
    if (field.empty()) return NaN;
    double v = 0;
    // from_chars ignores the locale and stops at the first character that does not fit, so the end
    // pointer is checked as well: "1.5x" would parse as 1.5 but leave the x over.
    const auto r = std::from_chars(field.data(), field.data() + field.size(), v);
    EXPECT_TRUE(r.ec == std::errc{} && r.ptr == field.data() + field.size()) << field;
    return v;
}

// Finite values are compared exactly, since the text has to give back the very same double. NaN is
// unequal even to itself, so it needs isnan and not a comparison.
void expect_value(double got, double sent, const std::string& where) {
    if (std::isfinite(sent)) {
        EXPECT_EQ(got, sent) << where;
    } else {
        EXPECT_TRUE(std::isnan(got)) << where << ": a value that is not a finite number is an empty field";
    }
}

}  // namespace

TEST(ApiText, JsonShapes) {
    SessionInfo live{"1765800000123", 1765800000.123, 1765800600.5, true, 12, 36000};
    SessionInfo old{"1765700000000", 1765700000.0, 1765700100.25, false, 0, 0};
    // Whole numbers are written without a fraction, so the start 1765700000.0 appears as
    // 1765700000, while .123 and .25 are kept.
    EXPECT_EQ(sessions_json("246810", {live, old}),
              R"({"room":"246810","sessions":[{"id":"1765800000123","start":1765800000.123,"end":1765800600.5,)"
              R"("live":true,"laps":12,"packets":36000},{"id":"1765700000000","start":1765700000,)"
              R"("end":1765700100.25,"live":false,"laps":0,"packets":0}]})");
    EXPECT_EQ(sessions_json("r", {}), R"({"room":"r","sessions":[]})");

    const std::vector<Lap> laps = {lap(1, std::nullopt, kFirstLap, {std::nullopt, 31.25, 31.0}),
                                   lap(2, 92.345, nullptr, {30.1, 31.2, 31.045}),
                                   lap(3, 91.5, kGap, {30.0, 30.5, 31.0}),         // faster, but not valid
                                   lap(4, 92.345, nullptr, {30.0, 31.3, 31.045}),  // a tie goes to the earlier
                                   lap(5, std::nullopt, kUnfinished, {12.5, std::nullopt, std::nullopt})};
    EXPECT_EQ(laps_json("r", "s", laps),
              R"({"room":"r","session":"s","laps":[)"
              R"({"lap":1,"time":null,"valid":false,"reason":"first lap","sectors":[null,31.25,31],)"
              R"("start":1765800100,"end":1765800190.5},)"
              R"({"lap":2,"time":92.345,"valid":true,"reason":null,"sectors":[30.1,31.2,31.045],)"
              R"("start":1765800200,"end":1765800290.5},)"
              R"({"lap":3,"time":91.5,"valid":false,"reason":"gap","sectors":[30,30.5,31],)"
              R"("start":1765800300,"end":1765800390.5},)"
              R"({"lap":4,"time":92.345,"valid":true,"reason":null,"sectors":[30,31.3,31.045],)"
              R"("start":1765800400,"end":1765800490.5},)"
              R"({"lap":5,"time":null,"valid":false,"reason":"unfinished","sectors":[12.5,null,null],)"
              R"("start":1765800500,"end":1765800590.5}],"best":2})");
    // With no valid lap to choose from, best is still present but null.
    EXPECT_EQ(laps_json("r", "s", {laps[0]}), R"({"room":"r","session":"s","laps":[)"
                                              R"({"lap":1,"time":null,"valid":false,"reason":"first lap",)"
                                              R"("sectors":[null,31.25,31],"start":1765800100,)"
                                              R"("end":1765800190.5}],"best":null})");

    EXPECT_EQ(lap_samples_json("r", "s", 2, columns()),
              R"({"room":"r","session":"s","lap":2,"columns":["t","x_pct","Speed","Throttle","Brake","Gear",)"
              R"("SteeringWheelAngle","RPM"],"t":[0,0.016666666666666666,1e-05],"x_pct":[0.999,null,0.5],)"
              R"("Speed":[99.99999999999989,100,null],"Throttle":[1,0.5,0],"Brake":[0,null,1],"Gear":[3,4,-1],)"
              R"("SteeringWheelAngle":[-0.1,0,0.25],"RPM":[8000,12000.5,null]})");

    // The message about a single lap leaves out the start and end that laps_json gives, and begins
    // with a relay key.
    EXPECT_EQ(lap_message_json("1765800000123", laps[1]),
              R"({"relay":"lap","session":"1765800000123","lap":2,"time":92.345,"valid":true,"reason":null,)"
              R"("sectors":[30.1,31.2,31.045]})");
    EXPECT_EQ(lap_message_json("s", laps[0]), R"({"relay":"lap","session":"s","lap":1,"time":null,"valid":false,)"
                                              R"("reason":"first lap","sectors":[null,31.25,31]})");

    EXPECT_EQ(error_json("No session \"x\" in this room."), R"({"error":"No session \"x\" in this room."})");
}

TEST(ApiText, RoomNamesFromOutsideCannotBreakTheJson) {
    EXPECT_EQ(sessions_json("a\"b\\c\n\x01\x7f</script>é", {}),
              R"({"room":"a\"b\\c\u000a\u0001\u007f</script>é","sessions":[]})");
}

TEST(ApiText, CsvReadsBackAsTheRowsThatWentIn) {
    const SampleColumns sent = columns();
    const auto rows = parse_csv(lap_samples_csv(sent));
    // One header row and one row per sample. This stops the test on a mismatch, because the loop
    // below indexes rows[i + 1].
    ASSERT_EQ(rows.size(), sent.size() + 1);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"t", "x_pct", "Speed", "Throttle", "Brake", "Gear",
                                                 "SteeringWheelAngle", "RPM"}));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& row = rows[i + 1];
        ASSERT_EQ(row.size(), 8u) << "row " << i;
        const std::string where = "row " + std::to_string(i);
        expect_value(number(row[0]), sent.t[i], where);
        expect_value(number(row[1]), sent.x_pct[i], where);
        // t and x_pct take the first two fields, so value k stands in field 2 + k.
        for (std::size_t k = 0; k < kValueCount; ++k) expect_value(number(row[2 + k]), sent.vals[k][i], where);
    }

    // A session goes out part by part; the rows are the parts' rows in order, each with its lap.
    SampleColumns part = sent;
    // The two appends of three samples give six rows, seven with the header, so an append must not
    // write a header of its own. Their laps read 1, 1, 2, 1, 1, 2, which is part.lap[i % 3].
    part.lap = {1, 1, 2};
    std::string text = session_samples_csv_header();
    append_session_samples_csv(text, part);
    append_session_samples_csv(text, part);
    const auto session_rows = parse_csv(text);
    ASSERT_EQ(session_rows.size(), 7u);
    EXPECT_EQ(session_rows[0][0], "lap");
    EXPECT_EQ(session_rows[0].size(), 9u);
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& row = session_rows[i + 1];
        ASSERT_EQ(row.size(), 9u);
        EXPECT_EQ(row[0], std::to_string(part.lap[i % 3]));
        // The lap column in front moves the others along by one: Speed goes from field 2 to 3 and
        // RPM from 7 to 8.
        expect_value(number(row[3]), sent.vals[0][i % 3], "session row " + std::to_string(i));
        expect_value(number(row[8]), sent.vals[5][i % 3], "session row " + std::to_string(i));
    }
}
