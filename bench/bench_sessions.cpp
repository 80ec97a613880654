// Figures of recording: what an hour of one room takes on disk, how fast a lap and a lap table come back, what
// recording costs the relay's threads per packet at 1,000 senders x 60 packets/s, what a SIGKILL loses, and the
// same hour kept in JetStream and read from another node.
// Everything runs in a temporary folder; the packets are the seeded stand-in car's, in the sender's text form.
//
//   bench_sessions [--part size|read|cost|kill|jetstream|all] [--dir PATH] [--seconds S (of the cost part)]
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "nats_server.h"
#include "sessions/api_text.h"
#include "sessions/jetstream_store.h"
#include "sessions/recorder.h"
#include "sessions/sqlite_store.h"
#include "telemetry/packet.h"
#include "telemetry/simulated_source.h"

using namespace corvane;
using namespace corvane::sessions;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The sender's packet for the car's state, with the sender's own t.
std::string packet(double t, const CarState& s) {
    std::string out = "{\"ver\": 1, \"t\": ";
    append_json(out, t);
    out += ", \"x_pct\": ";
    append_json(out, s.lap_pct);
    out += ", \"vals\": {\"Speed\": ";
    append_json(out, s.speed * MPH_PER_MS);
    out += ", \"Throttle\": ";
    append_json(out, s.throttle);
    out += ", \"Brake\": ";
    append_json(out, s.brake);
    out += ", \"Gear\": ";
    append_json(out, s.gear);
    out += ", \"SteeringWheelAngle\": ";
    append_json(out, s.steering);
    out += ", \"RPM\": ";
    append_json(out, s.rpm);
    out += "}}";
    return out;
}

// One room's stream: 60 packets a second with the sender's tick jitter in t and network jitter on arrival.
struct Stream {
    Stream(const SimulatedCar& driven, std::uint64_t seed, double car_pace = 1.0)
        : car(driven), pace(car_pace), rng(seed) {}
    const SimulatedCar& car;
    double pace;  // simulated seconds per second: below 1 makes the laps longer
    std::mt19937_64 rng;
    std::uniform_real_distribution<double> tick{-0.0005, 0.0005}, net{0.003, 0.008};
    long i = 0;

    // The next packet and its receive time, `wall0` being when the sender connected.
    std::pair<std::string, double> next(double wall0) {
        const double t = i / 60.0 + tick(rng);
        ++i;
        return {packet(t, car.at(40.0 + t * pace)), wall0 + t + net(rng)};
    }
};

// A few drivers shared by many rooms (each seeded car holds its laps' profiles); the rooms differ by jitter.
std::vector<SimulatedCar> drivers() {
    std::vector<SimulatedCar> cars;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) cars.emplace_back(seed);
    return cars;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double thread_cpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}
double process_cpu() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

fs::path fresh(const fs::path& base, const char* name) {
    fs::path dir = base / name;
    fs::remove_all(dir);
    return dir;
}

// One hour of one room, committed as the writer does in real time (a flush every 200 ms of the stream).
void hour_on_disk(const fs::path& dir) {
    SqliteStoreOptions o;
    o.data_dir = dir;
    o.flush_interval = std::chrono::hours(1);  // the loop below flushes on the stream's own clock
    std::uint64_t bytes_live = 0;
    long packets = 0;
    std::size_t text_bytes = 0;
    {
        SqliteStore store(o);
        Recorder recorder(store);
        const SimulatedCar car(std::uint64_t{11});
        Stream stream(car, 11, 0.59);  // laps of about two minutes
        const double wall0 = Recorder::wall_now() - 3600;
        recorder.connected("246810", wall0);
        for (; packets < 3600 * 60; ++packets) {
            auto [text, wall] = stream.next(wall0);
            text_bytes += text.size();
            recorder.packet("246810", wall, text);
            if (packets % 12 == 11) store.flush();
        }
        recorder.close_all();
        store.flush();
        bytes_live = store.stats().size_bytes;
    }
    const auto closed = fs::file_size(dir / SqliteStoreOptions::kFileName);
    std::printf("one hour of one room: %ld packets (%.1f MB as text)\n", packets, text_bytes / 1e6);
    std::printf("  on disk while running (database and WAL): %.2f MB\n", bytes_live / 1e6);
    std::printf("  on disk after close: %.2f MB, %.1f bytes a packet\n", closed / 1e6,
                static_cast<double>(closed) / static_cast<double>(packets));
}

