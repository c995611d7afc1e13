#pragma once

// Texts that the binding's hot methods reuse from call to call. Free of
// Node-API, so that the unit tests include it.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zent {
namespace agent {

// Texts reused from call to call on the JavaScript thread, so a hot method
// allocates none of its own once they have grown. A nested call (JavaScript
// re-entering the binding from a getter the method ran) gets fresh ones.
class ScratchTexts {
 public:
  static constexpr std::size_t kTexts = 6;

  ScratchTexts() {
    Shared& shared = sharedTexts();
    if (!shared.inUse) {
      shared.inUse = true;
      owner_ = true;
      texts_ = &shared.texts;
    } else {
      own_ = std::make_unique<Texts>();
      texts_ = own_.get();
    }
  }
  ~ScratchTexts() {
    if (owner_) sharedTexts().inUse = false;
  }
  ScratchTexts(const ScratchTexts&) = delete;
  ScratchTexts& operator=(const ScratchTexts&) = delete;

  std::string& operator[](std::size_t i) { return texts_->texts[i]; }
  // Pair i of a list whose storage is reused; pairs from an earlier call
  // beyond the count in use hold old texts.
  std::pair<std::string, std::string>& pair(std::size_t i) { return texts_->pairs[i]; }
  // The pairs in order (the first `used` are the current list's).
  const std::pair<std::string, std::string>* pairs() const { return texts_->pairs.data(); }
  // The next pair of the list, its storage reused; `used` counts them.
  std::pair<std::string, std::string>& nextPair(std::size_t& used) {
    std::vector<std::pair<std::string, std::string>>& all = texts_->pairs;
    if (used == all.size()) all.emplace_back();
    return all[used++];
  }

 private:
  struct Texts {
    std::array<std::string, kTexts> texts;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  struct Shared {
    Texts texts;
    bool inUse = false;
  };
  static Shared& sharedTexts() {
    thread_local Shared shared;
    return shared;
  }

  Texts* texts_ = nullptr;
  std::unique_ptr<Texts> own_;
  bool owner_ = false;
};

}  // namespace agent
}  // namespace zent
