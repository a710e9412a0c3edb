-- The line database's schema for SQLite. Each "-- version N" section
-- brings the schema from version N-1 to N: a new database runs them all,
-- `vtl-db migrate` runs those above the version it finds. Never edit a
-- section that has shipped; add a new one.

-- version 1
-- The schema's version: one row.
CREATE TABLE vtl_schema (version INTEGER NOT NULL);
INSERT INTO vtl_schema (version) VALUES (1);

-- A named range of serial numbers; next_serial is the lowest number not yet
-- given out (a station takes it and moves it on in one write transaction).
CREATE TABLE serial_spaces (
    name TEXT PRIMARY KEY,
    first_serial BIGINT NOT NULL,
    last_serial BIGINT NOT NULL,
    next_serial BIGINT NOT NULL,
    created_at TEXT NOT NULL,
    created_by TEXT NOT NULL
);

-- Every number given out: to one unit ('issued', then 'good' or 'failed'),
-- or burnt ('void': drawn by a transaction that lost a race for its unit).
CREATE TABLE serials (
    space TEXT NOT NULL REFERENCES serial_spaces (name),
    serial BIGINT NOT NULL,
    unit_id TEXT,
    state TEXT NOT NULL,
    station TEXT NOT NULL,
    bay TEXT NOT NULL,
    issued_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (space, serial),
    UNIQUE (space, unit_id)
);

-- Every attempt at a unit: written 'started' when it begins, completed
-- ('ok', 'failed', 'interrupted') when it ends. attempt_key is the station's
-- own name for the attempt, so a result kept on the station's disk while the
-- database was away is written once, however often it is sent.
CREATE TABLE attempts (
    id INTEGER PRIMARY KEY,
    attempt_key TEXT NOT NULL UNIQUE,
    unit_id TEXT NOT NULL,
    space TEXT,
    serial BIGINT,
    station TEXT NOT NULL,
    bay TEXT NOT NULL,
    port TEXT NOT NULL,
    operator TEXT NOT NULL,
    work_order TEXT NOT NULL,
    image TEXT NOT NULL,
    image_sha256 TEXT NOT NULL,
    attempt INTEGER NOT NULL,
    retries INTEGER NOT NULL,
    status TEXT NOT NULL,
    failed_step TEXT NOT NULL,
    message TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    seconds REAL,
    bytes BIGINT,
    record TEXT
);

-- version 2
-- The look-ups of a unit's history, of a serial number and of a station's
-- open attempts.
CREATE INDEX IF NOT EXISTS attempts_unit ON attempts (unit_id);
CREATE INDEX IF NOT EXISTS attempts_serial ON attempts (serial);
CREATE INDEX IF NOT EXISTS attempts_open ON attempts (station, status);
CREATE INDEX IF NOT EXISTS attempts_started ON attempts (started_at);
UPDATE vtl_schema SET version = 2;
