import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { start, client, confirmedUser, seam } from './helpers.mjs';

let hosted;
let alice;
let bob;
before(async () => {
  hosted = await start();
  alice = await confirmedUser(hosted, 'alice');
  bob = await confirmedUser(hosted, 'bob');
});
after(async () => { await hosted?.stop(); });

const HASH = 'a'.repeat(64);

describe('row-level security', () => {
  test('each user reaches only their own rows', async () => {
    const mine = await alice.sb.from('user_preferences')
      .insert({ user_id: alice.user.id, key: 'language', value: 'fr', updated_at: new Date().toISOString() })
      .select();
    assert.equal(mine.error, null);

    assert.deepEqual((await bob.sb.from('user_preferences').select('*')).data, []);
    const updated = await bob.sb.from('user_preferences').update({ value: 'en' }).eq('key', 'language').select();
    assert.deepEqual(updated.data, []);
    const deleted = await bob.sb.from('user_preferences').delete().eq('user_id', alice.user.id).select();
    assert.deepEqual(deleted.data, []);

    const forged = await bob.sb.from('user_preferences')
      .insert({ user_id: alice.user.id, key: 'theme', value: 'x', updated_at: new Date().toISOString() });
    assert.equal(forged.error?.code, '42501');
    assert.equal(forged.status, 403);

    const rows = (await alice.sb.from('user_preferences').select('key, value')).data;
    assert.deepEqual(rows, [{ key: 'language', value: 'fr' }]);
  });

  test('without a session nothing is readable or writable', async () => {
    const anon = client(hosted);
    const read = await anon.from('user_profiles').select('*');
    assert.equal(read.error?.code, '42501');
    assert.equal(read.status, 401);
    const write = await anon.from('app_heartbeat').insert({ user_id: alice.user.id, app_version: '1', platform: 'windows' });
    assert.equal(write.error?.code, '42501');
  });

  test('an expired or foreign token is refused before the database', async (t) => {
    await seam(hosted, 'settings', { accessTokenSeconds: 1 });
    t.after(() => seam(hosted, 'settings', { accessTokenSeconds: 3600 }));
    const short = await confirmedUser(hosted, 'short');
    while (Date.now() <= short.session.expires_at * 1000 + 200) await new Promise((r) => setTimeout(r, 100));
    // The library would renew the session first: send the old token as it is.
    const expired = await fetch(`${hosted.url}/rest/v1/user_profiles?select=*`, {
      headers: { apikey: hosted.anonKey, Authorization: `Bearer ${short.session.access_token}` },
    });
    assert.equal(expired.status, 401);
    assert.equal((await expired.json()).code, 'PGRST303');

    const other = await start();
    try {
      const foreign = client(hosted, { global: { headers: { Authorization: `Bearer ${other.anonKey}` } } });
      const r = await foreign.from('user_profiles').select('*');
      assert.equal(r.status, 401);
      assert.equal(r.error?.code, 'PGRST301');
    } finally {
      await other.stop();
    }
  });
});

