// qf-test-login SERVER FINGERPRINT USER PASSWORD: logs this device in
// (state in QFC_HOME) through the client operations, as a user would have
// before starting the desktop program.
#include "client/ops/login.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SERVER FINGERPRINT USER PASSWORD\n", argv[0]);
    return 2;
  }
  qf::client::LoginRequest r;
  r.server = argv[1];
  r.fingerprint = argv[2];
  r.user = argv[3];
  r.password = argv[4];
  r.device_name = "desk (windows)";
  auto s = qf::client::client_login(r);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  return 0;
}