// Reads of the hour recorded above: each lap's samples, the lap table, and their JSON.
void reads(SessionStore& store) {
    const auto sessions = store.sessions("246810");
    if (sessions.empty()) {
        std::printf("no session to read: run the size part first\n");
        return;
    }
    const std::string name = sessions[0].name;
    const auto laps = *store.laps("246810", name);
    std::vector<int> whole;
    double longest = 0;
    for (const Lap& l : laps)
        if (l.time) {
            whole.push_back(l.number);
            longest = std::max(longest, *l.time);
        }
    // Wall time, and the thread's CPU time, which a busy machine's scheduling does not stretch.
    std::vector<double> read_ms, json_ms, table_ms, table_json_ms, read_cpu_ms, table_cpu_ms;
    std::size_t samples = 0;
    for (int round = 0; round < 11; ++round) {  // the first round warms the cache and is not counted
        for (int n : whole) {
            const double cpu = thread_cpu();
            auto a = Clock::now();
            const auto cols = store.lap_samples("246810", name, n);
            auto b = Clock::now();
            const double cpu_read = thread_cpu() - cpu;
            const std::string text = lap_samples_json("246810", name, n, *cols);
            auto c = Clock::now();
            if (round == 0) continue;
            samples = std::max(samples, cols->size());
            read_cpu_ms.push_back(cpu_read * 1e3);
            read_ms.push_back(std::chrono::duration<double, std::milli>(b - a).count());
            json_ms.push_back(std::chrono::duration<double, std::milli>(c - b).count());
        }
        for (int k = 0; k < 20; ++k) {
            const double cpu = thread_cpu();
            auto a = Clock::now();
            const auto table = store.laps("246810", name);
            auto b = Clock::now();
            const double cpu_read = thread_cpu() - cpu;
            const std::string text = laps_json("246810", name, *table);
            auto c = Clock::now();
            if (round == 0) continue;
            table_ms.push_back(std::chrono::duration<double, std::milli>(b - a).count());
            table_cpu_ms.push_back(cpu_read * 1e3);
            table_json_ms.push_back(std::chrono::duration<double, std::milli>(c - b).count());
        }
    }
    std::printf("a lap's samples (%zu laps of up to %.1f s, %zu samples), %zu reads, warm:\n", whole.size(), longest,
                samples, read_ms.size());
    std::printf("  read p50 %.2f ms, p99 %.2f ms (CPU p50 %.2f ms, p99 %.2f ms); its JSON p50 %.2f ms, p99 %.2f ms\n",
                percentile(read_ms, 0.5), percentile(read_ms, 0.99), percentile(read_cpu_ms, 0.5),
                percentile(read_cpu_ms, 0.99), percentile(json_ms, 0.5), percentile(json_ms, 0.99));
    std::printf("a session's lap table (%zu laps), %zu reads, warm:\n", laps.size(), table_ms.size());
    std::printf("  read p50 %.3f ms, p99 %.3f ms (CPU p50 %.3f ms, p99 %.3f ms); its JSON p50 %.3f ms, p99 %.3f ms\n",
                percentile(table_ms, 0.5), percentile(table_ms, 0.99), percentile(table_cpu_ms, 0.5),
                percentile(table_cpu_ms, 0.99), percentile(table_json_ms, 0.5), percentile(table_json_ms, 0.99));
    auto a = Clock::now();
    std::size_t rows = 0;
    std::string csv = session_samples_csv_header();
    store.session_samples("246810", name, [&](const SampleColumns& part) {
        rows += part.size();
        append_session_samples_csv(csv, part);
    });
    auto b = Clock::now();
    std::printf("the whole session as CSV: %zu rows, %.1f MB, %.0f ms\n", rows, csv.size() / 1e6,
                std::chrono::duration<double, std::milli>(b - a).count());
}