describe('refusals by the database', () => {
  test('duplicate keys answer 23505', async () => {
    const profile = { user_id: alice.user.id, display_name: 'Profile 1', avatar_color: '#F4A8A8', is_active: true };
    const first = await alice.sb.from('user_profiles').insert(profile).select().single();
    assert.equal(first.error, null);
    assert.equal(typeof first.data.id, 'string');
    assert.ok(first.data.created_at);
    const second = await alice.sb.from('user_profiles').insert(profile).select().single();
    assert.equal(second.error?.code, '23505');
    assert.equal(second.status, 409);
    assert.match(second.error.message, /duplicate key/);

    const row = { user_id: alice.user.id, tmdb_id: 0, media_type: 'movie', stream_id: 77 };
    assert.equal((await alice.sb.from('user_watchlist').insert(row)).error, null);
    assert.equal((await alice.sb.from('user_watchlist').insert({ ...row, tmdb_id: 5 })).error?.code, '23505');
  });

  test('concurrent default profiles: exactly one is created', async () => {
    const carol = await confirmedUser(hosted, 'carol');
    const profile = { user_id: carol.user.id, display_name: 'Profile 1', avatar_color: '#F4A8A8', is_active: true };
    const results = await Promise.all([1, 2, 3, 4].map(() => carol.sb.from('user_profiles').insert(profile).select().single()));
    assert.equal(results.filter((r) => r.error === null).length, 1);
    assert.deepEqual(results.filter((r) => r.error).map((r) => r.error.code), ['23505', '23505', '23505']);
    assert.equal((await carol.sb.from('user_profiles').select('id')).data.length, 1);
  });

  test('values the checks refuse answer 23514', async () => {
    const uid = alice.user.id;
    const cases = [
      ['user_profiles', { user_id: uid, display_name: 'x'.repeat(51) }],
      ['user_profiles', { user_id: uid, display_name: 'Colour', avatar_color: 'red' }],
      ['user_playback_progress', { user_id: uid, stream_id: 1, content_type: 'movie', title: 'é'.repeat(501) }],
      ['user_playback_progress', { user_id: uid, stream_id: 2, content_type: 'movie', next_episode_id: 'x'.repeat(129) }],
      ['user_playback_progress', { user_id: uid, stream_id: 3, content_type: 'movie', container_extension: 'x'.repeat(17) }],
      ['user_playback_progress', { user_id: uid, stream_id: 4, content_type: 'movie', poster_url: `https://x/${'p'.repeat(1020)}` }],
      ['user_playback_progress', { user_id: uid, stream_id: 5, content_type: 'trailer' }],
      ['user_livetv_bookmarks', { user_id: uid, bookmark_type: 'pinned_category', item_id: 'é'.repeat(65) }],
      ['user_hidden_categories', { user_id: uid, category_id: '12', category_type: 'radio' }],
      ['user_watchlist', { user_id: uid, media_type: 'movie', stream_id: 9, provider_hash: 'not hex' }],
    ];
    for (const [table, row] of cases) {
      const { error, status } = await alice.sb.from(table).insert(row);
      assert.equal(error?.code, '23514', `${table} ${JSON.stringify(row).slice(0, 80)}`);
      assert.equal(status, 400);
    }
    // At the limits themselves the rows pass.
    const ok = await alice.sb.from('user_playback_progress').insert({
      user_id: uid, stream_id: 6, content_type: 'episode', title: 'é'.repeat(500), next_episode_id: 'x'.repeat(128),
    });
    assert.equal(ok.error, null);
  });
});

