-- A ledger file as the first schema version left it, with turns of three conversations stored
-- in the order b, main, a.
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
INSERT INTO schema_version (version) VALUES (1);
INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts)
    VALUES ('t1', 'b', 'user', 'hello b', 'complete', '2025-01-01T00:00:00+00:00');
INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts)
    VALUES ('t2', 'main', 'user', 'hello main', 'complete', '2025-01-01T00:00:01+00:00');
INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts)
    VALUES ('t3', 'a', 'user', 'hello a', 'complete', '2025-01-01T00:00:02+00:00');
INSERT INTO conversation_turns (turn_id, conversation_id, role, content, status, created_ts)
    VALUES ('t4', 'b', 'assistant', 'answer b', 'complete', '2025-01-01T00:00:03+00:00');
INSERT INTO harness_events (ts, kind, payload) VALUES ('2025-01-01T00:00:00+00:00', 'Old', '{}');
