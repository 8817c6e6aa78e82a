// velkor.track.list and velkor.mixer.get through the dispatcher (request in, reply object out)
// on ledgers of 10 and 1,000 tracks, half of them holding a tool-exec grant and a quarter an
// autonomy grant, against one bare SQL query over a connection of its own that reads the same
// rows: the tracks left-joined with their covering grants of both classes, each row turned into
// a JSON object. The two sides run interleaved in rounds in the same process.
// The last line printed is "track_list ratio=<ours/bare>" for 1,000 tracks.
//
// Usage: rpc_bench [--rounds N]   (default 20)

#include "rpc/dispatcher.hpp"
#include "rpc/server_state.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace velkor;
using Clock = std::chrono::steady_clock;
using util::Json;

// std::exit runs no destructors of local objects, so callers can treat the statement after a check
// as reached only when the check passed.
[[noreturn]] void die(const std::string& message) {
    fmt::print(stderr, "rpc_bench: {}\n", message);
    std::exit(1);
}

// Each subquery yields at most one grant id, so a track with several covering grants still gives
// one row and a track with none gives NULLs. A NULL charge_max means no limit, while 5 used of 5
// no longer covers. Both subqueries share ?1, so one bind sets the time for both. Bare::run reads
// the columns by number: 0 to 3 are the track, 4 to 7 the tool grant, 8 to 11 the autonomy grant.
const char* const kBareSql =
    "SELECT t.track_id, t.name, t.vendor_id, t.position,\n"
    "       g.grant_id, g.charge_max, g.charge_used, g.expires_ts,\n"
    "       a.grant_id, a.charge_max, a.charge_used, a.expires_ts\n"
    "  FROM tracks t\n"
    "  LEFT JOIN grants g ON g.grant_id = (SELECT grant_id FROM grants WHERE track_id = t.track_id\n"
    "       AND tool_name = 'run_shell_command' AND class = 'tool_exec' AND status = 'active'\n"
    "       AND expires_ts > ?1 AND (charge_max IS NULL OR charge_used < charge_max) LIMIT 1)\n"
    "  LEFT JOIN grants a ON a.grant_id = (SELECT grant_id FROM grants WHERE track_id = t.track_id\n"
    "       AND tool_name = 'autonomous_dispatch' AND class = 'autonomy' AND status = 'active'\n"
    "       AND expires_ts > ?1 AND (charge_max IS NULL OR charge_used < charge_max) LIMIT 1)\n"
    " ORDER BY t.position, t.track_id;";

// Reads four neighbouring columns from col on. A NULL grant id means the left join matched
// nothing, and it has to be tested first because sqlite3_column_text would then return a null
// pointer, from which no string can be built.
Json grant_value(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL) return nullptr;
    Json g = Json::object();
    g["grant_id"] = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    // The type is asked first because sqlite3_column_int64 turns NULL into 0, which would make an
    // unlimited grant look like one with no charges.
    g["charge_max"] = sqlite3_column_type(st, col + 1) == SQLITE_NULL ? Json(nullptr)
                                                                        : Json(sqlite3_column_int64(st, col + 1));
    g["charge_used"] = sqlite3_column_int64(st, col + 2);
    g["expires_ts"] = reinterpret_cast<const char*>(sqlite3_column_text(st, col + 3));
    return g;
}

