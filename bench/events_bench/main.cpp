// Two measurements in one run, in temporary files that are removed afterwards:
//
// 1. Durable emits: `emit` (value form, masking with three known secrets, read-back, ledger
//    append, bus send to one subscriber) against bare `AuditManager::append_event` calls with
//    the same payloads, each on a ledger file of its own. The loops run interleaved in chunks so
//    that drift in the disk's sync latency hits both; the best chunk time per event is compared.
// 2. Masking a 1 MB text that holds every secret a few times, with 3 and with 50 secrets, against
//    a memmem scan that finds every occurrence of the same secrets without replacing anything.
//
// 3. The coalescer's settling of a held-back tail (TailScan) over a 256 KB run of one repeated
//    character while a secret made of that character is known (the run stays undecided until it
//    ends), against plain words of the same length, both in pieces of 1 to 3 bytes: time per byte,
//    run divided by words. A scan that re-reads the held-back run for every piece makes this grow
//    with the run's length.
//
// The last three lines are "emit_durable ratio=<ours/bare>", "mask ratio=<ours/memmem>" (time
// per operation, ours divided by the baseline; for masking the worse of the two cases) and
// "coalesce_run ratio=<run/words>".
//
// Usage: events_bench [--events N]   (default 4000)

#include "events/coalescer.hpp"
#include "events/emitter.hpp"
#include "events/masking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace velkor;
using namespace velkor::events;

[[noreturn]] void die(const std::string& message) {
    fmt::print(stderr, "events_bench: {}\n", message);
    std::exit(1);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string random_token(std::mt19937& rng, std::size_t length) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out = "sk-";
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    return out;
}

HarnessEvent event_for(long i) {
    const std::string turn = fmt::format("5b1f4e0c-3d57-4c1e-9a0e-{:012d}", i);
    switch (i % 4) {
        case 0: return TurnStarted{turn, "main", "deepseek", "deepseek-chat", "2026-01-02T03:04:05+00:00"};
        case 1:
            return ToolUse{turn, "0f8fad5b-d9cb-469f-a165-70867728950e", "run_shell_command",
                           util::Json{{"command", fmt::format("ls -la /tmp/work-{}", i)}, {"timeout_ms", 30000}}};
        case 2:
            return WireAppended{WireEntry{turn, "velkor.llm.send", "deepseek", "deepseek-chat", "completed", 1234,
                                          812, 95, "2026-01-02T03:04:05+00:00"}};
        default: return TurnCompleted{turn, "The listing shows three files and one folder.", std::nullopt, 812, 95};
    }
}

struct EmitResult {
    double ours = 0;  // seconds per event, best chunk
    double bare = 0;
};

EmitResult bench_emit(const std::filesystem::path& dir, long events) {
    auto ours_store = audit::AuditManager::open(dir / "ours.db");
    auto bare_store = audit::AuditManager::open(dir / "bare.db");
    if (!ours_store || !bare_store) die("cannot open the ledger files");
    EventState state(std::move(*ours_store));
    std::mt19937 rng(7);
    for (int i = 0; i < 3; ++i) state.secrets.add(random_token(rng, 40));
    EventBusReceiver subscriber = state.subscribe();

    std::vector<HarnessEvent> prepared;
    std::vector<util::Json> payloads;
    std::vector<std::string_view> kinds;
    for (long i = 0; i < events; ++i) {
        prepared.push_back(event_for(i));
        payloads.push_back(harness_event_to_value(prepared.back()));
        kinds.push_back(kind_name(prepared.back().kind()));
    }

    const long chunk = std::max<long>(1, events / 20);
    EmitResult best{1e9, 1e9};
    for (long start = 0; start < events; start += chunk) {
        const long end = std::min(events, start + chunk);
        auto t0 = Clock::now();
        for (long i = start; i < end; ++i) {
            if (!bare_store->append_event(kinds[static_cast<std::size_t>(i)], payloads[static_cast<std::size_t>(i)]))
                die("bare append failed");
        }
        best.bare = std::min(best.bare, seconds_since(t0) / static_cast<double>(end - start));
        t0 = Clock::now();
        for (long i = start; i < end; ++i) emit(state, std::move(prepared[static_cast<std::size_t>(i)]));
        best.ours = std::min(best.ours, seconds_since(t0) / static_cast<double>(end - start));
        while (subscriber.try_recv()) {
        }
    }
    auto stored = state.audit.max_event_seq();
    if (!stored || *stored != events) die("the emitter did not store every event");
    return best;
}

struct MaskResult {
    double ours = 0;  // seconds per 1 MB text, best of the rounds
    double memmem_scan = 0;
};