describe('reads', () => {
  before(async () => {
    const rows = [
      ['favorite', '101'], ['favorite', '102'], ['favorite', 'a,b (c)'], ['pinned_category', '7'], ['pinned_category', '8'],
    ].map(([bookmark_type, item_id], i) => ({
      user_id: bob.user.id, bookmark_type, item_id, provider_hash: i % 2 ? HASH : null,
    }));
    const { error } = await bob.sb.from('user_livetv_bookmarks').insert(rows);
    assert.equal(error, null);
  });

  const ids = (r) => {
    assert.equal(r.error, null);
    return r.data.map((x) => x.item_id);
  };
  const base = () => bob.sb.from('user_livetv_bookmarks').select('item_id').eq('user_id', bob.user.id);

  test('filters', async () => {
    const cases = [
      [(qb) => qb.eq('bookmark_type', 'pinned_category'), ['7', '8']],
      [(qb) => qb.neq('bookmark_type', 'favorite'), ['7', '8']],
      [(qb) => qb.in('item_id', ['101', 'a,b (c)', 'none']), ['101', 'a,b (c)']],
      [(qb) => qb.not('item_id', 'in', '(101,102)'), ['7', '8', 'a,b (c)']],
      [(qb) => qb.is('provider_hash', null), ['101', '8', 'a,b (c)']],
      [(qb) => qb.not('provider_hash', 'is', null), ['102', '7']],
      [(qb) => qb.gt('item_id', '7').lt('item_id', 'a'), ['8']],
      [(qb) => qb.or('item_id.eq.101,and(bookmark_type.eq.pinned_category,item_id.gte.8)'), ['101', '8']],
      [(qb) => qb.or('item_id.eq."a,b (c)",provider_hash.not.is.null'), ['102', '7', 'a,b (c)']],
      [(qb) => qb.like('item_id', '10*'), ['101', '102']],
      [(qb) => qb.in('item_id', []), []],
    ];
    for (const [filter, expected] of cases) {
      const got = ids(await filter(base()).order('item_id'));
      assert.deepEqual(got, expected, String(filter));
    }
  });

  test('order, range, limit', async () => {
    assert.deepEqual(ids(await base().order('bookmark_type', { ascending: false }).order('item_id')),
      ['7', '8', '101', '102', 'a,b (c)']);
    assert.deepEqual(ids(await base().order('item_id').range(1, 3)), ['102', '7', '8']);
    assert.deepEqual(ids(await base().order('item_id').range(4, 1003)), ['a,b (c)']);
    assert.deepEqual(ids(await base().order('item_id').range(5, 9)), []);
    assert.deepEqual(ids(await base().order('item_id').limit(2)), ['101', '102']);

    const raw = await fetch(`${hosted.url}/rest/v1/user_livetv_bookmarks?select=item_id&order=item_id.desc`, {
      headers: { apikey: hosted.anonKey, Authorization: `Bearer ${bob.session.access_token}`, Range: '0-1' },
    });
    assert.equal(raw.headers.get('content-range'), '0-1/*');
    assert.deepEqual((await raw.json()).map((x) => x.item_id), ['a,b (c)', '8']);
  });

  test('single-row reads', async () => {
    const one = await base().eq('item_id', '7').single();
    assert.deepEqual(one.data, { item_id: '7' });
    for (const qb of [base().eq('item_id', 'none'), base().eq('bookmark_type', 'favorite')]) {
      const r = await qb.single();
      assert.equal(r.error?.code, 'PGRST116');
      assert.equal(r.status, 406);
    }
    assert.equal((await base().eq('item_id', 'none').maybeSingle()).data, null);
  });

  test('bad requests get clear errors and no SQL of theirs', async () => {
    const headers = { apikey: hosted.anonKey, Authorization: `Bearer ${bob.session.access_token}` };
    const cases = [
      ['nope', 'select=*', 404, 'PGRST205'],
      ['user_profiles', 'select=id,"x";drop table auth.users;--', 400, 'PGRST100'],
      ['user_profiles', 'select=secret', 400, '42703'],
      ['user_profiles', 'id%22%3Bdrop=eq.1', 400, '42703'],
      ['user_profiles', 'id=between.1', 400, 'PGRST100'],
      ['user_profiles', 'or=(id.eq.1', 400, 'PGRST100'],
      ['user_profiles', 'order=id.sideways', 400, 'PGRST100'],
      ['user_profiles', 'limit=-1', 400, 'PGRST100'],
      ['user_profiles', 'is_active=eq.maybe', 400, '22P02'],
    ];
    for (const [table, query, status, code] of cases) {
      const r = await fetch(`${hosted.url}/rest/v1/${table}?${query}`, { headers });
      const body = await r.json();
      assert.equal(r.status, status, query);
      assert.equal(body.code, code, query);
      assert.ok('message' in body && 'details' in body && 'hint' in body, query);
    }
    // A value is only ever a value.
    const quoted = await bob.sb.from('user_profiles').select('id').eq('display_name', "x' or '1'='1");
    assert.deepEqual(quoted.data, []);
    const unknownColumn = await bob.sb.from('user_profiles').insert({ display_name: 'P', secret: 1 });
    assert.equal(unknownColumn.error?.code, 'PGRST204');
  });
});

