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
//
// What a call grew past kKeptCapacity (or past kKeptPairs pairs) is given
// back when the call ends: one huge argument would otherwise stay allocated
// for the thread's life. Ordinary arguments (names, types, headers, URLs)
// stay below it and cost no allocation from call to call.
class ScratchTexts {
 public:
  static constexpr std::size_t kTexts = 6;
  static constexpr std::size_t kKeptCapacity = 4096;
  static constexpr std::size_t kKeptPairs = 64;

  ScratchTexts() {
    Shared& shared = sharedTexts();
    if (!shared.inUse) {
      shared.inUse = true;
      shared_ = &shared;
      texts_ = &shared.texts;
    } else {
      own_ = std::make_unique<Texts>();
      texts_ = own_.get();
    }
  }
  ~ScratchTexts() {
    if (shared_ == nullptr) return;
    shared_->texts.trim();
    shared_->inUse = false;
  }
  ScratchTexts(const ScratchTexts&) = delete;
  ScratchTexts& operator=(const ScratchTexts&) = delete;

  std::string& operator[](std::size_t i) { return texts_->texts[i]; }
  // The pairs in order (the first `used` are the current list's; pairs from
  // an earlier call beyond them hold old texts).
  const std::pair<std::string, std::string>* pairs() const { return texts_->pairs.data(); }
  // The next pair of the list, its storage reused; `used` counts them.
  std::pair<std::string, std::string>& nextPair(std::size_t& used) {
    std::vector<std::pair<std::string, std::string>>& all = texts_->pairs;
    if (used == all.size()) all.emplace_back();
    if (used >= texts_->pairsHandedOut) texts_->pairsHandedOut = used + 1;
    return all[used++];
  }

 private:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  struct Texts {
    std::array<std::string, kTexts> texts;
    Pairs pairs;
    // Pairs handed out since the last trim: only they can have grown.
    std::size_t pairsHandedOut = 0;

    // Gives back what grew past the bounds. Never allocates.
    void trim() noexcept {
      for (std::string& text : texts) trimText(text);
      if (pairs.size() > kKeptPairs) {
        Pairs().swap(pairs);
      } else {
        for (std::size_t i = 0; i < pairsHandedOut; ++i) {
          trimText(pairs[i].first);
          trimText(pairs[i].second);
        }
      }
      pairsHandedOut = 0;
    }
    static void trimText(std::string& text) noexcept {
      if (text.capacity() > kKeptCapacity) std::string().swap(text);
    }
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
  Shared* shared_ = nullptr;  // the thread's texts, when this call holds them
};

}  // namespace agent
}  // namespace zent
