/*
 * Builds the replies of the sessions API as plain values, so sending them is left to the caller.
 * Access and content are separate steps: answer_api does not look at keys, so room_access has to
 * be asked first. Each store lookup becomes a JSON or CSV body, and a missing store, missing data
 * or a store failure becomes a JSON error through api_error_reply.
 */
#include "relay/session_api.h"

#include "relay/relay_context.h"
#include "relay/viewer_access.h"

#include "sessions/api_text.h"
#include "sessions/store.h"

namespace corvane::relay {

// An open relay answers 200 before the header is read, so a malformed or unneeded key does no harm
// there.
int room_access(const RelayContext& relay, std::string_view authorization, std::string_view room) {
    if (relay.viewer_access.open()) return 200;
    const auto key = key_from_authorization(authorization);
    if (!key) return 401;
    return relay.viewer_access.allows(room, *key) ? 200 : 403;
}

ApiReply api_error_reply(int status, std::string_view sentence) {
    ApiReply r;
    r.status = status;
    r.body = sessions::error_json(sentence);
    return r;
}

// Works byte by byte, so a UTF-8 letter of two bytes gives two underscores: "Box 7/é" becomes
// "Box_7___". Different rooms can therefore share a file name.
std::string file_name_part(std::string_view room) {
    std::string out;
    for (char ch : room) {
        const bool keep =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        out.push_back(keep ? ch : '_');
    }
    return out;
}

// A successful case leaves the default status 200, and only the CSV cases replace the default JSON
// content type.
ApiReply answer_api(sessions::SessionStore* store, const ApiTarget& a) {
    using What = ApiTarget::What;
    if (!store)
        return api_error_reply(404,
                               "This relay keeps no sessions: it was started without --data-dir or --store jetstream.");
    const std::string no_session = "There is no session " + a.session + " in this room.";
    try {
        ApiReply r;
        switch (a.what) {
            case What::sessions:
                r.body = sessions::sessions_json(a.room, store->sessions(a.room));
                return r;
            case What::laps: {
                const auto laps = store->laps(a.room, a.session);
                // A null result means an unknown session; a session with an empty list of laps
                // still gets a 200.
                if (!laps) return api_error_reply(404, no_session);
                r.body = sessions::laps_json(a.room, a.session, *laps);
                return r;
            }
            // Both forms share one lookup and one 404, and differ only in how the samples are
            // written out.
            case What::lap:
            case What::lap_csv: {
                const auto samples = store->lap_samples(a.room, a.session, a.lap);
                if (!samples)
                    return api_error_reply(404, "There is no lap " + std::to_string(a.lap) + " in session " +
                                                    a.session + " of this room.");
                if (a.what == What::lap) {
                    r.body = sessions::lap_samples_json(a.room, a.session, a.lap, *samples);
                } else {
                    r.content_type = "text/csv; charset=utf-8; header=present";
                    r.body = sessions::lap_samples_csv(*samples);
                    // Room "Box 7", session "s1" and lap 3 give "Box_7-s1-lap3.csv".
                    r.filename = file_name_part(a.room) + "-" + a.session + "-lap" + std::to_string(a.lap) + ".csv";
                }
                return r;
            }
            case What::session_csv: {
                // Only whether it exists here; its rows are read in parts by the caller, off the I/O thread.
                if (!store->laps(a.room, a.session)) return api_error_reply(404, no_session);
                r.content_type = "text/csv; charset=utf-8; header=present";
                r.body = sessions::session_samples_csv_header();
                r.filename = file_name_part(a.room) + "-" + a.session + ".csv";
                // Tells the caller that the body is only the beginning and the rows must still
                // follow.
                r.session_stream = true;
                return r;
            }
        }
    } catch (const sessions::StoreError&) {
        // Only the store's own error becomes a 503; other exceptions pass on to the caller.
        return api_error_reply(503, "The session store cannot be read now; recording may have stopped.");
    }
    return api_error_reply(404, "There is no such API path.");
}

}  // namespace corvane::relay
