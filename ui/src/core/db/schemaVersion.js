/** The schema version this program brings every database to ("PRAGMA user_version"). */
export const SCHEMA_VERSION = 39;
