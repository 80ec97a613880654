// The SQLite store in one file, longer than most here (about 800 lines): the writer thread, its batches and
// retention, and the readers share one connection wrapper, one prepared-statement class and the schema's column
// order; split apart they would have to expose all three in a header of their own for no other user.
#include "sessions/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "sessions/chunk_codec.h"
#include "sessions/sample_columns.h"
#include "sessions/sqlite_schema.h"
#include "sessions/write_queue.h"

namespace corvane::sessions {

namespace {

constexpr std::int64_t kMaxChunkSamples = 1024;  // a chunk never holds more, which bounds a lap's chunk scan
// The threshold is tested after a whole chunk is added, so a part can exceed it: 4095 packets held
// plus a chunk of 1024 makes a part of 5119.
constexpr std::size_t kSamplesPerPart = 4096;    // a whole session is handed over in parts of this size
constexpr int kMaxReaders = 4;

// What SQLite said when a statement failed.
struct SqlFailure {
    // The extended result code where SQLite gave one. start_session compares it with
    // SQLITE_CONSTRAINT_UNIQUE, which the plain code SQLITE_CONSTRAINT would not match.
    int code;
    std::string message;
};

// sqlite3_close_v2 puts off the real close while statements are still unfinalized, but the owners
// here finalize theirs first.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// A prepared statement, kept for the connection's life and reset after each use. Every value from outside,
// room names above all, goes in through a bound parameter.
class Statement {
public:
    // If preparing fails, SQLite leaves st_ null and the destructor does not run, so nothing is
    // left to finalize.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK)
            throw SqlFailure{sqlite3_errcode(db), sqlite3_errmsg(db)};
    }
    ~Statement() { sqlite3_finalize(st_); }
    // A copy would finalize the same handle twice, so holders keep a Statement in place or behind
    // a pointer.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameter numbers start at 1, as in ?1, while the column numbers of the getters below start
    // at 0. The binds return the statement so that calls can be chained up to run().
    Statement& bind(int i, double v) {
        // SQLite keeps NaN as NULL, which reads back as NaN below.
        check(std::isnan(v) ? sqlite3_bind_null(st_, i) : sqlite3_bind_double(st_, i, v));
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(st_, i, v));
        return *this;
    }
    Statement& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may be a temporary that
        // is gone before the statement is stepped.
        check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind_blob(int i, const std::string& v) {
        check(sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind_null(int i) {
        check(sqlite3_bind_null(st_, i));
        return *this;
    }

    // True while there is a row; false when done. The statement is reset when done or on failure.
    bool step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        sqlite3_reset(st_);
        if (rc == SQLITE_DONE) {
            // Cleared parameters read as NULL, so a value from one use cannot slip into the next;
            // callers bind all of them again.
            sqlite3_clear_bindings(st_);
            return false;
        }
        sqlite3_clear_bindings(st_);
        throw SqlFailure{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
    }
    // Steps to the end and discards the rows, which also leaves the statement reset for its next
    // use.
    void run() {
        while (step()) {}
    }
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }

    // sqlite3_column_double would turn NULL into 0.0, so NULL is tested first and comes back as
    // the NaN that bind() stored.
    double real(int c) const {
        return sqlite3_column_type(st_, c) == SQLITE_NULL ? std::nan("") : sqlite3_column_double(st_, c);
    }
    std::int64_t integer(int c) const { return sqlite3_column_int64(st_, c); }
    bool is_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
    std::string text(int c) const {
        // The text is fetched before its length: sqlite3_column_bytes then counts the bytes of the
        // UTF-8 form just returned. Using the length keeps any zero bytes inside the text.
        const auto* p = sqlite3_column_text(st_, c);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, c)))
                 : std::string();
    }
    // The view points into SQLite's memory and ends with the next step or reset of this statement,
    // so callers decode or copy it before moving on.
    std::string_view blob(int c) const {
        const void* p = sqlite3_column_blob(st_, c);
        return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, c)))
                 : std::string_view();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw SqlFailure{rc, sqlite3_errmsg(db_)};
    }
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return;
    // The message is copied into the failure before sqlite3_free releases SQLite's buffer.
    SqlFailure f{sqlite3_extended_errcode(db), message ? message : sqlite3_errmsg(db)};
    sqlite3_free(message);
    throw f;
}

