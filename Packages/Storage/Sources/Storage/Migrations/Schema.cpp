/*
 * Supplies the SQL steps that bring a database file from empty to the present layout, and the
 * version number of that layout. The step list is built once, on first use, and shared by
 * reference; the newest version is worked out from it, so adding a step with a higher number
 * raises it without a second edit. `Migrator` skips steps at or below the file's own version, so a
 * changed text never reaches a file that already ran it: a schema change needs a new step.
 */
#include "Storage/Migrations/Schema.h"

#include <algorithm>

namespace harrowmet {

namespace {

// The texts are kept character for character: SQLite stores each CREATE statement as written, and
// files made by earlier builds hold exactly these.
std::vector<Migration> makeMigrations() {
    // `UNIQUE (app_id)` does not limit rows whose `app_id` is NULL, since SQLite treats NULLs as
    // distinct; the partial index on the constant 1 does, because a second such row would repeat
    // the key. A NOT NULL column added by ALTER TABLE needs a non-null default, which gives
    // existing rows a value. Step 7 copies the 50000 rows with the highest ids, ids included: of
    // rows 1 to 60000 it keeps 10001 to 60000. Dropping the old table frees its name for the
    // rename and removes its indexes, so both are created again.
    return {
        {1, "initial", R"sql(CREATE TABLE apps (
    id            INTEGER PRIMARY KEY,
    bundle_id     TEXT NOT NULL,
    team_id       TEXT,
    signing_id    TEXT,
    display_name  TEXT,
    path          TEXT,
    first_seen_at REAL NOT NULL,
    last_seen_at  REAL NOT NULL,
    UNIQUE (bundle_id, team_id, signing_id)
);
CREATE INDEX apps_bundle_id ON apps (bundle_id);

CREATE TABLE global_network_policies (
    id          INTEGER PRIMARY KEY CHECK (id = 1),
    policy_json TEXT NOT NULL,
    updated_at  REAL NOT NULL
);
CREATE TABLE global_file_policies (
    id          INTEGER PRIMARY KEY CHECK (id = 1),
    policy_json TEXT NOT NULL,
    updated_at  REAL NOT NULL
);
CREATE TABLE global_process_policies (
    id          INTEGER PRIMARY KEY CHECK (id = 1),
    policy_json TEXT NOT NULL,
    updated_at  REAL NOT NULL
);

CREATE TABLE app_network_policies (
    app_id      INTEGER PRIMARY KEY REFERENCES apps (id) ON DELETE CASCADE,
    policy_json TEXT NOT NULL,
    updated_at  REAL NOT NULL
);
CREATE TABLE app_file_policies (
    app_id      INTEGER PRIMARY KEY REFERENCES apps (id) ON DELETE CASCADE,
    policy_json TEXT NOT NULL,
    updated_at  REAL NOT NULL
);
CREATE TABLE app_process_policies (
    app_id      INTEGER PRIMARY KEY REFERENCES apps (id) ON DELETE CASCADE,
    policy_json TEXT NOT NULL,
    updated_at  REAL NOT NULL
);

CREATE TABLE forced_policies (
    id          INTEGER PRIMARY KEY,
    app_id      INTEGER REFERENCES apps (id) ON DELETE CASCADE,
    policy_json TEXT NOT NULL,
    updated_at  REAL NOT NULL,
    UNIQUE (app_id)
);
CREATE UNIQUE INDEX forced_policies_global ON forced_policies ((1)) WHERE app_id IS NULL;

CREATE TABLE settings (
    key        TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    updated_at REAL NOT NULL
);)sql"},
        {2, "activity", R"sql(CREATE TABLE activity_events (
    id            INTEGER PRIMARY KEY,
    timestamp     REAL NOT NULL,
    kind          TEXT NOT NULL,
    subject_id    TEXT NOT NULL,
    subject_team  TEXT,
    governing_id  TEXT,
    target        TEXT NOT NULL,
    port          INTEGER,
    operations    INTEGER,
    outcome       TEXT NOT NULL,
    source        TEXT NOT NULL
);
CREATE INDEX activity_events_timestamp ON activity_events (timestamp DESC);
CREATE INDEX activity_events_subject ON activity_events (subject_id, timestamp DESC);)sql"},
        {3, "activity_direction", R"sql(ALTER TABLE activity_events ADD COLUMN direction TEXT;)sql"},
        {4, "activity_occurrences", R"sql(ALTER TABLE activity_events ADD COLUMN occurrences INTEGER NOT NULL DEFAULT 1;)sql"},
        {5, "activity_system_service", R"sql(ALTER TABLE activity_events ADD COLUMN is_system INTEGER NOT NULL DEFAULT 0;)sql"},
        {6, "activity_origin", R"sql(ALTER TABLE activity_events ADD COLUMN executable TEXT;
ALTER TABLE activity_events ADD COLUMN origin_bundle TEXT;
ALTER TABLE activity_events ADD COLUMN chain_json TEXT;)sql"},
        {7, "activity_keep_recent", R"sql(CREATE TABLE activity_events_recent (
    id            INTEGER PRIMARY KEY,
    timestamp     REAL NOT NULL,
    kind          TEXT NOT NULL,
    subject_id    TEXT NOT NULL,
    subject_team  TEXT,
    governing_id  TEXT,
    target        TEXT NOT NULL,
    port          INTEGER,
    operations    INTEGER,
    outcome       TEXT NOT NULL,
    source        TEXT NOT NULL,
    direction     TEXT,
    occurrences   INTEGER NOT NULL DEFAULT 1,
    is_system     INTEGER NOT NULL DEFAULT 0,
    executable    TEXT,
    origin_bundle TEXT,
    chain_json    TEXT
);
INSERT INTO activity_events_recent (id, timestamp, kind, subject_id, subject_team, governing_id, target, port, operations, outcome, source, direction, occurrences, is_system, executable, origin_bundle, chain_json)
    SELECT id, timestamp, kind, subject_id, subject_team, governing_id, target, port, operations, outcome, source, direction, occurrences, is_system, executable, origin_bundle, chain_json
    FROM activity_events ORDER BY id DESC LIMIT 50000;
DROP TABLE activity_events;
ALTER TABLE activity_events_recent RENAME TO activity_events;
CREATE INDEX activity_events_timestamp ON activity_events (timestamp DESC);
CREATE INDEX activity_events_subject ON activity_events (subject_id, timestamp DESC);)sql"},
    };
}

}  // namespace

const std::vector<Migration>& Schema::migrations() {
    // A function-local static is initialised once even when several threads make the first call,
    // and the reference stays valid until the program ends.
    static const std::vector<Migration> all = makeMigrations();
    return all;
}

std::int32_t Schema::currentVersion(const std::vector<Migration>& migrations) {
    // Starting at 0 gives an empty list the same version as a fresh SQLite file, whose user
    // version is 0. Taking the maximum means the list need not be sorted.
    std::int32_t newest = 0;
    for (const Migration& m : migrations) newest = std::max(newest, m.version);
    return newest;
}

std::int32_t Schema::currentVersion() {
    // The one-argument overload runs once over the fixed list, giving 7 here; later calls return
    // the stored number.
    static const std::int32_t newest = currentVersion(migrations());
    return newest;
}

}  // namespace harrowmet
