#include "relay/room_placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvane::relay;

TEST(RoomPlacement, ARoomsFirstViewersGoHomeTheRestStayWhereTheyWereAccepted) {
    RoomPlacement placement(2, 3);
    const std::string room = "246810";
    const unsigned home = placement.home(room);
    const unsigned away = 1 - home;
    EXPECT_EQ(placement.home(room), home);  // the same for every caller, sender and viewers alike

    std::vector<RoomPlacement::Ticket> viewers;
    for (int i = 0; i < 3; ++i) {
        viewers.push_back(placement.place_viewer(room, away, true));
        EXPECT_EQ(viewers.back().worker(), home);
    }
    // Full at home: the next stays where it was accepted, and so does a viewer that cannot move.
    EXPECT_EQ(placement.place_viewer(room, away, true).worker(), away);
    EXPECT_EQ(placement.place_viewer(room, away, false).worker(), away);
    // A home viewer that goes frees its place, also when its ticket was moved on first.
    RoomPlacement::Ticket moved = std::move(viewers.back());
    viewers.pop_back();
    EXPECT_EQ(placement.place_viewer(room, away, true).worker(), away);  // the moved ticket still holds it
    moved = {};
    auto again = placement.place_viewer(room, away, true);
    EXPECT_EQ(again.worker(), home);
    // A viewer that cannot move but was accepted at home counts as home.
    again = {};
    auto tls_at_home = placement.place_viewer(room, home, false);
    EXPECT_EQ(tls_at_home.worker(), home);
    EXPECT_EQ(placement.place_viewer(room, away, true).worker(), away);
}
