// Writes a throwaway CA and a certificate for localhost and 127.0.0.1 signed by it, for a relay that only one
// run trusts (through SSL_CERT_FILE=DIR/ca.pem).
//   corvane-dev-certs DIR   ->  DIR/ca.pem, DIR/cert.pem (with the CA), DIR/key.pem
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_certs.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane-dev-certs DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const auto ca = corvane::testing::make_ca("Corvane Development CA");
    const auto leaf = corvane::testing::make_server_cert(ca, "localhost", "DNS:localhost,IP:127.0.0.1");
    std::ofstream(dir + "/ca.pem") << ca.cert;
    std::ofstream(dir + "/cert.pem") << leaf.cert << ca.cert;
    {
        std::ofstream key(dir + "/key.pem");
        if (chmod((dir + "/key.pem").c_str(), 0600) != 0) return 1;
        key << leaf.key;
        if (!key) return 1;
    }
    return 0;
}