// Readers do not create the file: a store that could not make it has nothing to read.
Db open_db(const std::filesystem::path& file, bool create) {
    sqlite3* raw = nullptr;
    // NOMUTEX drops SQLite's own locking of the connection, so one thread at a time may use it.
    // The writer thread is the one user of its connection after the constructor, and a reader
    // belongs to one Lease at a time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // SQLite usually returns a handle even when opening fails. Taking ownership before the check
    // closes it on the throw below.
    Db db(raw);
    if (rc != SQLITE_OK) throw SqlFailure{rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    sqlite3_extended_result_codes(raw, 1);
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    // For the writer such a failure would end recording.
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

// Packs the sector times as raw doubles in the machine's byte order, 8 bytes apiece, with NaN for
// a missing one. Three sectors give 24 bytes, and the position in the blob is the sector's index.
std::string sectors_blob(const std::vector<std::optional<double>>& sectors) {
    std::string out(sectors.size() * sizeof(double), '\0');
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        const double v = sectors[i].value_or(std::nan(""));
        std::memcpy(out.data() + i * sizeof(double), &v, sizeof v);
    }
    return out;
}

std::vector<std::optional<double>> sectors_from(std::string_view blob) {
    std::vector<std::optional<double>> out;
    // Reads whole doubles and ignores a shorter tail: a blob of 20 bytes gives two sectors. An
    // empty blob gives none.
    for (std::size_t i = 0; i + sizeof(double) <= blob.size(); i += sizeof(double)) {
        double v;
        // Copied rather than cast, because the blob's address need not be aligned for a double.
        std::memcpy(&v, blob.data() + i, sizeof v);
        out.push_back(std::isnan(v) ? std::nullopt : std::optional<double>(v));
    }
    return out;
}

double system_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A read connection and the statements it needs.
struct Reader {
    explicit Reader(const std::filesystem::path& file)
        : db(open_db(file, false)),
          session_id(db.get(), "SELECT id FROM sessions WHERE room = ?1 AND name = ?2"),
          sessions(db.get(),
                   "SELECT name, start_wall, end_wall, live, laps, packets FROM sessions WHERE room = ?1 "
                   "ORDER BY start_wall DESC, id DESC LIMIT ?2"),
          laps(db.get(),
               "SELECT lap, time, valid, reason, sectors, start_wall, end_wall, start_time, end_time, first_seq, "
               "end_seq FROM laps WHERE session = ?1 ORDER BY lap"),
          lap(db.get(),
              "SELECT lap, time, valid, reason, sectors, start_wall, end_wall, start_time, end_time, first_seq, "
              "end_seq FROM laps WHERE session = ?1 AND lap = ?2"),
          chunks(db.get(),
                 "SELECT first_seq, data FROM chunks WHERE session = ?1 AND first_seq >= ?2 AND first_seq < ?3 "
                 "ORDER BY first_seq") {}

    // Must stay declared before the statements: they are prepared on it during construction and,
    // as members are destroyed in reverse, finalized before it closes.
    Db db;
    Statement session_id, sessions, laps, lap, chunks;
};

// Reads by column position, so the laps and lap queries in Reader must list the same columns in
// this order. The result holds copies and outlives the statement's row.
Lap lap_from(const Statement& st) {
    Lap lap;
    lap.number = static_cast<int>(st.integer(0));
    // A NULL time leaves lap.time empty, which keeps a lap without a time apart from one of 0.0.
    if (!st.is_null(1)) lap.time = st.real(1);
    lap.valid = st.integer(2) != 0;
    lap.reason = st.is_null(3) ? std::string() : st.text(3);
    lap.sectors = sectors_from(st.blob(4));
    lap.start_wall = st.real(5);
    lap.end_wall = st.real(6);
    lap.start_time = st.real(7);
    lap.end_time = st.real(8);
    lap.first_seq = st.integer(9);
    lap.end_seq = st.integer(10);
    return lap;
}

}  // namespace

struct SqliteStore::Impl {
    // What the writer keeps for a session in progress: the row id in the database behind the key
    // that callers hold.
    struct Open {
        std::int64_t id;
    };

    // The limits are read from opt because options has been moved from by then. This relies on opt
    // being declared before queue.
    explicit Impl(SqliteStoreOptions options) : opt(std::move(options)), queue(opt.queue_limit, opt.event_limit) {}

    SqliteStoreOptions opt;
    std::filesystem::path file;

    // Handed over by the callers, taken by the writer. The writer's hand-shake below is guarded by the queue's lock.
    WriteQueue queue;
    // The callers notify wake to cut the writer's interval short, and the writer notifies done
    // after each round. Both are used with the queue's lock.
    std::condition_variable wake, done;
    std::uint64_t committed = 0;  // of the items the queue counts as handed over
    // Requests to the writer, set under the queue's lock. The writer clears the first two as it
    // takes a batch; stop stays set.
    bool flush_now = false, retention_now = false, stop = false;
    // Tickets for apply_retention(): a caller takes the next number and waits until retention_done
    // reaches it. With 3 asked and 2 done, the third caller is still waiting.
    std::uint64_t retention_asked = 0, retention_done = 0;