void reads(const fs::path& dir) {
    SqliteStoreOptions o;
    o.data_dir = dir;
    o.max_age_seconds = 0;
    SqliteStore store(o);
    reads(store);
}

// The same hour through the JetStream store, on a nats-server of its own with JetStream's files in the folder,
// then read back by a second store with a connection of its own: a node that never had the sender.
void jetstream(const fs::path& dir) {
    corvane::testing::NatsServer server(corvane::testing::jetstream_config((dir / "nats").string()));
    JetStreamStoreOptions o;
    o.urls = {server.url()};
    o.max_age_seconds = 0;
    o.flush_interval = std::chrono::hours(1);  // the loop below flushes on the stream's own clock
    long packets = 0;
    const auto start = Clock::now();
    {
        JetStreamStore store(o);
        Recorder recorder(store);
        const SimulatedCar car(std::uint64_t{11});
        Stream stream(car, 11, 0.59);  // laps of about two minutes
        const double wall0 = Recorder::wall_now() - 3600;
        recorder.connected("246810", wall0);
        for (; packets < 3600 * 60; ++packets) {
            auto [text, wall] = stream.next(wall0);
            recorder.packet("246810", wall, text);
            if (packets % 12 == 11) store.flush();  // one message per 200 ms, each waited for
        }
        recorder.close_all();
        store.flush();
        const auto stats = store.stats();
        std::printf(
            "JetStream: one hour of one room recorded in %.1f s (every 200 ms chunk acknowledged before the "
            "next), %llu packets kept, %llu dropped\n",
            std::chrono::duration<double>(Clock::now() - start).count(),
            static_cast<unsigned long long>(stats.packets_recorded),
            static_cast<unsigned long long>(stats.packets_dropped));
    }
    const std::string jsz = server.monitor("/jsz?streams=1");
    const auto at = jsz.find("\"name\": \"" + std::string(JetStreamStoreOptions::kStream) + "\"");
    const auto bytes_at = at == std::string::npos ? at : jsz.find("\"bytes\": ", at);
    if (bytes_at != std::string::npos) {
        const double bytes = std::strtod(jsz.c_str() + bytes_at + 9, nullptr);
        std::printf("  the stream holds %.2f MB, %.1f bytes a packet\n", bytes / 1e6,
                    bytes / static_cast<double>(packets));
    }
    o.flush_interval = std::chrono::milliseconds(200);
    JetStreamStore other(o);  // another node's
    reads(other);
}

// 1,000 rooms at 60 packets a second in real time: the caller's CPU per packet (reading, laps, queueing) and the
// whole process's (the writer included).
void cost(const fs::path& dir, int rooms, double seconds) {
    SqliteStoreOptions o;
    o.data_dir = dir;
    SqliteStore store(o);
    Recorder recorder(store);
    const std::vector<SimulatedCar> cars = drivers();
    std::vector<Stream> streams;
    streams.reserve(static_cast<std::size_t>(rooms));
    std::vector<std::string> names;
    const double wall0 = Recorder::wall_now();
    for (int r = 0; r < rooms; ++r) {
        streams.emplace_back(cars[static_cast<std::size_t>(r) % cars.size()], static_cast<std::uint64_t>(r + 1));
        names.push_back(std::to_string(100000 + r));
        recorder.connected(names.back(), wall0);
    }
    // The texts are made ahead so that only recording is timed.
    const int ticks = static_cast<int>(seconds * 60);
    std::vector<std::vector<std::pair<std::string, double>>> texts(static_cast<std::size_t>(ticks));
    for (int k = 0; k < ticks; ++k)
        for (auto& s : streams) texts[static_cast<std::size_t>(k)].push_back(s.next(wall0));

    double max_lag = 0;
    const double caller0 = thread_cpu(), process0 = process_cpu();
    double caller = 0;
    const auto start = Clock::now();
    for (int k = 0; k < ticks; ++k) {
        const double c0 = thread_cpu();
        const auto& tick = texts[static_cast<std::size_t>(k)];
        for (std::size_t r = 0; r < tick.size(); ++r) recorder.packet(names[r], tick[r].second, tick[r].first);
        caller += thread_cpu() - c0;
        max_lag = std::max(max_lag, store.stats().lag_seconds);
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>((k + 1) * 1e6 / 60)));
    }
    store.flush();
    const double process = process_cpu() - process0;
    (void)caller0;
    const double n = static_cast<double>(ticks) * rooms;
    const StoreStats st = store.stats();
    std::printf("%d rooms x 60 packets/s for %.0f s (%.0f packets) in real time:\n", rooms, seconds, n);
    std::printf("  caller CPU %.2f us a packet; whole process (writer included, pacing excluded) %.2f us a packet\n",
                caller / n * 1e6, process / n * 1e6);
    std::printf("  recorded %llu, dropped %llu, largest recording lag seen %.0f ms, store %.1f MB\n",
                static_cast<unsigned long long>(st.packets_recorded),
                static_cast<unsigned long long>(st.packets_dropped), max_lag * 1e3, st.size_bytes / 1e6);
}

