#include "http/IdHTTPServer.hpp"

namespace hopgate {

TIdHTTPServer::~TIdHTTPServer() {
  // A destructor cannot pass a failure on; stopping is all that is left to do.
  try {
    SetActive(false);
  } catch (const std::exception&) {
  }
}

}  // namespace hopgate