MaskResult bench_mask(std::size_t secret_count) {
    std::mt19937 rng(static_cast<unsigned>(secret_count));
    std::vector<std::string> secrets;
    for (std::size_t i = 0; i < secret_count; ++i) secrets.push_back(random_token(rng, 40));

    // About 1 MB of words, each secret placed 4 times at random word boundaries.
    static const char* const words[] = {"the ", "quick ", "vendor ", "streams ", "tokens ", "over ", "a ", "wire\n"};
    std::string text;
    while (text.size() < (1u << 20)) text += words[rng() % 8];
    for (const auto& secret : secrets) {
        for (int k = 0; k < 4; ++k) {
            std::size_t at = rng() % text.size();
            at = text.rfind(' ', at);
            text.insert(at == std::string::npos ? 0 : at + 1, secret + " ");
        }
    }

    constexpr int kRounds = 15;
    MaskResult best{1e9, 1e9};
    std::size_t found = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = Clock::now();
        for (const auto& secret : secrets) {
            const char* p = text.data();
            const char* end = text.data() + text.size();
            while (const void* hit = ::memmem(p, static_cast<std::size_t>(end - p), secret.data(), secret.size())) {
                ++found;
                p = static_cast<const char*>(hit) + secret.size();
            }
        }
        best.memmem_scan = std::min(best.memmem_scan, seconds_since(t0));

        std::string copy = text;  // copied outside the timed part
        t0 = Clock::now();
        masking::mask_text(copy, secrets);
        best.ours = std::min(best.ours, seconds_since(t0));
        if (copy.find("sk-") != std::string::npos) die("a secret survived masking");
    }
    if (found != secrets.size() * 4 * kRounds) die("memmem scan missed occurrences");
    return best;
}

// Seconds to settle `text` arriving in pieces of 1 to 3 bytes as the coalescer does: after
// every piece the decided prefix of the held-back tail is found and released.
double settle_pieces(const std::string& text, const std::vector<std::string>& secrets) {
    TailScan scan;
    std::string tail;
    std::size_t released = 0;
    auto t0 = Clock::now();
    for (std::size_t pos = 0, i = 0; pos < text.size(); ++i) {
        const std::size_t len = std::min<std::size_t>(1 + i % 3, text.size() - pos);
        tail.append(text, pos, len);
        pos += len;
        const std::size_t cut = scan.decided(tail, secrets);
        scan.consumed(cut);
        tail.erase(0, cut);
        released += cut;
    }
    const double seconds = seconds_since(t0);
    if (released + tail.size() != text.size()) die("the scan lost bytes");
    return seconds;
}

double bench_coalesce_run() {
    constexpr std::size_t kLength = 256 * 1024;
    const std::vector<std::string> secrets = {std::string(13, 'a')};
    const std::string run(kLength, 'a');
    std::string words;
    static const char* const vocabulary[] = {"the ", "quick ", "vendor ", "streams ", "tokens\n"};
    for (std::size_t i = 0; words.size() < kLength; ++i) words += vocabulary[i % 5];
    words.resize(kLength);
    double best_run = 1e9;
    double best_words = 1e9;
    for (int round = 0; round < 5; ++round) {
        best_words = std::min(best_words, settle_pieces(words, secrets));
        best_run = std::min(best_run, settle_pieces(run, secrets));
    }
    fmt::print("settle 256 KB in 1-3 byte pieces: run of one character {:>8.1f} MB/s, words {:>8.1f} MB/s\n",
               kLength / best_run / 1e6, kLength / best_words / 1e6);
    return best_run / best_words;
}

}  // namespace

int main(int argc, char** argv) {
    long events = 4000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) events = std::atol(argv[++i]);
        else die("usage: events_bench [--events N]");
    }
    if (events <= 0) die("--events must be positive");

    std::string pattern = (std::filesystem::temp_directory_path() / "events-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary folder");
    const std::filesystem::path dir = pattern;

    const EmitResult emit_result = bench_emit(dir, events);
    const double coalesce_ratio = bench_coalesce_run();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    fmt::print("durable events: {}\n", events);
    fmt::print("bare append:  {:>10.0f} events/s\n", 1.0 / emit_result.bare);
    fmt::print("emit durable: {:>10.0f} events/s\n", 1.0 / emit_result.ours);

    double worst_mask = 0;
    for (std::size_t count : {std::size_t{3}, std::size_t{50}}) {
        const MaskResult m = bench_mask(count);
        const double ratio = m.ours / m.memmem_scan;
        worst_mask = std::max(worst_mask, ratio);
        fmt::print("mask 1 MB, {:>2} secrets: ours {:>8.1f} MB/s, memmem {:>8.1f} MB/s, ratio {:.3f}\n", count,
                   1.0 / m.ours, 1.0 / m.memmem_scan, ratio);
    }

    fmt::print("emit_durable ratio={:.3f}\n", emit_result.ours / emit_result.bare);
    fmt::print("mask ratio={:.3f}\n", worst_mask);
    fmt::print("coalesce_run ratio={:.3f}\n", coalesce_ratio);
    return 0;
}
