/*
 * Runs a real nats-server as a child process on loopback ports and answers questions about it from
 * the text of its HTTP monitoring pages. The constructor picks the ports, writes any configuration
 * to a temporary file and launches the server. kill() and start() then stop and relaunch it with
 * that same file and those ports. The connection queries fetch a page through loopback_http_get()
 * and search it as plain text, so an empty reply reads as "not found".
 */
#include "nats_server.h"

#include "net/aliases.h"
#include "relay_fixture.h"
#include "test_env.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#ifndef CORVANE_NATS_SERVER
#define CORVANE_NATS_SERVER "nats-server"
#endif

namespace corvane::testing {

NatsServer::NatsServer(std::vector<std::string> config) : port_(unused_port()), monitor_port_(unused_port()) {
    if (!config.empty()) {
        config_file_ = (std::filesystem::temp_directory_path() /
                        ("corvane-nats-" + std::to_string(process_id()) + "-" + std::to_string(port_) + ".conf"))
                           .string();
        // The ports go on the command line, not in this file, so a retry on other ports needs no
        // rewrite. The stream closes with this block, before launch() passes the file on.
        std::ofstream out(config_file_);
        for (const auto& line : config) out << line << "\n";
        if (!out) throw std::runtime_error("cannot write " + config_file_);
    }
    // A port found free can be taken by another test's connection before the server binds it: pick again.
    for (int attempt = 1; !launch(); ++attempt) {
        // The fifth failed launch throws, so new ports are picked at most four times.
        if (attempt == 5) throw std::runtime_error("nats-server found its ports taken 5 times");
        port_ = unused_port();
        monitor_port_ = unused_port();
    }
}

NatsServer::~NatsServer() {
    kill();
    if (!config_file_.empty()) std::filesystem::remove(config_file_);
}

std::vector<std::string> jetstream_config(const std::string& dir) {
    return {"jetstream { store_dir: \"" + dir + "\" }"};
}

bool nats_server_available() {
    const std::string program = env_or("NATS_SERVER", CORVANE_NATS_SERVER);
    // access() does not search PATH, so only a name with a slash is checked; a bare name counts as
    // available.
    return program.find('/') == std::string::npos ? true : ::access(program.c_str(), X_OK) == 0;
}

void NatsServer::kill() {
    if (process_) process_->stop(SIGKILL);
    process_.reset();
}

// Keeps the ports, so a url() handed out earlier still holds; a taken port is therefore an error
// here, not a reason to pick again.
void NatsServer::start() {
    if (!launch()) throw std::runtime_error("nats-server found its port taken when started again");
}

// True once the server is ready, false only if an address was in use; any other failure throws.
// After a failure process_ is empty.
bool NatsServer::launch() {
    std::vector<std::string> args{env_or("NATS_SERVER", CORVANE_NATS_SERVER),
                                  "-a",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(port_),
                                  "-m",
                                  std::to_string(monitor_port_)};
    if (!config_file_.empty()) args.insert(args.end(), {"-c", config_file_});
    process_ = std::make_unique<ChildProcess>(std::move(args));
    // A fatal line comes before it exits, so a failure is known at once rather than after the whole wait.
    const std::string line = process_->wait_for_line([](const std::string& l) {
        return l.find("Server is ready") != std::string::npos || l.find("[FTL]") != std::string::npos;
    });
    if (line.find("Server is ready") != std::string::npos) return true;
    kill();
    if (line.find("address already in use") != std::string::npos) return false;
    throw std::runtime_error(line.empty() ? "nats-server did not start" : "nats-server did not start: " + line);
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

std::string NatsServer::monitor(const std::string& path) const { return loopback_http_get(monitor_port_, path); }

long NatsServer::connection_figure(const std::string& name, const std::string& figure) const {
    // In each connection's object the figures come before its name.
    std::string connz = monitor("/connz");
    std::smatch m;
    // [^}]* cannot cross a closing brace, which keeps the figure and the name within one object:
    // "in_msgs": 12, ... "name": "a" gives 12 for in_msgs of a. Both arguments are used as regex
    // text, so special characters in them act as pattern.
    std::regex re("\"" + figure + "\": (\\d+),[^}]*?\"name\": \"" + name + "\"");
    return std::regex_search(connz, m, re) ? std::stol(m[1]) : -1;
}

bool NatsServer::subscribed(const std::string& name, const std::string& subject) const {
    // The subscriptions come after the name in each connection's object, which has no nested object here.
    const std::string connz = monitor("/connz?subs=1");
    const auto at = connz.find("\"name\": \"" + name + "\"");
    if (at == std::string::npos) return false;
    const auto end = connz.find('}', at);
    // The quotes make the whole subject match: "a.b" is not found in "a.b.c".
    return connz.substr(at, end - at).find("\"" + subject + "\"") != std::string::npos;
}

std::string loopback_http_get(unsigned short port, const std::string& path) {
    net::io_context io;
    net::ip::tcp::socket socket(io);
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string response;
    // Stays timed_out unless a handler replaces it before run_for() gives up.
    boost::system::error_code result = net::error::timed_out;
    socket.async_connect({net::ip::make_address("127.0.0.1"), port}, [&](boost::system::error_code ec) {
        if (ec) return void(result = ec);
        net::async_write(socket, net::buffer(request), [&](boost::system::error_code ec, std::size_t) {
            if (ec) return void(result = ec);
            net::async_read(socket, net::dynamic_buffer(response),
                            [&](boost::system::error_code ec, std::size_t) { result = ec; });
        });
    });
    io.run_for(std::chrono::seconds(5));
    // The read goes on until the server closes the connection, so eof is the one successful end.
    // The HTTP status is not looked at.
    if (result != net::error::eof) return "";
    auto body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

}  // namespace corvane::testing