    std::atomic<SessionKey> next_key{1};
    // Goes from false to true once and is not cleared. Callers test it without a lock, so a few
    // items may still be queued after a failure; the writer then counts the packets among them as
    // dropped.
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> recorded{0}, dropped{0}, write_errors{0}, size{0};

    // The writer's own.
    Db db;
    bool readable = false;  // the file holds this release's layout (set before the threads start)
    // Holds the sessions begun and not yet ended, touched by the writer thread alone and therefore
    // without a lock.
    std::unordered_map<SessionKey, Open> open;
    std::thread writer;

    // Read connections, opened as needed up to kMaxReaders.
    std::mutex readers_mu;
    std::condition_variable reader_free;
    std::vector<std::unique_ptr<Reader>> idle_readers;
    // Counts idle and leased readers together, so it does not fall when a lease ends, but only
    // when opening a reader fails.
    int readers_open = 0;

    void log(const std::string& line) const {
        if (opt.log) opt.log(line);
    }

    // The one line a failing store writes; recording stays off from here on.
    void fail(const std::string& what) {
        ++write_errors;
        if (!failed.exchange(true))
            log("recording stopped: the session store " + file.string() + " failed (" + what +
                "); packets are still relayed but no longer kept");
    }

    void refresh_size() {
        std::error_code ec;
        std::uint64_t total = 0;
        for (const char* suffix : {"", "-wal"}) {
            const auto n = std::filesystem::file_size(file.string() + suffix, ec);
            // A file that is missing or cannot be read adds nothing, as is normal for the -wal
            // file before the first write.
            if (!ec) total += n;
        }
        size = total;
    }

    // The order of the steps matters: the version check precedes anything that could change the
    // file, auto_vacuum precedes the first write, and the tables exist before the last UPDATE. A
    // failure throws SqlFailure, and the constructor then decides whether reading is still
    // possible.
    void open_database() {
        std::error_code ec;
        std::filesystem::create_directories(opt.data_dir, ec);
        if (ec) throw SqlFailure{SQLITE_CANTOPEN, "cannot create the folder: " + ec.message()};
        db = open_db(file, true);
        // A database from a newer release is not touched at all, not even its journal mode.
        if (auto newer = refuse_newer(db.get())) throw SqlFailure{SQLITE_ERROR, *newer};
        // Before anything writes the file's first page, or it cannot take effect: deleted sessions then give their
        // space back to the file system.
        exec(db.get(), "PRAGMA auto_vacuum = INCREMENTAL");
        // WAL lets the readers answer while the writer writes; NORMAL syncs at checkpoints, not at every commit,
        // which a killed process does not lose (the operating system holds the written pages).
        Statement wal(db.get(), "PRAGMA journal_mode = WAL");
        if (!wal.step() || wal.text(0) != "wal") throw SqlFailure{SQLITE_ERROR, "the file cannot be put in WAL mode"};
        wal.reset();
        exec(db.get(), "PRAGMA synchronous = NORMAL");
        // Cuts the WAL file back to at most 16 MiB when it is reset after a checkpoint, so one
        // burst of writes does not leave a large file behind.
        exec(db.get(), "PRAGMA journal_size_limit = 16777216");
        if (auto error = migrate_schema(db.get())) throw SqlFailure{SQLITE_ERROR, *error};
        // Whoever wrote these sessions is gone: they are over.
        exec(db.get(), "UPDATE sessions SET live = 0 WHERE live != 0");
    }

    // --- The writer thread.