// A child records `rooms` rooms in real time and is killed at a random moment; the newest packet in the reopened
// database against the moment of the kill says what was lost.
void kill_loss(const fs::path& base, int rooms, int runs) {
    std::mt19937 rng(5);
    std::vector<double> losses;
    for (int run = 0; run < runs; ++run) {
        const fs::path dir = fresh(base, "kill");
        const pid_t child = fork();
        if (child == 0) {
            SqliteStoreOptions o;
            o.data_dir = dir;
            SqliteStore store(o);
            Recorder recorder(store);
            const std::vector<SimulatedCar> cars = drivers();
            std::vector<Stream> streams;
            for (int r = 0; r < rooms; ++r)
                streams.emplace_back(cars[static_cast<std::size_t>(r) % cars.size()],
                                     static_cast<std::uint64_t>(r + 1));
            const double wall0 = Recorder::wall_now();
            const auto start = Clock::now();
            for (int k = 0;; ++k) {
                for (int r = 0; r < rooms; ++r) {
                    auto [text, wall] = streams[static_cast<std::size_t>(r)].next(wall0);
                    (void)wall;
                    recorder.packet(std::to_string(r), Recorder::wall_now(), text);
                }
                std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>((k + 1) * 1e6 / 60)));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500 + rng() % 1000));
        const double killed_at = Recorder::wall_now();
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);

        SqliteStoreOptions o;
        o.data_dir = dir;
        o.max_age_seconds = 0;
        SqliteStore store(o);
        double newest = 0;
        for (int r = 0; r < rooms; ++r)
            for (const auto& s : store.sessions(std::to_string(r))) newest = std::max(newest, s.end);
        losses.push_back(killed_at - newest);
    }
    std::printf(
        "SIGKILL while %d rooms stream in real time, %d runs: newest packet kept was %.0f ms (median), "
        "%.0f ms (worst) before the kill\n",
        rooms, runs, percentile(losses, 0.5) * 1e3, *std::max_element(losses.begin(), losses.end()) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    std::string part = "all";
    double seconds = 10;
    fs::path base = fs::temp_directory_path() / ("corvane-bench-sessions-" + std::to_string(getpid()));
    bool keep = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--part") == 0)
            part = argv[i + 1];
        else if (std::strcmp(argv[i], "--dir") == 0)
            base = argv[i + 1], keep = true;
    }
    fs::create_directories(base);
    const fs::path hour = base / "hour";
    if (part == "size" || part == "all") {
        fs::remove_all(hour);
        hour_on_disk(hour);
    }
    if (part == "read" || part == "all") reads(hour);
    if (part == "cost" || part == "all") cost(fresh(base, "cost"), 1000, seconds);
    if (part == "kill" || part == "all") kill_loss(base, 1000, 5);
    if (part == "jetstream" || part == "all") jetstream(fresh(base, "jetstream"));
    if (!keep) fs::remove_all(base);
}
