// Another site cannot show either page inside a frame of its own (where a decoy could get the
// page's buttons clicked unseen), yet a link from it still opens the page in a tab of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  startClient, startServer, launchBrowser, openPage, freePort, removeTempDirs, sleep,
} from './lib/harness.mjs';

let browser;
let attacker;
let attackerPort;
const programs = [];
let pages = {};

before(async () => {
  browser = await launchBrowser();
  const [client, server] = await Promise.all([startClient(), startServer()]);
  programs.push(client, server);
  pages = { client: client.base, server: server.base };
  attackerPort = await freePort(1);
  // A page on another local origin (localhost, while the programs are 127.0.0.1: another site).
  attacker = http.createServer((req, res) => {
    const target = pages[req.url.slice(1)] || pages.client;
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>decoy</title>
<a id="open" href="${target}/">open</a>
<iframe id="victim" src="${target}/" style="opacity:0.01;width:1180px;height:840px"></iframe>`);
  });
  await new Promise((r) => attacker.listen(attackerPort, '127.0.0.1', r));
});

after(async () => {
  await browser?.close();
  attacker?.close();
  await Promise.all(programs.map((p) => p.stop()));
  removeTempDirs();
});

for (const role of ['client', 'server']) {
  test(`the ${role} page is not shown in another site's frame, but opens from its link`, async () => {
    const page = await openPage(browser);
    const navigated = [];
    page.on('response', (r) => r.url().startsWith(pages[role]) && navigated.push(r));
    await page.goto(`http://localhost:${attackerPort}/${role}`);
    await sleep(1500);
    const framed = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(framed, 'the decoy has its frame');
    // Whatever the frame shows, it is not the page: no element of the page's own is there.
    const shown = await framed.evaluate(() => document.querySelector('link[href="/shared.css"]') !== null).catch(() => false);
    assert.equal(shown, false, `the ${role} page loaded inside the frame (${framed.url()})`);
    const answer = navigated.find((r) => r.request().frame() === framed);
    if (answer) assert.notEqual(answer.status(), 200, 'the framed request was answered as a page');

    // A link the user follows is a top-level navigation: the page opens and works.
    await Promise.all([page.waitForURL(`${pages[role]}/`), page.click('#open')]);
    await page.locator('link[href="/shared.css"]').waitFor({ state: 'attached' });
    await page.context().close();
  });
}
