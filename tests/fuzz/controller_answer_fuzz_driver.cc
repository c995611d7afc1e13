// A bounded random search over the controller-answer fuzz target, for builds
// without libFuzzer (CTest runs it in every build, the sanitizer build
// included). Each round feeds the target an input of random bytes, which it
// reads as a program of agent steps and answers; the bytes of round r come
// from a generator seeded with the run's seed and r, so that one round can
// be run again alone.
//
// Each round is named on the standard error stream before it runs, so that
// whatever ends the run (a sanitizer report, the target's abort, a crash, a
// time-out) follows the seed and round that caused it.
// "controller_answer_fuzz_driver ROUNDS SEED" runs another count or seed;
// "controller_answer_fuzz_driver --round SEED R" runs round R of a run alone
// and first writes its input to "controller_answer_input-SEED-R", which the
// libFuzzer target (controller_answer_fuzzer FILE) runs as well.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// The target's totals of what the rounds did.
void printControllerAnswerFuzzTotals();

namespace {

constexpr std::size_t kMaxInput = 4096;

// The input of round `round` of a run with `seed`.
std::vector<std::uint8_t> inputOf(unsigned long long seed, unsigned long round) {
  std::mt19937_64 random(seed ^ (0x9e3779b97f4a7c15ull * (round + 1)));
  // Mostly short programs, now and then a long one.
  const std::size_t size = random() % 4 == 0 ? random() % kMaxInput : 64 + random() % 1024;
  std::vector<std::uint8_t> input(size);
  for (auto& b : input) b = static_cast<std::uint8_t>(random());
  return input;
}

void runRound(unsigned long long seed, unsigned long round) {
  std::fprintf(stderr, "round %lu of seed 0x%llx (alone: controller_answer_fuzz_driver --round 0x%llx %lu)\n", round,
               seed, seed, round);
  const std::vector<std::uint8_t> input = inputOf(seed, round);
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--round") == 0) {
    const unsigned long long seed = std::strtoull(argv[2], nullptr, 0);
    const unsigned long round = std::strtoul(argv[3], nullptr, 10);
    char name[64];
    std::snprintf(name, sizeof name, "controller_answer_input-0x%llx-%lu", seed, round);
    const std::vector<std::uint8_t> input = inputOf(seed, round);
    if (std::FILE* out = std::fopen(name, "wb")) {
      std::fwrite(input.data(), 1, input.size(), out);
      std::fclose(out);
      std::printf("controller_answer_fuzz_driver: the input of round %lu is in %s\n", round, name);
    }
    std::fflush(stdout);
    runRound(seed, round);
    std::printf("controller_answer_fuzz_driver: done\n");
    return 0;
  }
  const unsigned long rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 0xa115e7ull;
  std::printf("controller_answer_fuzz_driver: %lu rounds, seed 0x%llx\n", rounds, seed);
  std::fflush(stdout);
  for (unsigned long round = 0; round < rounds; ++round) runRound(seed, round);
  printControllerAnswerFuzzTotals();
  std::printf("controller_answer_fuzz_driver: done\n");
  return 0;
}
