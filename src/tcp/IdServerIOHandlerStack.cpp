/*
 * Sets the server handler's client factory to a function making a TIdIOHandlerStack, so each
 * NewClientHandler call returns a new one.
 */
#include "tcp/IdServerIOHandlerStack.hpp"

namespace hopgate {

namespace {

std::unique_ptr<TIdIOHandlerSocket> NewIOHandlerStack() {
  return std::make_unique<TIdIOHandlerStack>();
}

}  // namespace

TIdServerIOHandlerStack::TIdServerIOHandlerStack() {
  ClientHandlerClass = &NewIOHandlerStack;
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerStack::NewClientHandler() {
  return ClientHandlerClass();
}

}  // namespace hopgate
