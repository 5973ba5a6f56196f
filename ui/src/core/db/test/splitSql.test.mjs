import test from 'node:test';
import assert from 'node:assert/strict';
import { splitSqlStatements } from '../splitSql.js';

test('splitSqlStatements cuts texts into their statements', async (t) => {
  const cases = [
    ['empty text', '', []],
    ['only comments, blanks and semicolons', ' -- a\n/* b; */ ;\n ; -- c;', []],
    ['table and index on one line', 'CREATE TABLE t(a);CREATE INDEX i ON t(a);', ['CREATE TABLE t(a);', 'CREATE INDEX i ON t(a);']],
    ['last statement without semicolon', 'SELECT 1; SELECT 2 ', ['SELECT 1;', 'SELECT 2']],
    ['semicolon inside quotes', "INSERT INTO t VALUES ('a;b', \"c;d\", `e;f`, [g;h]); SELECT 1;", [
      "INSERT INTO t VALUES ('a;b', \"c;d\", `e;f`, [g;h]);",
      'SELECT 1;',
    ]],
    ['doubled quote does not close', "SELECT 'it''s; fine'; SELECT 2;", ["SELECT 'it''s; fine';", 'SELECT 2;']],
    ['semicolon inside comments', 'SELECT 1 -- no; split\n + 1; /* x; */ SELECT 2;', ['SELECT 1 -- no; split\n + 1;', 'SELECT 2;']],
    ['unterminated quote runs to the end', "SELECT 'abc; SELECT 2;", ["SELECT 'abc; SELECT 2;"]],
    [
      'trigger body with CASE ... END',
      'CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET a = CASE WHEN new.a > 0 THEN 1 ELSE 0 END; END; SELECT 1;',
      ['CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET a = CASE WHEN new.a > 0 THEN 1 ELSE 0 END; END;', 'SELECT 1;'],
    ],
    [
      'temporary trigger, lower case',
      'create temp trigger tr after delete on t begin delete from u; delete from v; end;select 2;',
      ['create temp trigger tr after delete on t begin delete from u; delete from v; end;', 'select 2;'],
    ],
    [
      'TEMPORARY trigger with a comment inside',
      'CREATE TEMPORARY TRIGGER tr BEFORE DELETE ON t BEGIN -- end;\n DELETE FROM u; END;',
      ['CREATE TEMPORARY TRIGGER tr BEFORE DELETE ON t BEGIN -- end;\n DELETE FROM u; END;'],
    ],
    ['words with accents and dollars', 'SELECT été$1 FROM t; SELECT 2;', ['SELECT été$1 FROM t;', 'SELECT 2;']],
    ['a quoted END is not the word END', "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; 'END'; SELECT 2; END;", [
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; 'END'; SELECT 2; END;",
    ]],
  ];
  for (const [name, input, expected] of cases) {
    await t.test(name, () => assert.deepEqual(splitSqlStatements(input), expected));
  }
});
