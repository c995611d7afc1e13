// A bounded random search over the SQL cleaner and URL filter fuzz target,
// for builds without libFuzzer (CTest runs it in every build, the sanitizer
// build included). The corpus starts from the unit tables; each round
// mutates one entry (byte changes, inserted delimiters, deletions,
// duplications, splices) and feeds it to the target, which aborts on a broken
// property. The seed is fixed and printed; "sql_url_fuzz_driver ROUNDS SEED"
// repeats a run with other values.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/sql_url_cases.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kMaxInput = 4096;
constexpr std::size_t kMaxCorpus = 2000;

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string text, const std::vector<std::string>& corpus, std::mt19937_64& random) {
  static const char kInteresting[] = "'\"\\?/&=;-.e0123456789 \t\r\n{}()*,|!<>+aEtTfFnNiI";
  auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::size_t steps = 1 + below(4);
  for (std::size_t s = 0; s < steps; ++s) {
    const std::size_t at = text.empty() ? 0 : below(text.size() + 1);
    switch (below(7)) {
      case 0:  // change a byte to any value
        if (!text.empty()) text[below(text.size())] = static_cast<char>(random());
        break;
      case 1:  // insert a character that means something to the parsers
        text.insert(at, 1, kInteresting[below(sizeof(kInteresting) - 1)]);
        break;
      case 2:  // delete a range
        if (!text.empty()) text.erase(below(text.size()), 1 + below(8));
        break;
      case 3: {  // duplicate a range
        if (text.empty()) break;
        const std::size_t from = below(text.size());
        text.insert(at, text.substr(from, 1 + below(16)));
        break;
      }
      case 4: {  // splice in part of another entry
        const std::string& other = corpus[below(corpus.size())];
        if (!other.empty()) text.insert(at, other.substr(below(other.size())));
        break;
      }
      case 5:  // a run of one character
        text.insert(at, 1 + below(64), kInteresting[below(sizeof(kInteresting) - 1)]);
        break;
      default:  // random bytes
        for (std::size_t n = 1 + below(8); n > 0; --n) text.insert(at, 1, static_cast<char>(random()));
        break;
    }
  }
  if (text.size() > kMaxInput) text.resize(kMaxInput);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 0x5eed17ull;
  std::printf("sql_url_fuzz_driver: %lu rounds, seed 0x%llx\n", rounds, seed);

  std::vector<std::string> corpus;
  for (const auto& c : zent::testing::sqlCases()) corpus.push_back(c.statement);
  for (const auto& c : zent::testing::urlCases()) corpus.push_back(c.url);
  for (const auto& entry : corpus) run(entry);

  std::mt19937_64 random(seed);
  for (unsigned long round = 0; round < rounds; ++round) {
    std::string input = mutate(corpus[random() % corpus.size()], corpus, random);
    run(input);
    // Keep some results so that mutations build on each other.
    if (random() % 8 == 0) {
      if (corpus.size() < kMaxCorpus) {
        corpus.push_back(std::move(input));
      } else {
        corpus[random() % corpus.size()] = std::move(input);
      }
    }
  }
  std::printf("sql_url_fuzz_driver: done\n");
  return 0;
}
