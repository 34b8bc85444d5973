// The paged session list against the real server: the list without paging parameters keeps its
// shape and holds every session; a page has its own keys, walks the table in id order and reads
// its query percent-decoded; bad parameters are refused with 400.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, request } from '../lib/programs.mjs';

const S = '/api/presence/sessions';
const RECORD_KEYS = ['id', 'name', 'kind', 'created_at', 'last_seen'];

// The sessions: ids in an order unlike byte order, names with spaces, non-ASCII and a '+'.
const made = [
  { id: 'zeta-9', name: 'Build Host', kind: 'vesk-client' },
  { id: 'Alpha-1', name: 'Büro Rechner 7', kind: 'vesk-client' },
  { id: 'user@desk.example:8765', name: 'c++ box', kind: 'vesk-client' },
  { id: 'mid_5', name: 'Lab 100%', kind: '' },
  ...Array.from({ length: 40 }, (_, i) => ({ id: `node-${String(i).padStart(3, '0')}`, name: `rack ${i % 4}`, kind: 'vesk-client' })),
];
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
const sortedIds = made.map((s) => s.id).sort(byteOrder);

describe('the paged session list', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server');
    for (const s of made) assert.equal((await request('POST', srv.base + S, { body: s })).status, 200, s.id);
  });
  after(() => srv.stop());

  it('without paging parameters answers the whole list as before', async () => {
    const whole = await request('GET', srv.base + S);
    assert.equal(whole.status, 200);
    assert.match(whole.headers['content-type'], /^application\/json/);
    assert.ok(whole.body.startsWith('{"ok":true,"sessions":[{"id":"') && whole.body.endsWith('}]}\n'), whole.body.slice(0, 80));
    assert.deepEqual(Object.keys(whole.json), ['ok', 'sessions']);
    for (const rec of whole.json.sessions) assert.deepEqual(Object.keys(rec), RECORD_KEYS);
    const ids = whole.json.sessions.map((s) => s.id);
    assert.equal(new Set(ids).size, ids.length, 'no session twice');
    assert.deepEqual([...ids].sort(byteOrder), sortedIds);
    for (const s of made) {
      const rec = whole.json.sessions.find((r) => r.id === s.id);
      assert.equal(rec.name, s.name);
      assert.equal(rec.kind, s.kind);
    }
    // Parameters the page does not know leave the answer as it is, byte for byte.
    for (const query of ['?', '?foo=1', '?Limit=5&Q=x', '?x=%zz']) {
      const again = await request('GET', srv.base + S + query);
      assert.equal(again.body, whole.body, query);
    }
  });

  it('pages walk the table in id order, each record in the list\'s own form', async () => {
    const whole = await request('GET', srv.base + S);
    const listed = new Map(whole.json.sessions.map((s) => [s.id, JSON.stringify(s)]));
    const seen = [];
    let after = '';
    for (let round = 0; round < 20; round++) {
      const page = await request('GET', `${srv.base}${S}?limit=7&after=${encodeURIComponent(after)}`);
      assert.equal(page.status, 200, page.body);
      assert.deepEqual(Object.keys(page.json), ['matched', 'ok', 'sessions', 'total']);
      assert.ok(page.body.startsWith(`{"matched":${made.length},"ok":true,"sessions":[`), page.body.slice(0, 60));
      assert.ok(page.body.endsWith(`],"total":${made.length}}\n`));
      for (const rec of page.json.sessions) assert.equal(JSON.stringify(rec), listed.get(rec.id));
      seen.push(...page.json.sessions.map((s) => s.id));
      if (page.json.sessions.length < 7) break;
      after = seen[seen.length - 1];
    }
    assert.deepEqual(seen, sortedIds);
    // The default page is 200 records: all of these.
    const first = await request('GET', `${srv.base}${S}?after=`);
    assert.deepEqual(first.json.sessions.map((s) => s.id), sortedIds);
    // An id with '@' and ':' as the bound, percent-encoded.
    const past = await request('GET', `${srv.base}${S}?after=user%40desk.example%3A8765`);
    assert.deepEqual(past.json.sessions.map((s) => s.id), sortedIds.filter((id) => byteOrder(id, 'user@desk.example:8765') > 0));
  });

  it('q is percent-decoded and matches the id or the name in either case', async () => {
    const cases = [
      { q: 'b%C3%BCro+RECHNER', want: ['Alpha-1'] },  // UTF-8 bytes, '+' a space, letters folded
      { q: 'c%2B%2B', want: ['user@desk.example:8765'] },
      { q: '100%25', want: ['mid_5'] },
      { q: 'ALPHA', want: ['Alpha-1'] },
      { q: '%40DESK', want: ['user@desk.example:8765'] },
      { q: 'rack+3', want: sortedIds.filter((id) => id.startsWith('node-') && Number(id.slice(5)) % 4 === 3) },
      { q: 'no+such+text', want: [] },
    ];
    for (const c of cases) {
      const page = await request('GET', `${srv.base}${S}?q=${c.q}&limit=1000`);
      assert.equal(page.status, 200, `${c.q}: ${page.body}`);
      assert.deepEqual(page.json.sessions.map((s) => s.id), c.want, c.q);
      assert.equal(page.json.matched, c.want.length, c.q);
      assert.equal(page.json.total, made.length, c.q);
    }
    // matched is over the whole table, whatever the page shows.
    const some = await request('GET', `${srv.base}${S}?q=RACK&limit=3&after=node-010`);
    assert.deepEqual(some.json.sessions.map((s) => s.id), ['node-011', 'node-012', 'node-013']);
    assert.equal(some.json.matched, 40);
  });

  it('refuses a bad limit or a long q with 400', async () => {
    const limitError = { error: 'limit must be a whole number from 1 to 1000', ok: false };
    const cases = [
      { query: 'limit=0', want: limitError },
      { query: 'limit=1001', want: limitError },
      { query: 'limit=ten', want: limitError },
      { query: 'limit=-5', want: limitError },
      { query: 'limit=', want: limitError },
      { query: `q=${'x'.repeat(257)}`, want: { error: 'q is longer than 256 bytes', ok: false } },
      { query: `q=${'%C3%BC'.repeat(129)}`, want: { error: 'q is longer than 256 bytes', ok: false } },  // 258 bytes decoded
    ];
    for (const c of cases) {
      const res = await request('GET', `${srv.base}${S}?${c.query}`);
      assert.equal(res.status, 400, c.query);
      assert.match(res.headers['content-type'], /^application\/json/);
      assert.equal(res.body, JSON.stringify(c.want) + '\n', c.query);
    }
    // At the bounds: accepted.
    for (const query of ['limit=1', 'limit=1000', `q=${'x'.repeat(256)}`]) assert.equal((await request('GET', `${srv.base}${S}?${query}`)).status, 200, query);
  });
});
