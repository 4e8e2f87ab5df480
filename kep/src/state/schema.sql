-- The hub's state database ("nvhub.db") as the migration steps in hub_database.cpp leave it. This file is not
-- run by the hub: it is the schema in one place for a reader, and kep_state_schema_test checks that the steps
-- produce exactly it (columns in order, types, NOT NULL, defaults, keys and indexes, and the version). A new
-- step changes this file in the same commit.
--
-- Every time column holds UTC text of one fixed width, "2026-12-15T04:00:00.000Z" (db_time.h), so that text
-- order is time order and the queries compare times as text. Flags are INTEGER 0 or 1.

PRAGMA user_version = 25;

-- The cameras, one row each; the row carries the whole camera document as the core package writes it, so that
-- the hub and the phone app agree on its shape.
CREATE TABLE cameras (
  id TEXT PRIMARY KEY,        -- the camera key
  ip TEXT NOT NULL,           -- the address the camera answers on, copied out of the document for look-ups
  name TEXT NOT NULL,         -- the user's name for it, copied out of the document
  added_at TEXT NOT NULL,     -- when it was first added; kept when the row is replaced
  updated_at TEXT NOT NULL,   -- the last write of the row
  document TEXT NOT NULL      -- the camera as JSON; a document that does not read is skipped and kept for repair
);
CREATE INDEX cameras_ip ON cameras (ip);

-- Paired phones and browsers. A token is handed out once; only its hash is kept, so a copy of the database
-- gives nobody a session.
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,                -- the name the device gave when it paired
  role TEXT NOT NULL,                -- "admin" (every device has it)
  platform TEXT,                     -- what the device said it is ("web" for a browser, ...)
  token_hash TEXT NOT NULL UNIQUE,   -- SHA-256 of the bearer token, 64 lower-case hex digits
  paired_at TEXT NOT NULL,           -- when the current token was issued
  last_seen_at TEXT,                 -- the last request with the token, written at most once a minute
  revoked INTEGER NOT NULL DEFAULT 0,
  expires_at TEXT,                   -- when the token stops working (12 h for a browser, 30 days for a phone)
  first_paired_at TEXT,              -- the first pairing; a token is renewed for at most 365 days from it
  device_key TEXT                    -- the device's own key: pairing again with it revokes its older rows
);
CREATE INDEX devices_token ON devices (token_hash);

-- Every footage file the hub owns on the recordings disk: recorded segments, event stills and kept clips.
CREATE TABLE segments (
  path TEXT PRIMARY KEY,                  -- relative to the recordings root, forward slashes
  camera_id TEXT NOT NULL,
  start_utc TEXT NOT NULL,
  end_utc TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  codec TEXT,                             -- the video codec, when known
  audio_codec TEXT,                       -- the audio codec; none for a file without sound
  lens TEXT,                              -- the lens of a camera with more than one; none otherwise
  kind TEXT NOT NULL DEFAULT 'segment',   -- "segment", "eventImage" or "clip"; any other text reads as segment
  quality TEXT NOT NULL DEFAULT 'sub'     -- the stream recorded: "sub" or "main"
);
CREATE INDEX segments_camera_start ON segments (camera_id, start_utc);
-- What a timeline reads of a row, in the order it asks, so that a month of rows comes from the index alone.
CREATE INDEX segments_camera_timeline ON segments (camera_id, start_utc, lens, end_utc, kind, quality, duration_ms,
                                                   bytes, path, codec);

-- What the user decided about recording, per camera (the hub-wide choices are "recording." keys of
-- hub_settings).
CREATE TABLE recording_settings (
  camera_id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  days INTEGER,                           -- how many days to keep; none: the hub's default window
  updated_at TEXT NOT NULL,
  record_main INTEGER NOT NULL DEFAULT 0  -- also record the main stream beside the sub stream
);

-- The hub's one key/value table. Every key has one owner, the only code that writes it; a deleted value is an
-- absent row.
CREATE TABLE hub_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

-- Camera events, one row per camera and 30 s bucket; every writer merges into the row by a fixed rule per field.
CREATE TABLE events (
  id TEXT PRIMARY KEY,        -- 16 hex digits of the FNV-1a hash of the camera key, "|" and the 30 s bucket
  camera_id TEXT NOT NULL,
  time_utc TEXT NOT NULL,
  type TEXT NOT NULL,         -- "motion", ...
  source TEXT NOT NULL,       -- who reported it: "onvif", "sidecar", "app"
  image_path TEXT,            -- the still, relative to the recordings directory
  caption TEXT,
  labels TEXT,                -- a JSON list of texts; none when empty
  updated_at TEXT NOT NULL,
  boxes TEXT                  -- the still's motion boxes (motion_regions.h); none when empty
);
CREATE INDEX events_camera_time ON events (camera_id, time_utc);
CREATE INDEX events_time ON events (time_utc, id);

-- Small JSON documents that paired phones keep on the hub so that every phone of the household sees the same.
CREATE TABLE sync_kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,         -- the document as compact JSON
  revision INTEGER NOT NULL,   -- the hub-wide revision of its last write: a device asks for what is newer
  updated_at TEXT NOT NULL     -- the document's own update time; the later write wins, the stored one a tie
);
CREATE INDEX sync_kv_revision ON sync_kv (revision);

-- Why footage is missing: each row a stretch of time in which one camera was not recorded, open (no end) while
-- its cause lasts. At most one gap per camera and cause is open at a time.
CREATE TABLE recording_gaps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  camera_id TEXT NOT NULL,
  from_utc TEXT NOT NULL,
  to_utc TEXT,                -- none while the gap is open
  cause TEXT NOT NULL         -- "off", "signInRefused", "bootDevice", "cameraDown", "unwritable",
                              -- "storageChanged", "outOfSpace" or "hubOff"
);
CREATE INDEX recording_gaps_camera ON recording_gaps (camera_id, from_utc);
