// The monitoring pages in chromium against serve and the fake daemon:
// overview filters and paging, the scan request's notice, events filtered
// and acknowledged, scan history's page size with and without scripts, the
// CSV download, and sign-out.
//   node monitoring_walk.mjs BASE USER PASSWORD SHOTS EXPECTED_CSV_FILE
import { readFileSync } from 'node:fs';
import * as walk from './common.mjs';

const { base, username, password, extra } = walk.args();
const expectedCsv = readFileSync(extra[0]);
const browser = await walk.launch();
const { context, page } = await walk.newPage(browser, { label: 'walk' });
const path = () => { const u = new URL(page.url()); return u.pathname + u.search; };
const notice = async () => (await page.locator('p.notice').count()) ? page.locator('p.notice').innerText() : '';

// A sign-in page opened before signing in: its token dies with the session.
const stale = await context.newPage();
await stale.goto(`${base}/login`);

await walk.signIn(page, base, username, password);
walk.check((await page.title()) === 'Network overview · Corvane', `overview title ${await page.title()}`);
walk.check((await page.locator('.device-table tbody tr').count()) === 2, 'two devices on the first page');
await walk.screenshot(page, 'overview');

// At both screen sizes no inventory cell, heading or row, runs into its
// neighbour. The fake daemon's devices have no address: the cells get the
// widest one the column must hold.
const inventoryCellsApart = async (width) => {
  const faults = await page.evaluate(() => {
    const table = document.querySelector('.device-table');
    const columns = [...table.querySelectorAll('thead th')].map((th) => th.textContent.trim());
    const found = [];
    for (const row of table.rows) {
      if (row.parentElement.tagName === 'TBODY') row.cells[columns.indexOf('Address')].textContent = '255.255.255.255';
      [...row.cells].forEach((cell, i) => {
        // A cell that clips its content cannot run into the next one.
        if (getComputedStyle(cell).overflowX !== 'visible') return;
        const content = document.createRange();
        content.selectNodeContents(cell);
        const c = content.getBoundingClientRect();
        const box = cell.getBoundingClientRect();
        if (c.width > 0 && (c.left < box.left - 0.5 || c.right > box.right + 0.5)) {
          found.push(`${columns[i]} "${cell.textContent.trim()}" is ${Math.round(c.width)} px in a ${Math.round(box.width)} px cell`);
        }
      });
    }
    return found;
  });
  for (const fault of faults) walk.check(false, `inventory at ${width} px: ${fault}`);
};
// The device profile's Offline bar is drawn in the offline red of its
// count, not in the Online bar's colour.
const profileBars = async (width) => {
  const bars = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.inventory-profile label')]
    .map((l) => [l.firstChild.textContent.trim(), getComputedStyle(l.querySelector('progress')).accentColor])));
  const red = await page.evaluate(() => getComputedStyle(document.querySelector('.metric-offline strong')).color);
  walk.check(bars.Offline === red && bars.Online !== red,
    `overview at ${width} px: the Offline bar is ${bars.Offline} (Online ${bars.Online}), its count ${red}`);
};
await walk.checkScreens(page, 'overview', async (width) => {
  await inventoryCellsApart(width);
  await profileBars(width);
});

// Filters, then the next page and back to the first.
await page.selectOption('select[name=state]', 'online');
await Promise.all([page.waitForURL((u) => u.searchParams.get('state') === 'online'), page.click('form.filter-grid button[type=submit]')]);
walk.check(path().startsWith('/?search=&tag=&vendor=&state=online'), `filtered overview at ${path()}`);
await Promise.all([page.waitForURL((u) => u.searchParams.has('cursor')), page.click('text=Next page →')]);
walk.check(path().startsWith('/?state=online&sort=last-seen&page_size=25&cursor='), `next page at ${path()}`);
walk.check((await page.locator('.device-table tbody tr').count()) === 1, 'one device on the second page');
walk.check((await page.locator('text=Next page →').count()) === 0, 'no next link on the last page');
await Promise.all([page.waitForURL((u) => !u.searchParams.has('cursor')), page.click('text=← First page')]);
walk.check(path() === '/?state=online&sort=last-seen&page_size=25', `first page at ${path()}`);

