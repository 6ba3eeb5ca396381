// With the daemon stopped every monitoring page answers 503 with the
// control client's I/O error, still framed and styled.
import * as walk from './common.mjs';

const { base, username, password } = walk.args();
const browser = await walk.launch();
const { page } = await walk.newPage(browser, { expectedStatuses: [503], label: 'stopped' });
await walk.signIn(page, base, username, password);
for (const [path, title] of [['/', 'Daemon unavailable'], ['/events', 'Events unavailable'], ['/scans', 'Scan history unavailable']]) {
  const answer = await page.goto(`${base}${path}`);
  walk.check(answer.status() === 503, `${path} answered ${answer.status()}`);
  walk.check((await page.title()) === `${title} · Corvane`, `${path} title ${await page.title()}`);
  const text = await page.locator('main').innerText();
  walk.check(text.includes('control I/O error: '), `${path} says ${text}`);
  await walk.screenshot(page, `stopped${path.replace(/\//g, '-')}`);
}
console.log('stopped daemon walk done');
await walk.finish(browser);
