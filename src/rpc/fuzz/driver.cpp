// A small random driver for compilers without libFuzzer: mutates the seed requests (byte flips,
// insertions, cuts, splices and method swaps) and feeds them to LLVMFuzzerTestOneInput for the
// given number of seconds.
//   rpc_fuzz_driver <seconds> <seed files...>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <seconds> <seed files...>\n", argv[0]);
        // The exit status 2 marks a wrong call, apart from the 0 of a finished run.
        return 2;
    }
    const auto seconds = std::chrono::seconds(std::atoi(argv[1]));
    std::vector<std::string> seeds;
    // A file that cannot be opened still adds a seed, an empty one, so the edits below must cope
    // with empty text.
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        seeds.push_back(ss.str());
    }
    // With no files given, this one request keeps the list non-empty; the modulo by seeds.size()
    // in the loop depends on that.
    if (seeds.empty()) seeds.push_back(R"({"jsonrpc":"2.0","method":"velkor.mixer.get","params":{},"id":1})");
    std::mt19937_64 rng(std::random_device{}());
    const auto end = std::chrono::steady_clock::now() + seconds;
    std::uint64_t runs = 0;
    // The clock is read only between inputs, so a slow input can run past the end time.
    while (std::chrono::steady_clock::now() < end) {
        std::string input = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            // For empty input the position is 0, which insert accepts; the edits that overwrite or
            // erase check for emptiness themselves.
            const std::size_t at = input.empty() ? 0 : rng() % input.size();
            switch (rng() % 6) {
                case 0: if (!input.empty()) input[at] = static_cast<char>(rng()); break;
                // The literal holds 15 characters, so index 15 picks its terminating zero byte and
                // puts a NUL into the text.
                case 1: input.insert(at, 1, "{}[]\",:0-.e\\ntf"[rng() % 16]); break;
                case 2: if (!input.empty()) input.erase(at, 1 + rng() % 8); break;
                case 3: {
                    const std::string& other = seeds[rng() % seeds.size()];
                    if (!other.empty()) input.insert(at, other.substr(rng() % other.size(), 1 + rng() % 32));
                    break;
                }
                // Up to 200 equal opening brackets in a row test the reader's nesting depth.
                case 4: input.insert(at, std::string(1 + rng() % 200, "[{"[rng() % 2])); break;
                // A first byte of 0 to 39 usually leaves text that is no request, which the target
                // then reads as a method index: 33 picks velkor.vault.set, while 34 to 39 lie past
                // the table and give an unknown method.
                default: if (!input.empty()) input[0] = static_cast<char>(rng() % 40); break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        ++runs;
    }
    std::printf("rpc fuzz driver: %llu inputs, no failure\n", static_cast<unsigned long long>(runs));
    return 0;
}
