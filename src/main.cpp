// The hopgate executable. Until the service host exists it only says what it is.
#include <cstdio>

int main() {
  std::puts("hopgate: the HTTP server is not built yet");
  return 0;
}
