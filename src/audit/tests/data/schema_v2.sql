-- A ledger file as the second schema version left it.
CREATE TABLE schema_version (version INTEGER PRIMARY KEY);
CREATE TABLE harness_events (
    event_seq INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    kind TEXT NOT NULL,
    payload TEXT NOT NULL
);
CREATE TABLE turn_checkpoints (
    turn_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    partial_text TEXT NOT NULL,
    partial_reasoning TEXT NOT NULL DEFAULT '',
    text_offset INTEGER NOT NULL,
    reasoning_offset INTEGER NOT NULL,
    updated_ts TEXT NOT NULL
);
CREATE TABLE conversation_turns (
    turn_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    reasoning TEXT,
    status TEXT NOT NULL,
    usage_in INTEGER,
    usage_out INTEGER,
    created_ts TEXT NOT NULL
);
CREATE TABLE atlas_state (
    id INTEGER PRIMARY KEY CHECK (id=1),
    json TEXT NOT NULL,
    updated_ts TEXT NOT NULL
);
CREATE TABLE connectors (
    connector_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    base_url TEXT NOT NULL,
    health TEXT NOT NULL DEFAULT 'unchecked',
    checked_ts TEXT
);
CREATE TABLE tracks (
    track_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    vendor_id TEXT NOT NULL DEFAULT 'deepseek',
    position INTEGER NOT NULL,
    created_ts TEXT NOT NULL
);
CREATE TABLE prompt_presets (
    preset_id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    prompt TEXT NOT NULL,
    vendor_id TEXT,
    position INTEGER NOT NULL,
    updated_ts TEXT NOT NULL
);
CREATE TABLE grants (
    grant_id TEXT PRIMARY KEY,
    class TEXT NOT NULL,
    track_id TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    charge_max INTEGER,
    charge_used INTEGER NOT NULL DEFAULT 0,
    expires_ts TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_ts TEXT NOT NULL,
    revoked_ts TEXT
);
CREATE TABLE vendor_budgets (
    vendor_id TEXT PRIMARY KEY,
    muted INTEGER NOT NULL DEFAULT 0,
    max_tokens_day INTEGER,
    updated_ts TEXT NOT NULL
);
CREATE TABLE vendor_usage (
    vendor_id TEXT NOT NULL,
    day_iso TEXT NOT NULL,
    usage_in INTEGER NOT NULL DEFAULT 0,
    usage_out INTEGER NOT NULL DEFAULT 0,
    sends INTEGER NOT NULL DEFAULT 0,
    rejections INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (vendor_id, day_iso)
);
INSERT INTO schema_version (version) VALUES (1);
INSERT INTO schema_version (version) VALUES (2);
INSERT INTO tracks (track_id, name, vendor_id, position, created_ts)
    VALUES ('main', 'MAIN', 'deepseek', 0, '2025-01-01T00:00:00+00:00');
INSERT INTO tracks (track_id, name, vendor_id, position, created_ts)
    VALUES ('side', 'Side', 'rookwell', 1, '2025-01-01T00:00:00+00:00');
INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts)
    VALUES ('t1', 'side', 'user', 'hello', 'complete', '2025-01-01T00:00:00+00:00');