    void run() {
        std::unique_ptr<Statements> st;
        if (!failed) {
            try {
                st = std::make_unique<Statements>(db.get());
                retention(*st);
            } catch (const SqlFailure& f) {
                fail(f.message);
            }
        }
        auto last_retention = std::chrono::steady_clock::now();
        WriteQueue::Batch batch;
        auto lk = queue.lock();
        for (;;) {
            // Queuing a packet does not notify, so packets gather for up to flush_interval and
            // share one transaction. A flush, a retention request or the stop ends the wait early.
            wake.wait_for(lk, opt.flush_interval, [&] { return stop || flush_now || retention_now; });
            queue.take(batch, lk);
            // Read under the same lock as the batch. A request that arrives during the writing
            // below gets a higher ticket, sets its flag again and is served in the next round.
            const std::uint64_t retention_upto = retention_asked;
            const bool stopping = stop;
            const bool retention_due =
                retention_now || std::chrono::steady_clock::now() - last_retention >= opt.retention_interval;
            flush_now = retention_now = false;
            // The lock is released for the disk work, so callers can go on queuing packets while a
            // batch is written.
            lk.unlock();

            if (!failed && st) {
                // Samples and events go in before retention, so a session that ends in this batch
                // can already be removed in the same round.
                write(*st, batch.samples, batch.events);
                if (retention_due && !failed) {
                    last_retention = std::chrono::steady_clock::now();
                    try {
                        retention(*st);
                    } catch (const SqlFailure& f) {
                        fail(f.message);
                    }
                }
            } else {
                dropped += batch.samples.size();
            }
            refresh_size();

            lk.lock();
            queue.written();
            // Moves on after a failed write too, since flush() waits for the items to be dealt
            // with and would otherwise hang.
            committed = batch.through;
            retention_done = retention_upto;
            done.notify_all();
            // Uses the value of stop read before the write, then checks for items queued since; if
            // there are some, another round takes them before the thread ends.
            if (stopping && queue.empty(lk)) break;
        }
        lk.unlock();
        // Finalizes the statements while the connection is still open; the destructor closes it
        // after joining this thread.
        st.reset();
    }

    // The writer's prepared statements.
    struct Statements {
        explicit Statements(sqlite3* db)
            : begin(db, "BEGIN IMMEDIATE"),
              commit(db, "COMMIT"),
              insert_session(db,
                             "INSERT INTO sessions(room, name, start_wall, end_wall, live) VALUES(?1, ?2, ?3, ?3, 1)"),
              insert_chunk(db, "INSERT INTO chunks(session, first_seq, count, data) VALUES(?1, ?2, ?3, ?4)"),
              grow_session(db,
                           "UPDATE sessions SET packets = packets + ?2, end_wall = max(end_wall, ?3) WHERE id = ?1"),
              insert_lap(
                  db,
                  "INSERT OR REPLACE INTO laps(session, lap, time, valid, reason, sectors, start_wall, end_wall, "
                  "start_time, end_time, first_seq, end_seq) "
                  "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"),
              count_lap(db, "UPDATE sessions SET laps = max(laps, ?2) WHERE id = ?1"),
              end_session(db, "UPDATE sessions SET live = 0, end_wall = max(end_wall, ?2) WHERE id = ?1"),
              expired(db, "SELECT id FROM sessions WHERE live = 0 AND end_wall < ?1"),
              oldest(db, "SELECT id FROM sessions WHERE live = 0 ORDER BY start_wall, id LIMIT 1"),
              delete_chunks(db, "DELETE FROM chunks WHERE session = ?1"),
              delete_laps(db, "DELETE FROM laps WHERE session = ?1"),
              delete_session(db, "DELETE FROM sessions WHERE id = ?1"),
              page_count(db, "PRAGMA page_count"),
              freelist_count(db, "PRAGMA freelist_count"),
              page_size(db, "PRAGMA page_size") {}
        // The initializers above follow this order; keep the two in step when adding a statement.
        Statement begin, commit, insert_session, insert_chunk, grow_session, insert_lap, count_lap, end_session,
            expired, oldest, delete_chunks, delete_laps, delete_session, page_count, freelist_count, page_size;
    };

    void rollback() {
        // A failed commit may already have ended the transaction; nothing else to undo then.
        if (!sqlite3_get_autocommit(db.get())) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }

    void start_session(Statements& st, const WriteQueue::Begin& b) {
        // A name taken already (the wall clock stepped back across a restart) gets a suffix rather than merging
        // two sessions into one.
        std::string name = b.name;
        // The first try uses the plain name, then "-2", "-3" and so on up to "-100"; if that is
        // taken too, the failure goes on to write(). A failed INSERT undoes itself alone, so the
        // batch's transaction stays usable between tries.
        for (int attempt = 2;; ++attempt) {
            try {
                st.insert_session.bind(1, b.room).bind(2, name).bind(3, b.start).run();
                break;
            } catch (const SqlFailure& f) {
                if (f.code != SQLITE_CONSTRAINT_UNIQUE || attempt > 100) throw;
                name = b.name + "-" + std::to_string(attempt);
            }
        }
        // The row id belongs to the INSERT that just succeeded on this connection, so nothing may
        // insert in between.
        open[b.key] = Open{sqlite3_last_insert_rowid(db.get())};
    }