describe('writes', () => {
  test('upsert on a conflict target merges; ignoring duplicates keeps the row', async () => {
    const beat = (version) => ({ user_id: bob.user.id, app_version: version, platform: 'windows', last_seen_at: new Date().toISOString() });
    assert.equal((await bob.sb.from('app_heartbeat').upsert(beat('1.0.0'), { onConflict: 'user_id' })).error, null);
    assert.equal((await bob.sb.from('app_heartbeat').upsert(beat('1.1.0'), { onConflict: 'user_id' })).error, null);
    const ignored = await bob.sb.from('app_heartbeat').upsert(beat('9.9.9'), { onConflict: 'user_id', ignoreDuplicates: true }).select();
    assert.deepEqual(ignored.data, []);
    const rows = (await bob.sb.from('app_heartbeat').select('app_version')).data;
    assert.deepEqual(rows, [{ app_version: '1.1.0' }]);

    const prefs = ['a', 'b'].map((key) => ({ user_id: bob.user.id, key, value: '1', updated_at: '2024-01-01T00:00:00Z' }));
    await bob.sb.from('user_preferences').upsert(prefs, { onConflict: 'user_id,key' });
    const changed = await bob.sb.from('user_preferences')
      .upsert([{ ...prefs[1], value: '2' }, { user_id: bob.user.id, key: 'c', value: '3', updated_at: '2024-01-02T00:00:00Z' }],
        { onConflict: 'user_id,key' })
      .select('key, value, updated_at');
    assert.deepEqual(changed.data.map((r) => [r.key, r.value]), [['b', '2'], ['c', '3']]);
    assert.equal(new Date(changed.data[1].updated_at).toISOString(), '2024-01-02T00:00:00.000Z');

    const wrongTarget = await bob.sb.from('user_preferences').upsert(prefs[0], { onConflict: 'value' });
    assert.equal(wrongTarget.error?.code, '42P10');
  });

  test('the service sets the times of My List rows', async () => {
    const row = { user_id: bob.user.id, tmdb_id: 910001, media_type: 'movie', stream_id: 501, provider_hash: HASH };
    const first = (await bob.sb.from('user_watchlist').upsert(row, { onConflict: 'user_id,stream_id,media_type' }).select().single()).data;
    assert.ok(first.added_at && first.updated_at);
    await new Promise((r) => setTimeout(r, 20));
    const again = (await bob.sb.from('user_watchlist')
      .upsert([{ ...row, tmdb_id: 910002 }], { onConflict: 'user_id,stream_id,media_type' }).select().single()).data;
    assert.equal(again.tmdb_id, 910002);
    assert.equal(again.added_at, first.added_at);
    assert.ok(new Date(again.updated_at) > new Date(first.updated_at));
    const given = (await bob.sb.from('user_watchlist')
      .insert({ ...row, stream_id: 502, added_at: '2020-05-05T00:00:00Z' }).select('added_at').single()).data;
    assert.equal(new Date(given.added_at).toISOString(), '2020-05-05T00:00:00.000Z');
  });

  test('update and delete answer the rows they touched', async () => {
    const uid = bob.user.id;
    const created = await bob.sb.from('user_profiles').insert([
      { user_id: uid, display_name: 'One', is_active: true },
      { user_id: uid, display_name: 'Two', is_active: true },
    ]).select('id, display_name');
    assert.equal(created.error, null);
    const [one, two] = created.data;

    const off = await bob.sb.from('user_profiles').update({ is_active: false, updated_at: new Date().toISOString() })
      .eq('user_id', uid).select('id');
    assert.equal(off.data.length, 2);
    const renamed = await bob.sb.from('user_profiles').update({ display_name: 'Uno' }).eq('id', one.id).eq('user_id', uid).select();
    assert.equal(renamed.data[0].display_name, 'Uno');
    const none = await bob.sb.from('user_profiles').update({ display_name: 'Zero' }).eq('id', 'missing').select();
    assert.deepEqual(none.data, []);

    // A single-row answer of a write that touched two rows undoes the write.
    const both = await bob.sb.from('user_profiles').update({ is_active: true }).eq('user_id', uid).select().single();
    assert.equal(both.error?.code, 'PGRST116');
    const still = (await bob.sb.from('user_profiles').select('is_active').eq('user_id', uid)).data;
    assert.ok(still.every((r) => r.is_active === false));

    const gone = await bob.sb.from('user_profiles').delete().eq('id', two.id).eq('user_id', uid).select('id');
    assert.deepEqual(gone.data, [{ id: two.id }]);
    const quiet = await bob.sb.from('user_profiles').delete().eq('id', one.id);
    assert.equal(quiet.error, null);
    assert.equal(quiet.status, 204);
    assert.deepEqual((await bob.sb.from('user_profiles').select('id')).data, []);
  });
});
