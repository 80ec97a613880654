// Streams the stand-in telemetry to a relay in a child process over loopback for a number of seconds and
// reports the packet rate the relay saw, and the CPU time per packet and peak memory of the sending process.
//   bench_stream [seconds] [ws|wss]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "relay_fixture.h"
#include "sender/sender_worker.h"
#include "telemetry/simulated_source.h"
#include "test_certs.h"

using namespace corvane;

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const bool tls = argc > 2 && std::string(argv[2]) == "wss";

    std::optional<testing::RelayFixture::Tls> relay_tls;
    if (tls) {
        const auto ca = testing::make_ca("Bench CA");
        const auto leaf = testing::make_server_cert(ca, "relay", "IP:127.0.0.1");
        relay_tls = testing::RelayFixture::Tls{leaf.cert + ca.cert, leaf.key};
        const auto store = std::filesystem::temp_directory_path() / "corvane-bench-ca.pem";
        std::ofstream(store) << ca.cert;
        setenv("SSL_CERT_FILE", store.c_str(), 1);
    }
    const unsigned short port = testing::unused_port();

    int to_parent[2];
    if (pipe(to_parent) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
        // The relay: counts what arrives while the parent streams, then reports the count.
        std::atomic<long> packets{0};
        testing::RelayFixture relay(relay_tls, "127.0.0.1", port,
                                    [&](const std::string&, const std::string&) { ++packets; });
        const char ready = 'r';
        if (write(to_parent[1], &ready, 1) != 1) _exit(1);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 1.0));
        const long count = packets.load();
        if (write(to_parent[1], &count, sizeof count) != sizeof count) _exit(1);
        _exit(0);
    }
    char ready;
    if (read(to_parent[0], &ready, 1) != 1) return 1;

    const std::string url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/ws";
    auto worker = SenderWorker::create([] { return std::optional<std::string>("bench"); }, [](const std::string&) {},
                                       SenderOptions{url, "", std::make_shared<SimulatedSource>()});
    const double cpu_before = cpu_seconds();
    worker->start();
    while (!worker->connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Opening (trust store, TLS handshake) is paid once a connection; streaming is what runs for hours.
    const double cpu_connected = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    worker->stop();
    worker->join(2.0);
    const double cpu = cpu_seconds() - cpu_connected;

    long packets = 0;
    if (read(to_parent[0], &packets, sizeof packets) != sizeof packets) return 1;
    waitpid(child, nullptr, 0);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("transport: %s, %.1f s\n", tls ? "wss" : "ws", seconds);
    std::printf("packets received: %ld (%.1f per second)\n", packets, static_cast<double>(packets) / seconds);
    std::printf("sender CPU to open the connection: %.1f ms\n", (cpu_connected - cpu_before) * 1e3);
    std::printf("sender CPU while streaming: %.1f ms, %.1f us per packet\n", cpu * 1e3,
                packets ? cpu * 1e6 / static_cast<double>(packets) : 0.0);
    std::printf("sender peak memory (max RSS): %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
