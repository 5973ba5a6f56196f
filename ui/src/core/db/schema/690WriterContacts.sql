-- Receipts of the native contact writer, which creates the same table when it is missing.
CREATE TABLE IF NOT EXISTS contact_write_receipts (
  operation_id TEXT PRIMARY KEY,
  request_hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  context_json TEXT NOT NULL,
  result_json TEXT NOT NULL
);