    // Stores one batch in a single transaction: first the session starts, then the packets, then
    // laps and ends. A session that begins, records and ends within one batch therefore has its
    // row before its packets, and its packets before it is closed.
    void write(Statements& st, std::vector<WriteQueue::Keyed>& batch,
               const std::vector<WriteQueue::Event>& batch_events) {
        if (batch.empty() && batch_events.empty()) return;
        std::uint64_t written = 0, orphans = 0;
        try {
            // BEGIN IMMEDIATE takes the write lock at once, so a wait for another writer happens
            // here and not halfway through the batch.
            st.begin.run();
            for (const WriteQueue::Event& e : batch_events)
                if (const auto* b = std::get_if<WriteQueue::Begin>(&e)) start_session(st, *b);

            // Each session's packets in order, cut into chunks where the numbering breaks (packets dropped).
            std::vector<Sample> scratch;
            for_each_session(batch, [&](WriteQueue::Key key, std::span<const WriteQueue::Keyed> samples) {
                auto it = open.find(key);
                if (it == open.end()) {
                    orphans += samples.size();  // its session was never begun (its start was dropped)
                    return;
                }
                double last_wall = 0.0;
                for_each_chunk(samples, std::size_t{kMaxChunkSamples}, scratch, [&](std::span<const Sample> run) {
                    st.insert_chunk.bind(1, it->second.id)
                        .bind(2, run.front().seq)
                        .bind(3, static_cast<std::int64_t>(run.size()))
                        .bind_blob(4, encode_chunk(run))
                        .run();
                    // An infinite time would stick as the session's end, and a NaN would be bound
                    // as NULL, for which SQL max() returns NULL. With no finite time, last_wall
                    // stays 0.0 and max() keeps the stored end.
                    for (const Sample& s : run)
                        if (std::isfinite(s.wall)) last_wall = std::max(last_wall, s.wall);
                });
                st.grow_session.bind(1, it->second.id)
                    .bind(2, static_cast<std::int64_t>(samples.size()))
                    .bind(3, last_wall)
                    .run();
                written += samples.size();
            });

            for (const WriteQueue::Event& e : batch_events) {
                if (const auto* l = std::get_if<WriteQueue::LapDone>(&e)) {
                    auto it = open.find(l->key);
                    // A lap whose session was never begun, or has already ended, is skipped
                    // without being counted, because dropped counts packets.
                    if (it == open.end()) continue;
                    const Lap& lap = l->lap;
                    st.insert_lap.bind(1, it->second.id).bind(2, std::int64_t{lap.number});
                    if (lap.time)
                        st.insert_lap.bind(3, *lap.time);
                    else
                        st.insert_lap.bind_null(3);
                    st.insert_lap.bind(4, std::int64_t{lap.valid ? 1 : 0});
                    if (lap.reason.empty())
                        st.insert_lap.bind_null(5);
                    else
                        st.insert_lap.bind(5, lap.reason);
                    st.insert_lap.bind_blob(6, sectors_blob(lap.sectors))
                        .bind(7, lap.start_wall)
                        .bind(8, lap.end_wall)
                        .bind(9, lap.start_time)
                        .bind(10, lap.end_time)
                        .bind(11, lap.first_seq)
                        .bind(12, lap.end_seq)
                        .run();
                    // The laps column keeps the highest lap number, not a count of rows: laps 1, 2
                    // and 5 give 5. A repeated lap does not raise it.
                    st.count_lap.bind(1, it->second.id).bind(2, std::int64_t{lap.number}).run();
                } else if (const auto* end = std::get_if<WriteQueue::End>(&e)) {
                    auto it = open.find(end->key);
                    if (it == open.end()) continue;
                    st.end_session.bind(1, it->second.id).bind(2, end->end).run();
                    // Packets for this key in a later batch will find no session and count as
                    // dropped.
                    open.erase(it);
                }
            }
            st.commit.run();
            // Counted after the commit, so packets that were rolled back do not show as recorded.
            recorded += written;
            dropped += orphans;
        } catch (const SqlFailure& f) {
            rollback();
            // The whole batch is lost with the transaction. Its orphans are part of batch.size()
            // and were not added above, so they are not counted twice.
            dropped += batch.size();
            fail(f.message);
        }
    }

    // Runs inside the caller's transaction, so a session goes with its chunks and laps or stays
    // whole.
    void delete_session(Statements& st, std::int64_t id) {
        st.delete_chunks.bind(1, id).run();
        st.delete_laps.bind(1, id).run();
        st.delete_session.bind(1, id).run();
    }

