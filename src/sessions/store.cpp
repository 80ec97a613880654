/*
 * Joins the parts a store hands out for one session into a single set of columns, held whole in
 * memory.
 */
#include "sessions/store.h"

namespace corvane::sessions {

std::optional<SampleColumns> all_session_samples(SessionStore& store, const std::string& room,
                                                 const std::string& session) {
    SampleColumns all;
    const bool found = store.session_samples(room, session, [&all](const SampleColumns& part) {
        all.lap.insert(all.lap.end(), part.lap.begin(), part.lap.end());
        all.t.insert(all.t.end(), part.t.begin(), part.t.end());
        all.x_pct.insert(all.x_pct.end(), part.x_pct.begin(), part.x_pct.end());
        for (std::size_t k = 0; k < kValueCount; ++k)
            all.vals[k].insert(all.vals[k].end(), part.vals[k].begin(), part.vals[k].end());
    });
    // A session that is found but handed out no parts gives empty columns, not none.
    if (!found) return std::nullopt;
    return all;
}

}  // namespace corvane::sessions
