import assert from 'node:assert/strict';

// Runs `fn` and answers 'accepté', or the message of the TypeError it threw (any other error
// fails the test): a table of option cases compares these texts.
export function refusal(fn) {
  try {
    fn();
    return 'accepté';
  } catch (e) {
    assert.ok(e instanceof TypeError, String(e));
    return e.message;
  }
}
