// A relay for trying the program on one machine: listens on 127.0.0.1 and prints, once a second for each
// room, how many packets arrived and the last speed they carried, and once for each sender the path it asked
// for, with the token shown only as the start of its SHA-256 so that a test can check it without seeing it.
//   corvane-dev-relay [--port N] [--tls CA_FILE]
// With --tls it serves wss:// with a throwaway certificate and writes the CA that signed it to CA_FILE.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "relay_fixture.h"
#include "test_certs.h"

namespace {

std::string percent_decode(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            out += static_cast<char>(std::strtol(raw.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

std::string query_param(const std::string& target, const std::string& name) {
    const auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string query = target.substr(q + 1);
    std::size_t pos = 0;
    while (pos <= query.size()) {
        const auto end = std::min(query.find_first_of("&?", pos), query.size());
        const std::string pair = query.substr(pos, end - pos);
        if (pair.starts_with(name + "=")) return percent_decode(pair.substr(name.size() + 1));
        pos = end + 1;
    }
    return {};
}

// "sha256:" and the first 16 hex digits of the token's digest; "?" when the digest cannot be made.
std::string token_digest(const std::string& token) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr) != 1 || n < 8) return "?";
    std::string out = "sha256:";
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < 8; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xf];
    }
    return out;
}

// The request target with the token's value replaced by its digest.
std::string masked_target(const std::string& target) {
    const auto q = target.find('?');
    if (q == std::string::npos) return target;
    std::string out = target.substr(0, q + 1);
    std::size_t pos = q + 1;
    while (pos <= target.size()) {
        const auto end = std::min(target.find('&', pos), target.size());
        std::string pair = target.substr(pos, end - pos);
        if (pair.starts_with("token=")) pair = "token=" + token_digest(percent_decode(pair.substr(6)));
        out += pair;
        if (end < target.size()) out += '&';
        pos = end + 1;
    }
    return out;
}

struct RoomStats {
    long packets = 0;
    double last_speed = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    std::string ca_file;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--port") port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
        if (flag == "--tls") ca_file = argv[i + 1];
    }

    std::optional<corvane::testing::RelayFixture::Tls> tls;
    if (!ca_file.empty()) {
        const auto ca = corvane::testing::make_ca("Corvane Development CA");
        const auto leaf = corvane::testing::make_server_cert(ca, "localhost", "DNS:localhost,IP:127.0.0.1");
        std::ofstream(ca_file) << ca.cert;
        tls = corvane::testing::RelayFixture::Tls{leaf.cert + ca.cert, leaf.key};
    }

    constexpr std::size_t kMaxPathsShown = 1000;
    std::mutex mutex;
    std::map<std::string, RoomStats> rooms;
    std::set<std::string> paths_shown;
    corvane::testing::RelayFixture relay(
        tls, "127.0.0.1", port, [&](const std::string& target, const std::string& message) {
            double speed = 0.0;
            if (auto at = message.find("\"Speed\": "); at != std::string::npos)
                speed = std::strtod(message.c_str() + at + 9, nullptr);
            std::lock_guard lock(mutex);
            if (paths_shown.size() < kMaxPathsShown && paths_shown.insert(target).second) {
                std::printf("sender path %s\n", masked_target(target).c_str());
                std::fflush(stdout);
            }
            RoomStats& stats = rooms[query_param(target, "room")];
            ++stats.packets;
            stats.last_speed = speed;
        });
    std::printf("listening on %s\n", relay.url().c_str());
    std::fflush(stdout);

    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::map<std::string, RoomStats> second;
        {
            std::lock_guard lock(mutex);
            second.swap(rooms);
        }
        for (const auto& [room, stats] : second)
            std::printf("room %s: %ld packets/s, last speed %.1f mph\n", room.c_str(), stats.packets, stats.last_speed);
        std::fflush(stdout);
    }
}
