-- Receipts of the native timetable writer: the whole of its list.
CREATE TABLE IF NOT EXISTS edt_write_receipts (
  operation_id TEXT PRIMARY KEY,
  request_hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  context_json TEXT NOT NULL,
  result_json TEXT NOT NULL
);