// One query, the same rows and members as the dispatcher's track records.
class Bare {
public:
    // Opening read-only does not create the file, so the ledger must exist already. The statement
    // is prepared once here, which keeps SQL parsing out of the times measured around run().
    explicit Bare(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("bare open failed");
        if (sqlite3_prepare_v2(db_, kBareSql, -1, &st_, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    }
    ~Bare() {
        // The statement goes first: sqlite3_close refuses to close a connection that still has an
        // unfinalized statement.
        sqlite3_finalize(st_);
        sqlite3_close(db_);
    }
    Json run(const std::string& now) {
        // A statement that has been stepped must be reset before it accepts a new binding; on the
        // first call the reset changes nothing.
        sqlite3_reset(st_);
        sqlite3_bind_text(st_, 1, now.c_str(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
        Json out = Json::array();
        while (sqlite3_step(st_) == SQLITE_ROW) {
            Json row = Json::object();
            row["track_id"] = reinterpret_cast<const char*>(sqlite3_column_text(st_, 0));
            row["name"] = reinterpret_cast<const char*>(sqlite3_column_text(st_, 1));
            row["vendor_id"] = reinterpret_cast<const char*>(sqlite3_column_text(st_, 2));
            row["position"] = sqlite3_column_int64(st_, 3);
            row["grant"] = grant_value(st_, 4);
            // Derived from the value just stored, so the flag and the grant cannot disagree. Track
            // 2, for example, is armed but has a null autonomy.
            row["armed"] = !row["grant"].is_null();
            row["autonomy"] = grant_value(st_, 8);
            row["autonomy_armed"] = !row["autonomy"].is_null();
            out.push_back(std::move(row));
        }
        return out;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
};

struct Store {
    std::filesystem::path dir;
    std::shared_ptr<rpc::ServerState> state;
    boost::asio::io_context io;

    explicit Store(int tracks) {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkor-rpc-bench-XXXXXX").string();
        // mkdtemp replaces the X characters inside the string itself, so pattern holds the real
        // path only after this call.
        if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
        dir = pattern;
        auto audit = audit::AuditManager::open(dir / "audit.db");
        if (!audit) die(audit.error().full());
        // A day ahead, so the grants still count as unexpired in every round of an ordinary run.
        const std::string expires = util::format_rfc3339(std::chrono::system_clock::now() + std::chrono::hours(24));
        for (int i = 0; i < tracks; ++i) {
            const std::string id = fmt::format("track-{:05}", i);
            if (!audit->track_upsert(id, "Track " + std::to_string(i), "deepseek", i)) die("track insert failed");
            // With 10 tracks the even numbers 0 to 8 give five tool grants, and 0, 4 and 8 give
            // three autonomy grants; with 1,000 it is 500 and 250.
            if (i % 2 == 0 && !audit->grant_rearm("tool_exec", id, "run_shell_command", 5, expires))
                die("grant insert failed");
            if (i % 4 == 0 && !audit->grant_rearm("autonomy", id, "autonomous_dispatch", 3, expires))
                die("grant insert failed");
        }
        // The ledger is moved into the config here, so every insert has to come before this line.
        rpc::ServerConfig config(io.get_executor(), std::move(*audit));
        config.token_cache = std::make_shared<rpc::TokenCache>();
        config.schedule_db_path = dir / "schedule.db";
        state = rpc::ServerState::create(std::move(config));
    }
    ~Store() {
        // The state is released while io, whose executor it was given, still exists, and before
        // its database files are deleted.
        state.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Runs one request to its end on the calling thread: co_spawn queues the coroutine, io.run()
    // drives it, and the future then holds the reply or rethrows an exception.
    Json call(const std::string& method) {
        rpc::JsonRpcRequest request{"2.0", method, Json::object(), 1};
        auto future = boost::asio::co_spawn(io, rpc::dispatch(state, std::move(request)), boost::asio::use_future);
        // The context stays stopped after a run() that ran out of work. Without the restart, the
        // second call's run() would return at once and future.get() would wait forever.
        io.restart();
        io.run();
        return future.get();
    }
};

// Microseconds per call; measure() first sums one mean per round here, then divides by the rounds.
struct Timing {
    double ours = 0;
    double bare = 0;
};

template <typename F>
double time_it(F&& f, int reps) {
    const auto start = Clock::now();
    for (int i = 0; i < reps; ++i) f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / reps;
}

Timing measure(Store& store, Bare& bare, const std::string& method, int rounds, int reps) {
    Timing t;
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        // Both sides also serialize their result, so that cost is in both times. Adding the
        // lengths to sink uses the output and lets the check below catch a run that produced
        // nothing.
        t.ours += time_it([&] { sink += util::dump(store.call(method)).size(); }, reps);
        t.bare += time_it([&] { sink += util::dump(bare.run(util::format_rfc3339(std::chrono::system_clock::now()))).size(); },
                          reps);
    }
    if (sink == 0) die("nothing read");
    t.ours /= rounds;
    t.bare /= rounds;
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20;
    // The loop stops one short of the end, so argv[i + 1] exists. Text that is no number gives 0,
    // which is raised to 1 and keeps the division by rounds in measure() valid.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

    double last_ratio = 0;
    for (int tracks : {10, 1000}) {
        Store store(tracks);
        // Declared after store, so it is destroyed first and its connection closes before the
        // folder is removed.
        Bare bare(store.dir / "audit.db");
        // Same content on both sides (the bare rows carry no created_ts, as the records).
        const Json ours = store.call("velkor.track.list")["result"];
        const Json theirs = bare.run(util::format_rfc3339(std::chrono::system_clock::now()));
        // Compared before any timing, as a ratio means nothing unless both sides deliver equal
        // rows in equal order.
        if (ours != theirs) die("the two sides read different rows");
        // Small ledgers repeat more to give the clock enough work: 200 calls of 10 tracks make
        // 2,000 records per round, 5 calls of 1,000 make 5,000.
        const int reps = tracks >= 1000 ? 5 : 200;
        const Timing list = measure(store, bare, "velkor.track.list", rounds, reps);
        const Timing mixer = measure(store, bare, "velkor.mixer.get", rounds, reps);
        fmt::print("{:5} tracks  velkor.track.list {:10.1f} us  velkor.mixer.get {:10.1f} us  bare join {:10.1f} us\n",
                   tracks, list.ours, mixer.ours, list.bare);
        // Each ratio uses the bare time interleaved with its own method, so the mixer ratio does
        // not rest on the bare join time printed above.
        fmt::print("{:5} tracks  track_list ratio={:.2f}  mixer_get ratio={:.2f}\n", tracks, list.ours / list.bare,
                   mixer.ours / mixer.bare);
        if (tracks == 1000) last_ratio = list.ours / list.bare;
    }
    fmt::print("track_list ratio={:.2f}\n", last_ratio);
    return 0;
}
