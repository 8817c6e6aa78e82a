/*
 * Looks up help text by key in a table that is compiled in as plain C strings and turned into a
 * hash of QStrings. The first call to lookup() or count() builds the hash through table(); later
 * calls share that one instance and never change it. A caller gets its own copy of an entry, or
 * nothing when the key is unknown, so no reference into the shared hash leaves these functions.
 */
#include "ui/kit/hints.hpp"

#include <QHash>

namespace velkor::ui::Hints {

namespace {

// One row of the compiled-in table. It holds bare pointers to string literals, which live as long
// as the program, so the array can be constexpr and nothing is allocated until the hash is built.
struct Entry {
    const char* key;
    const char* title;
    const char* text;
};

// A new row needs a key that no other row has: the hash is filled in array order and an insert
// replaces an equal key, so of two rows with the same key only the later would be found. Long
// texts are adjacent literals that the compiler joins with nothing between them, which is why a
// piece that breaks between words ends in a space.
constexpr Entry kEntries[] = {
    {"editmode", "EDIT MODE",
     "Toggles inline editing of the whole Atlas. Every authored field becomes a dashed input; LIVE chips "
     "stay read-only (they are machine data from a real GitHub Actions poll). Changes debounce-autosave to "
     "the durable store."},
    {"atlas", "ATLAS",
     "The editable content canvas. Amber/cyan/green tones are operator-authored; the LIVE chip is real "
     "machine data from a connector's CI status."},
    {"console", "CONSOLE",
     "Send a prompt through any registered vendor (Rookwell router, DeepSeek direct, or the keyless "
     "sandbox). Pick a vendor, and — for Rookwell — a downstream provider and model. Everything sent lands "
     "in the WIRE LOG below."},
    {"model", "MODEL",
     "The model id sent to the selected vendor/provider — e.g. llama3.1:8b for Ollama, gpt-4o for OpenAI, "
     "claude-sonnet-4-5 for Anthropic."},
    {"temperature", "TEMP",
     "Sampling randomness. 0 = deterministic, ~1 = creative. Leave blank to use the provider's own "
     "default."},
    {"max_tokens", "MAX TOK",
     "Upper bound on the response length in tokens. Leave blank to use the provider's own default."},
    {"transmit", "TRANSMIT",
     "Sends the prompt to the daemon, streams the reply into the conversation as real durable events, and "
     "appends the wire-log row. ■ STOP aborts the active turn."},
    {"conversation", "CONVERSATION",
     "Turn-by-turn history — OPR is you, AST is the vendor. Reasoning (when a vendor emits it) renders in "
     "its own cyan lane. Expand META on any turn for the correlated wire-log latency, model, and token "
     "usage."},
    {"wire", "WIRE LOG",
     "Every RPC exchange lands here with a kind chip (LLM amber / CONNECTOR cyan / RAW idle), status, "
     "latency, and token counts. Expand a row for its full detail."},
    {"connector", "CONNECTOR",
     "Base URL + health for one external service. TEST probes it live; EDIT lets you change its base URL "
     "(config, not secret — vendor bearer tokens live in the vault below instead)."},
    {"bind", "LIVE BIND",
     "Point this card at a connector + owner/repo (EDIT mode) and hit ↻ LIVE to poll its real GitHub "
     "Actions run status — lights the cyan LIVE chip with the real result, not a placeholder."},
    {"vault", "SECURE VENDOR VAULT",
     "Write-only. Tokens are stored via Secret Service and never read back into this UI once saved — only "
     "the daemon's dispatch code reads them at send-time."},
    {"workspace", "WORKSPACE",
     "Presets for which modules are visible: ATLAS (atlas only), OPS (atlas + console), HARNESS (console + "
     "connectors). The MODULES pills toggle any module independently of a preset."},
    {"terminal", "TERMINAL",
     "A real, interactive shell hosted in the app. When the model proposes run_shell_command, it stages "
     "here as a PROPOSED bar — RUN writes it into this same terminal and feeds the captured output back to "
     "the model; DISMISS declines without running anything. A staged RUN hard-times-out after 120s."},
    {"arrange", "ARRANGE",
     "One lane per track, X = time. Clips are that track's assistant turns: amber = complete, red = "
     "aborted, cyan = tool proposal, pulsing outline = streaming at the playhead. Click an aborted clip for "
     "CONTINUE ▸ — a punch-in that resumes exactly where the partial stopped, on the same lane. The bottom "
     "rail is the session grid: click a preset to launch it on the focused track; long-press to overwrite "
     "it with the current Console prompt."},
    {"mixer", "MIXER",
     "One channel strip per vendor: live VU (streaming bytes/sec), a token-budget fader that ENFORCES — "
     "sends over the cap are rejected daemon-side — MUTE, and today's usage (resets 00:00 UTC). The TRACKS "
     "column record-arms a conversation: an armed track holds a TTL-bounded grant that RUN burns per "
     "execution; unarmed executed results are refused by the daemon."},
};

// Builds the hash inside the initializer of a function-local static, so it is filled exactly once
// even if two threads make the first call together, and no other static object's start-up order
// matters.
const QHash<QString, Hint>& table() {
    static const QHash<QString, Hint> t = [] {
        QHash<QString, Hint> h;
        // The strings go through fromUtf8 because several texts hold characters outside ASCII,
        // such as arrows and long dashes.
        for (const Entry& e : kEntries)
            h.insert(QString::fromUtf8(e.key), Hint{QString::fromUtf8(e.title), QString::fromUtf8(e.text)});
        return h;
    }();
    return t;
}

}  // namespace

std::optional<Hint> lookup(const QString& key) {
    const auto& t = table();
    auto it = t.constFind(key);
    // An unknown or empty key ends here; no row has an empty key.
    if (it == t.constEnd()) return std::nullopt;
    return it.value();
}

// Counts the hash rather than the array, so rows sharing a key would count once. Calling it also
// builds the table if nothing has yet.
int count() { return static_cast<int>(table().size()); }

}  // namespace velkor::ui::Hints