// "Run scan now": 303 to the overview, the notice once.
const [scan] = await Promise.all([
  page.waitForResponse((r) => new URL(r.url()).pathname === '/scan'),
  page.click('button:has-text("Run scan now")'),
]);
walk.check(scan.status() === 303 && scan.headers().location === '/', `scan answered ${scan.status()}`);
await page.waitForURL((u) => u.pathname === '/' && u.search === '');
walk.check((await notice()) === 'scan completed', `scan notice "${await notice()}"`);
await walk.screenshot(page, 'overview-notice');
await page.reload();
walk.check((await notice()) === '', 'the scan notice shows once');

// The CSV download.
const [download] = await Promise.all([page.waitForEvent('download'), page.click('a.utility-icon-link')]);
walk.check(download.suggestedFilename() === 'corvane-inventory.csv', `download named ${download.suggestedFilename()}`);
const bytes = readFileSync(await download.path());
walk.check(bytes.equals(expectedCsv), `CSV bytes differ:\n${bytes.toString()}`);

// Events: filter, acknowledge, back to the same URL with the notice once.
await page.click('nav.command-rail >> text=Events');
await page.waitForURL((u) => u.pathname === '/events');
await page.fill('input[name=kind]', 'scan_failed');
await Promise.all([page.waitForURL((u) => u.searchParams.get('kind') === 'scan_failed'), page.click('text=Apply filters')]);
const filtered = path();
walk.check(filtered === '/events?kind=scan_failed&severity=&acknowledgement=&page_size=50', `events filtered at ${filtered}`);
await walk.screenshot(page, 'events');
await walk.checkScreens(page, 'events');
const [ack] = await Promise.all([
  page.waitForResponse((r) => r.url().endsWith('/acknowledge')),
  page.click('button:has-text("Acknowledge")'),
]);
walk.check(ack.status() === 303 && ack.headers().location === '/events?kind=scan_failed&page_size=50',
  `acknowledgement answered ${ack.status()} to ${ack.headers().location}`);
await page.waitForURL((u) => u.pathname === '/events');
walk.check(path() === '/events?kind=scan_failed&page_size=50', `back at ${path()}`);
walk.check((await notice()) === 'acknowledged event 42 as admin', `acknowledgement notice "${await notice()}"`);
await page.reload();
walk.check((await notice()) === '', 'the acknowledgement notice shows once');

// Scans: the page size applies at once through forms.js.
await page.click('nav.command-rail >> text=Scans');
await page.waitForURL((u) => u.pathname === '/scans');
await Promise.all([page.waitForURL((u) => u.searchParams.get('page_size') === '50'), page.selectOption('#scan-page-size', '50')]);
walk.check(path() === '/scans?page_size=50', `scans at ${path()}`);
await walk.screenshot(page, 'scans');
await walk.checkScreens(page, 'scans');

// Without scripts the "Apply" button does it.
const plain = await walk.newPage(browser, { javaScriptEnabled: false, label: 'no-script' });
await walk.signIn(plain.page, base, username, password);
await plain.page.goto(`${base}/scans`);
await plain.page.selectOption('#scan-page-size', '100');
await plain.page.waitForTimeout(300);
walk.check(new URL(plain.page.url()).search === '', 'without scripts the select alone does not submit');
await Promise.all([plain.page.waitForURL((u) => u.searchParams.get('page_size') === '100'), plain.page.click('text=Apply')]);
walk.check(new URL(plain.page.url()).search === '?page_size=100', `no-script scans at ${plain.page.url()}`);
await plain.context.close();

// Sign out; the sign-in form issued to the old session is refused.
await Promise.all([page.waitForURL((u) => u.pathname === '/login'), page.click('text=Sign out')]);
await stale.fill('#login-username', username);
await stale.fill('#login-password', password);
const [refused] = await Promise.all([
  stale.waitForResponse((r) => new URL(r.url()).pathname === '/login' && r.request().method() === 'POST'),
  stale.click('button[type=submit]'),
]);
walk.check(refused.status() === 403, `the old form answered ${refused.status()}`);
walk.check((await stale.content()).includes('invalid or expired request token'), 'the 403 text');
const after = await page.request.get(`${base}/events`, { maxRedirects: 0 });
walk.check(after.status() === 307, `after sign-out /events answered ${after.status()}`);
console.log('monitoring walk done');
await walk.finish(browser);
