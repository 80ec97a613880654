// Puts a PEM CA certificate into the current user's ROOT store, so that a program in a throwaway Wine prefix
// trusts it through the system's stores alone.
//   corvane-trust-ca CA_FILE
#include <fstream>
#include <sstream>

#include "windows_cert_store.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream in(argv[1]);
    std::stringstream pem;
    pem << in.rdbuf();
    return corvane::testing::add_to_user_store(pem.str(), L"ROOT") ? 0 : 1;
}