    // Leaves out free pages, so the figure falls as soon as rows are deleted, before the file
    // shrinks. With 1000 pages, 200 of them free and 4096 bytes a page, it gives 800 * 4096 =
    // 3276800.
    std::uint64_t used_bytes(Statements& st) {
        auto one = [](Statement& s) {
            const std::int64_t v = s.step() ? s.integer(0) : 0;
            s.reset();
            return v;
        };
        const std::int64_t pages = one(st.page_count) - one(st.freelist_count);
        return static_cast<std::uint64_t>(std::max<std::int64_t>(pages, 0) * one(st.page_size));
    }

    // Old sessions first by age, then by size, oldest first; live sessions are never cut.
    void retention(Statements& st) {
        // A limit of 0 is switched off, as is a negative age; with neither limit set, no
        // transaction is opened.
        if (opt.max_age_seconds <= 0 && opt.max_bytes == 0) return;
        bool deleted = false;
        st.begin.run();
        try {
            if (opt.max_age_seconds > 0) {
                // The age is measured from the session's end: at 1000 with a maximum of 300
                // seconds, sessions that ended before 700 go, and one that ended at exactly 700
                // stays.
                const double now = opt.now ? opt.now() : system_now();
                // The ids are collected before anything is deleted, so the query is not walking
                // the table while its rows disappear.
                std::vector<std::int64_t> ids;
                st.expired.bind(1, now - opt.max_age_seconds);
                while (st.expired.step()) ids.push_back(st.expired.integer(0));
                for (std::int64_t id : ids) delete_session(st, id);
                deleted = !ids.empty();
            }
            while (opt.max_bytes > 0 && used_bytes(st) > opt.max_bytes) {
                // When no finished session is left the loop stops, even if live ones alone keep
                // the store above the limit.
                if (!st.oldest.step()) break;
                const std::int64_t id = st.oldest.integer(0);
                st.oldest.reset();
                delete_session(st, id);
                deleted = true;
            }
            st.commit.run();
        } catch (...) {
            // Ends the transaction before the error reaches run(), so the connection is not left
            // holding the write lock.
            rollback();
            throw;
        }
        if (deleted) {
            // Hands the freed pages back to the file system.
            exec(db.get(), "PRAGMA incremental_vacuum");
            // A passive checkpoint copies what it can into the database file without waiting for
            // readers. Its result is ignored because what remains can be copied by a later
            // checkpoint.
            sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
    }

    // --- Readers.

    struct Lease {
        Lease(Impl* i, std::unique_ptr<Reader> r) : impl(i), reader(std::move(r)) {}
        Lease(Lease&&) noexcept = default;
        Impl* impl;
        std::unique_ptr<Reader> reader;
        ~Lease() {
            // A moved-from Lease has no reader, so the same one is not returned twice.
            if (!reader) return;
            std::lock_guard lk(impl->readers_mu);
            impl->idle_readers.push_back(std::move(reader));
            impl->reader_free.notify_one();
        }
        Reader* operator->() { return reader.get(); }
    };

    // Takes an idle reader, else opens one while fewer than kMaxReaders exist, else waits for a
    // return. A thread that asks for a second lease while holding one could wait forever if all
    // the others did the same.
    Lease lease() {
        if (!readable) throw StoreError("The session store is not available.");
        std::unique_lock lk(readers_mu);
        for (;;) {
            if (!idle_readers.empty()) {
                std::unique_ptr<Reader> r = std::move(idle_readers.back());
                idle_readers.pop_back();
                return Lease(this, std::move(r));
            }
            if (readers_open < kMaxReaders) {
                // The place is taken before the lock is released, so two threads cannot both open
                // the last allowed reader.
                ++readers_open;
                // Opening touches the disk and may wait, so other threads can take and return
                // readers meanwhile.
                lk.unlock();
                try {
                    return Lease(this, std::make_unique<Reader>(file));
                } catch (const SqlFailure& f) {
                    lk.lock();
                    --readers_open;
                    // The place is free again, so one waiting thread is woken to try opening a
                    // reader itself.
                    reader_free.notify_one();
                    throw StoreError("The session store cannot be read: " + f.message + ".");
                }
            }
            reader_free.wait(lk);
        }
    }

    // Gives the row id, or nothing when the room has no session of that name. The statement is
    // reset before returning, so the caller's next query does not run under an open read.
    static std::optional<std::int64_t> find_session(Reader& r, const std::string& room, const std::string& name) {
        r.session_id.bind(1, room).bind(2, name);
        std::optional<std::int64_t> id;
        if (r.session_id.step()) id = r.session_id.integer(0);
        r.session_id.reset();
        return id;
    }

    // The range applies to the first packet of a chunk, from included and to excluded, and whole
    // chunks are passed on in order. The vector given to each is reused, so it must be copied if
    // kept.
    static void read_chunks(Reader& r, std::int64_t session, std::int64_t from, std::int64_t to,
                            const std::function<void(std::vector<Sample>&)>& each) {
        r.chunks.bind(1, session).bind(2, from).bind(3, to);
        std::vector<Sample> decoded;
        try {
            while (r.chunks.step()) {
                decoded.clear();
                // A chunk that does not decode costs its own packets, not the answer.
                if (decode_chunk(r.chunks.blob(1), r.chunks.integer(0), decoded)) each(decoded);
            }
        } catch (...) {
            // Needed when each itself throws: the query is then still on a row, and the reader is
            // about to return to the pool.
            r.chunks.reset();
            throw;
        }
    }
};

SqliteStore::SqliteStore(SqliteStoreOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl& m = *impl_;
    m.file = m.opt.data_dir / SqliteStoreOptions::kFileName;
    try {
        m.open_database();
        m.readable = true;
    } catch (const SqlFailure& f) {
        // A file that opened and has this release's layout can still be read (a full or read-only disk), though
        // nothing more is written to it.
        m.readable = m.db && schema_version(m.db.get()) == kSchemaVersion;
        m.db.reset();
        m.fail("cannot open it: " + f.message);
    }
    m.refresh_size();
    // Started last, because the thread uses the database, readable and failed as they were set
    // above without a lock.
    m.writer = std::thread([&m] { m.run(); });
}

SqliteStore::~SqliteStore() {
    {
        auto lk = impl_->queue.lock();
        // Set under the lock, so the writer cannot miss it between testing its condition and going
        // to sleep.
        impl_->stop = true;
    }
    impl_->wake.notify_all();
    // The writer stores what is still queued before it ends, and after that the connections have
    // no other user. Reader calls must have returned by now, as their leases point into impl_.
    impl_->writer.join();
    impl_->idle_readers.clear();
    impl_->db.reset();
}

SessionStore::SessionKey SqliteStore::begin_session(const std::string& room, const std::string& name,
                                                    double start_wall) {
    // The key is a counter of this process, not the row id, which exists only once the writer has
    // stored the session. A key is returned even after a failure, so callers need no special case.
    const SessionKey key = impl_->next_key++;
    Impl& m = *impl_;
    if (!m.failed) m.queue.begin(key, room, name, start_wall);
    return key;
}

void SqliteStore::append(SessionKey session, const Sample& sample) {
    Impl& m = *impl_;
    // Counts the packets refused here; those accepted and then lost are counted by the writer.
    if (m.failed || !m.queue.sample(session, sample)) ++m.dropped;
}

void SqliteStore::add_lap(SessionKey session, const Lap& lap) {
    Impl& m = *impl_;
    if (!m.failed) m.queue.lap(session, lap);
}

void SqliteStore::end_session(SessionKey session, double end_wall) {
    Impl& m = *impl_;
    // The queue never refuses an end: a session left open would look live until the next restart.
    if (!m.failed) m.queue.end(session, end_wall);
}

// Waits for what was queued before the call, not for items added meanwhile. Must not be called
// from the writer thread, where the log callback can run, because that thread would wait for
// itself.
void SqliteStore::flush() {
    Impl& m = *impl_;
    auto lk = m.queue.lock();
    const std::uint64_t target = m.queue.handed_over(lk);
    m.flush_now = true;
    m.wake.notify_all();
    m.done.wait(lk, [&] { return m.committed >= target; });
}

void SqliteStore::apply_retention() {
    Impl& m = *impl_;
    auto lk = m.queue.lock();
    const std::uint64_t ticket = ++m.retention_asked;
    m.retention_now = true;
    m.wake.notify_all();
    m.done.wait(lk, [&] { return m.retention_done >= ticket; });
}

std::filesystem::path SqliteStore::file() const { return impl_->file; }

std::vector<SessionInfo> SqliteStore::sessions(const std::string& room) {
    // Declared outside the try, so the reader is still held when the catch resets its statement
    // and is returned only afterwards.
    auto r = impl_->lease();
    std::vector<SessionInfo> out;
    try {
        r->sessions.bind(1, room).bind(2, static_cast<std::int64_t>(kMaxSessionsListed));
        while (r->sessions.step()) {
            SessionInfo s;
            s.name = r->sessions.text(0);
            s.start = r->sessions.real(1);
            s.end = r->sessions.real(2);
            s.live = r->sessions.integer(3) != 0;
            s.laps = static_cast<int>(r->sessions.integer(4));
            s.packets = r->sessions.integer(5);
            out.push_back(std::move(s));
        }
    } catch (const SqlFailure& f) {
        r->sessions.reset();
        throw StoreError("The session store cannot be read: " + f.message + ".");
    }
    return out;
}

std::optional<std::vector<Lap>> SqliteStore::laps(const std::string& room, const std::string& session) {
    auto r = impl_->lease();
    try {
        const auto id = Impl::find_session(*r.reader, room, session);
        // No such session gives nullopt, while a session without laps gives an empty vector.
        if (!id) return std::nullopt;
        std::vector<Lap> out;
        r->laps.bind(1, *id);
        while (r->laps.step()) out.push_back(lap_from(r->laps));
        return out;
    } catch (const SqlFailure& f) {
        r->laps.reset();
        throw StoreError("The session store cannot be read: " + f.message + ".");
    }
}

std::optional<SampleColumns> SqliteStore::lap_samples(const std::string& room, const std::string& session, int lap) {
    auto r = impl_->lease();
    try {
        const auto id = Impl::find_session(*r.reader, room, session);
        if (!id) return std::nullopt;
        r->lap.bind(1, *id).bind(2, std::int64_t{lap});
        if (!r->lap.step()) return std::nullopt;
        const Lap found = lap_from(r->lap);
        // lap_from has copied the row, so the statement can end its read before the chunks are
        // queried.
        r->lap.reset();
        SampleColumns out;
        const std::size_t expected =
            static_cast<std::size_t>(std::clamp<std::int64_t>(found.end_seq - found.first_seq, 0, 1 << 20));
        out.t.reserve(expected);
        out.x_pct.reserve(expected);
        for (auto& v : out.vals) v.reserve(expected);
        // The lap may begin inside a chunk that starts earlier. For first_seq 5000 the scan begins
        // at 3977, since a full chunk from there covers 3977 to 5000, while one from 3976 would
        // end at 4999.
        Impl::read_chunks(*r.reader, *id, found.first_seq - kMaxChunkSamples + 1, found.end_seq,
                          [&](std::vector<Sample>& part) { append_lap_columns(out, found, part); });
        return out;
    } catch (const SqlFailure& f) {
        r->lap.reset();
        throw StoreError("The session store cannot be read: " + f.message + ".");
    }
}

// Hands the session over in packet order, part by part, so memory use depends on the part size and
// not on the session's length. It returns false for an unknown session and true without calling
// part for one that has no packets.
bool SqliteStore::session_samples(const std::string& room, const std::string& session,
                                  const std::function<void(const SampleColumns& part)>& part) {
    auto r = impl_->lease();
    try {
        const auto id = Impl::find_session(*r.reader, room, session);
        if (!id) return false;
        // All laps are loaded first, because each part of the packets is turned into columns
        // against the full list.
        std::vector<Lap> laps;
        r->laps.bind(1, *id);
        while (r->laps.step()) laps.push_back(lap_from(r->laps));
        std::vector<Sample> held;
        auto hand_over = [&] {
            SampleColumns cols;
            append_session_columns(cols, laps, held);
            // Emptied before the callback, keeping its capacity for the next part; cols is a
            // separate object and is not affected.
            held.clear();
            part(cols);
        };
        Impl::read_chunks(*r.reader, *id, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max(), [&](std::vector<Sample>& decoded) {
                              held.insert(held.end(), decoded.begin(), decoded.end());
                              if (held.size() >= kSamplesPerPart) hand_over();
                          });
        // Hands over the remainder that did not reach kSamplesPerPart.
        if (!held.empty()) hand_over();
        return true;
    } catch (const SqlFailure& f) {
        r->laps.reset();
        throw StoreError("The session store cannot be read: " + f.message + ".");
    }
}

// Reads the counters one after another without a common lock, so a batch finishing meanwhile may
// show in one number and not yet in another.
StoreStats SqliteStore::stats() const {
    const Impl& m = *impl_;
    StoreStats s;
    s.packets_recorded = m.recorded;
    s.packets_dropped = m.dropped;
    s.write_errors = m.write_errors;
    s.size_bytes = m.size;
    s.recording = !m.failed;
    s.lag_seconds = m.queue.lag_seconds();
    return s;
}

}  // namespace corvane::sessions
