/*
 * Records each message box's text, caption and type under a mutex instead of showing it, and
 * answers every box with IDOK, so the code under test sees its OK button chosen.
 */
#pragma once

// Message boxes that are recorded instead of shown.

#include <mutex>
#include <vector>

#include "platform/MessageBox.hpp"

namespace hopgate {

class FakeMessageBox final : public IMessageBox {
 public:
  struct Box {
    String text;
    String caption;
    uint32_t type;
  };

  int MessageBox(const String& text, const String& caption, uint32_t type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.push_back(Box{text, caption, type});
    return IDOK;
  }

  std::vector<Box> Boxes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Box> boxes_;
};

}  // namespace hopgate
