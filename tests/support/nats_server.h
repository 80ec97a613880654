#pragma once

#include "child_process.h"

#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

// A nats-server of our own on 127.0.0.1, on ports picked at start; it can be killed and started again on the
// same ports. The program is NATS_SERVER from the environment, else the one the build found.
class NatsServer {
public:
    // `config`: lines of a nats-server configuration file, e.g. `write_deadline: "2s"`; none by default.
    explicit NatsServer(std::vector<std::string> config = {});
    ~NatsServer();
    void kill();   // SIGKILL: the clients see the connection drop, as on a crash
    void start();  // again, on the same ports
    std::string url() const;
    unsigned short port() const { return port_; }
    unsigned short monitor_port() const { return monitor_port_; }
    // GET on the monitoring port, e.g. "/connz"; the body, or "" when the server does not answer.
    std::string monitor(const std::string& path) const;
    // A figure of the client connection named `name` in /connz, e.g. "out_msgs"; -1 if it is not listed.
    long connection_figure(const std::string& name, const std::string& figure) const;
    // Whether the server has the connection named `name` subscribed to `subject` (exactly as subscribed): from
    // then on it gets what is published there.
    bool subscribed(const std::string& name, const std::string& subject) const;

private:
    bool launch();  // false when a port was taken; throws on any other failure
    unsigned short port_;
    unsigned short monitor_port_;
    std::string config_file_;  // empty: none
    std::unique_ptr<ChildProcess> process_;
};

// The configuration that runs JetStream with its files in `dir`, which a restart finds again.
std::vector<std::string> jetstream_config(const std::string& dir);

// Whether the nats-server program the tests run is there.
bool nats_server_available();

// The body of a plain HTTP GET of `path` on 127.0.0.1:`port`, or "" when no complete answer came in 5 s.
std::string loopback_http_get(unsigned short port, const std::string& path);

}  // namespace corvane::testing
