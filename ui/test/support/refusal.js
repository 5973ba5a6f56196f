// Runs a builder and answers 'accepté', or the message of the TypeError it threw.
import assert from 'node:assert/strict';

export function refusal(build) {
  try {
    build();
    return 'accepté';
  } catch (e) {
    assert.ok(e instanceof TypeError, String(e));
    return e.message;
  }
}
