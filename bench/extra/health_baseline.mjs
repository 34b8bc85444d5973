// /health throughput of this build ÷ the server as it was before the answer budget, connection
// table and answer hook came in (the parent of commit 01bea60), both release builds in the same
// run: wrk keep-alive, interleaved (the order swapped each round), three rounds, best round each.
// The older tree is checked out from our own history into a worktree (/tmp/vesk-old) and built
// into a folder of its own under the bench's build tree; neither is ever committed.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';

const BASE = '01bea60^';
const SOURCE = '/tmp/vesk-old';

function git(repo, args) {
  return spawnSync('git', ['-C', repo, ...args], { encoding: 'utf8' });
}

// The worktree at the base commit, made when missing. Answers the commit, or null (with why) when
// the history at hand does not hold it (a shallow clone) or the folder holds something else.
function checkout(repo, say) {
  const want = git(repo, ['rev-parse', '--verify', '--quiet', `${BASE}^{commit}`]);
  if (want.status !== 0) return { why: `${BASE} is not in this clone's history` };
  const commit = want.stdout.trim();
  if (!existsSync(SOURCE)) {
    git(repo, ['worktree', 'prune']);
    say(`checking out ${BASE} into ${SOURCE}`);
    const made = git(repo, ['worktree', 'add', '--detach', SOURCE, commit]);
    if (made.status !== 0) return { why: `git worktree add failed: ${made.stderr.trim()}` };
  }
  const have = git(SOURCE, ['rev-parse', 'HEAD']);
  if (have.status !== 0 || have.stdout.trim() !== commit) return { why: `${SOURCE} is not at ${BASE}` };
  return { commit };
}

// The base's release server, built as the release preset builds (only the server target).
function build(ctx, commit) {
  const dir = join(ctx.work, `baseline-${commit.slice(0, 12)}`);
  const exe = join(dir, 'bin', 'server');
  if (!existsSync(join(dir, 'build.ninja')))
    execFileSync('cmake', ['-S', SOURCE, '-B', dir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', '-DVESK_TESTS=OFF',
      '-DVESK_STATIC_LINK=ON'], { stdio: ['ignore', 'ignore', 'inherit'] });
  execFileSync('cmake', ['--build', dir, '--target', 'server', '-j2'], { stdio: ['ignore', 'ignore', 'inherit'] });
  return exe;
}

export async function run(ctx) {
  const { record, fmt, say, start, stop, startProgram, wrk, waitHealth, freePort, cacheEnv, repo, quick } = ctx;
  const got = checkout(repo, say);
  if (!got.commit) {
    say(`health_baseline: skipped: ${got.why}`);
    return;
  }
  say(`building the release server of ${BASE}`);
  const oldExe = build(ctx, got.commit);
  const ours = await startProgram('server');
  const port = await freePort();
  const before = { proc: start(oldExe, ['--no-browser', `--port=${port}`], cacheEnv()), port };
  try {
    await waitHealth(port);
    const targets = { ours, before };
    const url = (t) => `http://127.0.0.1:${targets[t].port}/health`;
    for (const t of Object.keys(targets)) wrk(url(t), 'get.lua', { seconds: 1 });
    const best = {};
    const rounds = quick ? 1 : 3;
    for (let r = 0; r < rounds; r++)
      for (const t of r % 2 ? ['before', 'ours'] : ['ours', 'before']) {
        const w = wrk(url(t), 'get.lua');
        if (w.errors) say(`note: health_baseline ${t}: ${w.errors} errors`);
        if (!best[t] || w.rps > best[t].rps) best[t] = w;
      }
    for (const t of ['ours', 'before'])
      record({ group: 'baseline', name: `/health: ${t === 'ours' ? 'this build' : `the server of ${BASE}`} (p50 ${fmt(best[t].p50_us / 1000)} / p99 ${fmt(best[t].p99_us / 1000)} ms)`,
        value: best[t].rps, unit: 'req/s', target: '', w: best[t] });
    const ratio = best.ours.rps / best.before.rps;
    record({ group: 'baseline', name: `/health: this build ÷ the server of ${BASE}, before the answer budget (best of ${rounds} interleaved rounds)`,
      value: ratio, unit: '×', target: '≥ 1.0', ratio, pass: ratio >= 1.0 });
  } finally {
    await stop(before.proc);
    await stop(ours.proc);
  }
}
