// The topology page against the fake daemon's graph of a few dozen nodes:
// the first fit, panning, zooming, the filters and the print link, search,
// the inspector (a late answer dropped, a save, an expired session), full
// screen, reset, and the printable report on screen and as a PDF.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { basename, dirname } from 'node:path';
import * as walk from './common.mjs';

const { base, username, password, shots } = walk.args();
const browser = await walk.launch();
// The overview that sign-in lands on has no scripted answers (503); the
// expired-session save is redirected to the sign-in form, which refuses it
// (403 or 422).
const { context, page } = await walk.newPage(browser, { expectedStatuses: [403, 404, 422, 503], label: 'topology' });
await page.setViewportSize({ width: 1400, height: 1200 });
await walk.signIn(page, base, username, password);

const viewBox = async () => (await page.getAttribute('.topology-canvas', 'viewBox')).split(' ').map(Number);
const status = async () => page.locator('#topology-control-status').innerText();
const waitForViewBoxChange = async (before) => page.waitForFunction(
  (b) => document.querySelector('.topology-canvas').getAttribute('viewBox') !== b, before.join(' '), { timeout: 5000 });
const near = (a, b) => Math.abs(a - b) < 1e-6 * Math.max(1, Math.abs(b));
// Resolves after the page's own callbacks for the next frame have run.
const nextFrames = async () => page.evaluate(() => new Promise((done) =>
  requestAnimationFrame(() => requestAnimationFrame(() => done()))));

// The first fit replaces the full-canvas view on the next frame.
const answer = await page.goto(`${base}/topology`);
walk.check(answer.status() === 200, `/topology answered ${answer.status()}`);
walk.check((await page.title()) === 'Topology · Corvane', `title ${await page.title()}`);
const canvasWidth = Number(await page.getAttribute('.topology-canvas', 'data-canvas-width'));
const canvasHeight = Number(await page.getAttribute('.topology-canvas', 'data-canvas-height'));
await page.waitForFunction(([w, h]) =>
  document.querySelector('.topology-canvas').getAttribute('viewBox') !== `0 0 ${w} ${h}`, [canvasWidth, canvasHeight]);
const home = await viewBox();
walk.check(await page.locator('.topology-toolbar').isVisible(), 'toolbar still hidden');
walk.check((await status()) === '35 nodes and 35 links visible', `start-up announcement "${await status()}"`);
walk.check(await page.locator('text=gw <script>alert(1)</script>').count() > 0, 'the script label is not shown as text');
walk.check(await page.evaluate(() => document.scripts.length) === 1, 'a script element came from a label');
await walk.screenshot(page, 'topology');

// Layout, in a page of its own so that the canvas above keeps its view: at
// both screen sizes each kind of edge is drawn in its legend swatch's colour
// (IP neighbours and routed paths are routes) and every edge in one the
// legend names; the search field shows its whole hint; and the toolbar stays
// inside its panel's padding.
const toolbarFaults = () => {
  const { name } = window.walkTools;
  const faults = [];
  // The hint as the field would draw it: typed in for a moment.
  const search = document.querySelector('#topology-search');
  const typed = search.value;
  search.value = search.placeholder;
  const [needs, shows] = [search.scrollWidth, search.clientWidth];
  search.value = typed;
  if (needs > shows) faults.push(`the search hint needs ${needs} px, the field shows ${shows}`);
  const panel = document.querySelector('.topology-panel');
  const style = getComputedStyle(panel);
  const right = panel.getBoundingClientRect().right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
  for (const part of document.querySelectorAll('.topology-toolbar > *')) {
    const r = part.getBoundingClientRect();
    if (r.right > right + 0.5) faults.push(`toolbar part ${name(part)} runs ${Math.round(r.right - right)} px into the panel's padding`);
  }
  return faults;
};
{
  const { context: layoutContext, page: layout } = await walk.newPage(browser,
    { expectedStatuses: [404, 503], label: 'topology layout' });
  await walk.signIn(layout, base, username, password);
  await layout.goto(`${base}/topology`);
  // The fake daemon's links have no evidence summaries: each gets one as
  // long as the lab's, a MAC address learned through two bridge tables.
  await layout.evaluate(() => {
    const rows = document.querySelector('table.topology-table').tBodies[0].rows;
    for (const [i, row] of [...rows].entries()) {
      const mac = `00:00:5e:00:53:${(i % 256).toString(16).padStart(2, '0')}`;
      row.cells[6].textContent = `BRIDGE-MIB #${40 + i}: ${mac} on bridge port 3, Q-BRIDGE-MIB #${90 + i}: ${mac} on VLAN 1, bridge port 3 \u00b7 2 claim(s)`;
    }
  });
  await walk.checkScreens(layout, 'topology', async (width) => {
    const drawn = await layout.evaluate(() => {
      const swatches = ['route', 'lldp', 'fdb', 'confirmed', 'stale'].map((name) =>
        [name, getComputedStyle(document.querySelector(`.topology-legend .legend-${name}`)).borderTopColor]);
      const swatch = (name) => swatches.find(([n]) => n === name)[1];
      // Confirmed and rejected edges take their review's colour instead.
      const reviewed = (p) => /topology-edge-(confirmed|rejected)/.test(p.getAttribute('class'));
      const strokes = (kind) => [...new Set([...document.querySelectorAll(`.topology-canvas path.topology-edge-${kind}`)]
        .filter((p) => !reviewed(p)).map((p) => getComputedStyle(p).stroke))];
      const unnamed = [...document.querySelectorAll('.topology-canvas path.topology-edge')]
        .filter((p) => !/topology-edge-rejected/.test(p.getAttribute('class')))
        .map((p) => [p.getAttribute('class'), getComputedStyle(p).stroke])
        .filter(([, stroke]) => !swatches.some(([, colour]) => colour === stroke));
      return {
        unnamed,
        kinds: [['default_route', swatch('route')], ['routed_path', swatch('route')], ['routed_neighbor', swatch('route')],
          ['direct_neighbor', swatch('lldp')], ['endpoint_attachment', swatch('fdb')]]
          .map(([kind, colour]) => ({ kind, colour, strokes: strokes(kind) })),
      };
    });
    for (const { kind, colour, strokes } of drawn.kinds) {
      if (kind === 'routed_path' && strokes.length === 0) continue;
      walk.check(strokes.length === 1 && strokes[0] === colour,
        `topology at ${width} px: ${kind} edges drawn in ${strokes.join(', ') || 'nothing'}, their swatch is ${colour}`);
    }
    for (const [kind, stroke] of drawn.unnamed) walk.check(false, `topology at ${width} px: "${kind}" drawn in ${stroke}, a colour the legend lacks`);
    for (const fault of await walk.inPage(layout, toolbarFaults)) walk.check(false, `topology at ${width} px: ${fault}`);
  });
  await layoutContext.close();
}

// A drag of more than 3 px that ends over an edge pans and follows no link.
await page.locator('#node-2 rect').hover();
const start = await page.locator('#node-2 rect').boundingBox();
const target = await page.locator('[data-topology-edge="3"] text').boundingBox();
await page.mouse.move(start.x + 20, start.y + 10);
await page.mouse.down();
await page.mouse.move(start.x + 28, start.y + 14, { steps: 4 });
await page.mouse.move(target.x + target.width / 2, target.y + target.height / 2, { steps: 8 });
await page.mouse.up();
await page.waitForTimeout(100);
const panned = await viewBox();
walk.check(new URL(page.url()).search === '', `the drag followed a link to ${page.url()}`);
walk.check(!near(panned[0], home[0]) || !near(panned[1], home[1]), 'the drag did not pan');
walk.check(near(panned[2], home[2]), 'the drag changed the zoom');
walk.check(await page.locator('#topology-inspector').isHidden(), 'the drag selected a node');

// Keys zoom between a tenth of home and home; "0" fits without changing home.
await page.focus('.topology-viewport');
for (let i = 0; i < 15; i += 1) await page.keyboard.press('+');
walk.check(near((await viewBox())[2], home[2] / 10), `zoomed in to ${(await viewBox())[2]} of ${home[2]}`);
for (let i = 0; i < 15; i += 1) await page.keyboard.press('-');
const out = await viewBox();
walk.check(out.every((v, i) => near(v, home[i])), `zoomed out to ${out} instead of home ${home}`);
await page.keyboard.press('ArrowRight');
walk.check(near((await viewBox())[0], home[0] + home[2] * 0.1), 'the arrow key did not move the view');
await page.keyboard.press('0');
walk.check((await viewBox()).every((v, i) => near(v, home[i])), 'the "0" key did not fit');
// One wheel turn zooms by at most 1.3 and at least 0.77.
// hover() waits until the (smoothly) scrolled canvas stands still under the pointer.
await page.locator('.topology-viewport').hover();
// Count the wheel events the page receives. (Headless chromium has been seen
// to deliver none here while no listener sits on the document.)
await page.evaluate(() => {
  window.wheelEvents = 0;
  document.addEventListener('wheel', () => { window.wheelEvents += 1; }, true);
});
const beforeWheel = await viewBox();
await page.mouse.wheel(0, -5000);
// Wheel events reach the page through the compositor: wait for the change.
await waitForViewBoxChange(beforeWheel).catch(() => {});
const wheelDebug = await page.evaluate(() => { const r = document.querySelector('.topology-canvas').getBoundingClientRect(); return `${JSON.stringify(r)} scrollY ${window.scrollY} inner ${window.innerHeight}`; });
walk.check(near((await viewBox())[2], home[2] * 0.77),
  `wheel zoom gave ${(await viewBox())[2]} from ${home[2]} after ${await page.evaluate(() => window.wheelEvents)} event(s) ${wheelDebug}`);
await page.click('#topology-zoom-out');
await page.click('#topology-zoom-out');
walk.check((await viewBox()).every((v, i) => near(v, home[i])), 'zoom-out did not snap to home');

// Evidence filter: FDB off hides the attachments only; the print link follows.
await page.uncheck('.topology-evidence-filters input[value=fdb]');
const fdb = await page.evaluate(() => [...document.querySelectorAll('[data-edge-kind=fdb]')]
  .map((e) => e.getAttribute('class') + '|' + e.getAttribute('aria-hidden')));
walk.check(fdb.length === 30 && fdb.every((c) => c.includes('is-hidden') && c.endsWith('|true')), 'FDB edges still shown');
walk.check(await page.locator('[data-topology-node].is-hidden').count() === 0, 'the evidence filter hid nodes');
walk.check((await page.getAttribute('#topology-print', 'href')) === '/topology/print?evidence=gateway%2Clldp%2Cip',
  `print link ${await page.getAttribute('#topology-print', 'href')}`);
walk.check((await status()) === '35 nodes and 5 links visible', `filter announcement "${await status()}"`);
await page.check('.topology-evidence-filters input[value=fdb]');

// The endpoints scope: attachments to endpoints and the nodes at their ends.
await page.selectOption('#topology-scope', 'endpoints');
const visibleKinds = await page.evaluate(() => [...document.querySelectorAll('[data-topology-edge]:not(.is-hidden)')]
  .map((e) => e.getAttribute('data-edge-kind')));
walk.check(visibleKinds.length === 30 && visibleKinds.every((k) => k === 'fdb'), `endpoints scope edges ${visibleKinds}`);
walk.check(await page.locator('#node-1.is-hidden').count() === 1, 'the collector is shown in the endpoints scope');
walk.check(await page.locator('#node-2:not(.is-hidden)').count() === 1, 'the switch at an attachment is hidden');
walk.check((await status()) === '32 nodes and 30 links visible', `endpoints announcement "${await status()}"`);
walk.check((await page.getAttribute('#topology-print', 'href')) === '/topology/print?scope=endpoints', 'scope print link');
await walk.screenshot(page, 'topology-endpoints');
await page.selectOption('#topology-scope', 'all');

// Search announcements.
await page.click('#topology-focus');
walk.check((await status()) === 'Enter a device name, address, MAC, vendor, or role', `empty search "${await status()}"`);
await page.fill('#topology-search', '  No-Such-Thing ');
await page.press('#topology-search', 'Enter');
walk.check((await status()) === 'No visible device matches \u201cNo-Such-Thing\u201d', `no match "${await status()}"`);
await page.fill('#topology-search', 'PAIR-');
await page.press('#topology-search', 'Enter');
walk.check((await status()) === 'Focused on 2 matching devices', `pair search "${await status()}"`);
walk.check(await page.locator('.is-search-match').count() === 2, 'search highlights');
walk.check(near((await viewBox())[2], home[2]) === false, 'the search did not zoom to its matches');
await page.fill('#topology-search', '');
walk.check(await page.locator('.is-search-match').count() === 0, 'clearing the field kept the highlights');
await page.fill('#topology-search', 'pair-');
await page.press('#topology-search', 'Enter');

// Two fast clicks: the first answer arrives late and is dropped.
const lateId = await page.getAttribute('#node-10', 'data-device-id');
const late = page.waitForEvent('requestfinished', {
  predicate: (r) => new URL(r.url()).pathname === `/devices/${lateId}/inspector`, timeout: 15000 }).catch(() => null);
await page.locator('#node-10 rect').click();
await page.locator('#node-11 rect').click();
await page.waitForSelector('#topology-inspector-content:not([hidden])');
walk.check((await page.innerText('#topology-inspector-title')) === 'pair-beta', 'the second device is not shown');
walk.check((await late) !== null, 'the late first answer never came');
await nextFrames();
walk.check((await page.innerText('#topology-inspector-title')) === 'pair-beta', 'the late first answer was shown');
walk.check(await page.locator('.topology-workspace.has-inspector').count() === 1, 'workspace without the inspector');
walk.check((await page.innerText('#topology-inspector-address')) === '198.51.100.50', 'inspector address');
walk.check((await page.getAttribute('#topology-inspector-identity', 'action')) === '/devices/111/inspector/identity',
  'identity form action');
walk.check((await page.getAttribute('#topology-inspector-open', 'href')) === '/devices/111', 'open link');
await walk.screenshot(page, 'topology-inspector');

// A save: device_update, the daemon's message, a fresh token.
const tokenBefore = await page.inputValue('#topology-inspector-identity .topology-inspector-csrf');
await page.fill('#topology-inspector-display-name', 'pair-beta renamed');
const [saved] = await Promise.all([
  page.waitForResponse((r) => new URL(r.url()).pathname === '/devices/111/inspector/identity'),
  page.click('#topology-inspector-identity button[type=submit]'),
]);
walk.check(saved.status() === 200, `save answered ${saved.status()}`);
await page.waitForFunction(() => document.querySelector('#topology-inspector-message').textContent.startsWith('updated'));
walk.check((await page.innerText('#topology-inspector-message')) === 'updated device 111 identity (role client, 0 tags)',
  `save message "${await page.innerText('#topology-inspector-message')}"`);
walk.check((await page.getAttribute('#topology-inspector-message', 'class')).includes('is-success'), 'save not a success');
const tokenAfter = await page.inputValue('#topology-inspector-policy .topology-inspector-csrf');
walk.check(tokenAfter !== '' && tokenAfter !== tokenBefore, 'the forms kept the spent token');

// With the cookies gone the save is redirected to the sign-in form.
await context.clearCookies();
await page.click('#topology-inspector-policy button[type=submit]');
await page.waitForFunction(() => document.querySelector('#topology-inspector-message').textContent.includes('expired'));
walk.check((await page.innerText('#topology-inspector-message')) === 'Your session has expired; sign in again',
  'expired session message');
walk.check(await page.locator('#topology-inspector-policy button[disabled]').count() === 0, 'save button left disabled');
await walk.signIn(page, base, username, password);
await page.goto(`${base}/topology`);
await page.waitForFunction(([w, h]) =>
  document.querySelector('.topology-canvas').getAttribute('viewBox') !== `0 0 ${w} ${h}`, [canvasWidth, canvasHeight]);

// Full screen, where the browser grants it: the page says which, by the
// button's label once granted or its status once refused.
const label = async () => page.getAttribute('#topology-fullscreen', 'aria-label');
await page.click('#topology-fullscreen');
await page.waitForFunction(() =>
  document.querySelector('#topology-fullscreen').getAttribute('aria-label') === 'Exit full screen' ||
  document.querySelector('#topology-control-status').innerText === 'The browser refused full-screen mode')
  .catch(() => {});
const full = await page.evaluate(() => document.fullscreenElement === document.querySelector('.topology-panel'));
if (full) {
  walk.check((await label()) === 'Exit full screen', 'full-screen label');
  walk.check((await page.getAttribute('#topology-fullscreen', 'class')).includes('is-active'), 'full-screen class');
  await walk.screenshot(page, 'topology-fullscreen');
  await page.click('#topology-fullscreen');
  await page.waitForFunction(() =>
    document.querySelector('#topology-fullscreen').getAttribute('aria-label') === 'Enter full screen')
    .catch(() => {});
  walk.check((await label()) === 'Enter full screen', 'left full screen');
} else {
  walk.check((await status()) === 'The browser refused full-screen mode', `full screen neither granted nor refused`);
}
// A change of screen fits the canvas again on the frame after it.
await nextFrames();

// Reset puts every filter back and fits again.
const fitted = await viewBox();
await page.selectOption('#topology-scope', 'infrastructure');
await page.uncheck('.topology-evidence-filters input[value=lldp]');
await page.fill('#topology-search', 'sw1');
await page.press('#topology-search', 'Enter');
await waitForViewBoxChange(fitted).catch(() => {});
const beforeReset = await viewBox();
walk.check(!beforeReset.every((v, i) => near(v, fitted[i])), 'the search for sw1 did not zoom');
await page.click('#topology-reset');
await page.waitForFunction((f) => {
  const now = document.querySelector('.topology-canvas').getAttribute('viewBox').split(' ').map(Number);
  return now.every((v, i) => Math.abs(v - f[i]) < 1e-6 * Math.max(1, Math.abs(f[i])));
}, fitted, { timeout: 5000 }).catch(() => {});
walk.check((await page.inputValue('#topology-scope')) === 'all', 'reset kept the scope');
walk.check(await page.locator('.topology-evidence-filters input:not(:checked)').count() === 0, 'reset kept a filter');
walk.check((await page.inputValue('#topology-search')) === '', 'reset kept the search');
walk.check((await page.getAttribute('#topology-print', 'href')) === '/topology/print', 'reset kept the print query');
walk.check((await viewBox()).every((v, i) => near(v, fitted[i])), `reset did not fit: ${await viewBox()}, not ${fitted}`);

// The printable report: light scheme, print button, and a landscape PDF.
await page.uncheck('.topology-evidence-filters input[value=fdb]');
await Promise.all([page.waitForURL(/\/topology\/print/), page.click('#topology-print')]);
walk.check(new URL(page.url()).search === '?evidence=gateway%2Clldp%2Cip', `report URL ${page.url()}`);
walk.check((await page.title()) === 'Topology report · Corvane', `report title ${await page.title()}`);
const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
walk.check(background === 'rgb(255, 255, 255)', `report background ${background}`);
walk.check((await page.innerText('.report-meta')).includes('Evidence: Gateway, LLDP, IP'), 'report meta');
walk.check(await page.locator('.report-topology-canvas').count() === 1, 'report drawing');
walk.check(await page.locator('text=gw <script>alert(1)</script>').count() > 0, 'report label not shown as text');
await walk.screenshot(page, 'report');
await walk.checkScreens(page, 'report');
await page.emulateMedia({ media: 'print' });
walk.check(await page.locator('.report-actions').isHidden(), 'the print button is printed');
await walk.screenshot(page, 'report-print');
const pdf = `${shots}/report.pdf`;
await page.pdf({ path: pdf, landscape: true, printBackground: true });
const text = readFileSync(pdf, 'latin1');
const media = /\/MediaBox\s*\[\s*0 0 ([\d.]+) ([\d.]+)\s*\]/.exec(text);
walk.check(media && Number(media[1]) > Number(media[2]), `the PDF is not landscape (${media && media.slice(1)})`);
console.log(`report.pdf: ${text.length} bytes, media box ${media && media.slice(1).join(' x ')}`);
// The PDF's first page, rendered by poppler: landscape and not blank.
const rendered = `${shots}/report-pdf`;
execFileSync('pdftoppm', ['-png', '-r', '40', '-f', '1', '-l', '1', '-singlefile', pdf, rendered]);
const sheet = await walk.measure(page, readFileSync(`${rendered}.png`));
walk.check(sheet.width > sheet.height, `the rendered PDF page is ${sheet.width} x ${sheet.height}`);
walk.check(sheet.colours >= 2, 'the rendered PDF page is a single colour');
console.log(`report.pdf page 1: ${sheet.width} x ${sheet.height}, ${sheet.colours} colours`);
// The heading and the whole drawing fit the first landscape sheet, A4 and
// Letter alike: without the appendix the report prints on one page, and
// with it the appendix starts on the second.
const pageCount = (file, prefix) => {
  execFileSync('pdftoppm', ['-png', '-r', '10', file, prefix]);
  const dir = dirname(prefix);
  return readdirSync(dir).filter((name) => name.startsWith(basename(prefix) + '-') && name.endsWith('.png')).length;
};
const fullPages = pageCount(pdf, `${shots}/report-page`);
walk.check(fullPages >= 2, `the report with its appendix printed on ${fullPages} page(s)`);
// The appendix fits the sheet's width, A4 and Letter: every relationship's
// last value (its observed time) is in the PDF's text whole, on one line.
// The fake daemon's rows are short; each is given what the lab's show:
// devices named by MAC, managed interfaces, a long evidence summary and a
// time to the millisecond.
const observed = await page.evaluate(() => {
  const rows = [...document.querySelector('.report-relationships table').tBodies[0].rows];
  for (const [i, row] of rows.entries()) {
    const mac = (n) => `00:00:5e:00:53:${(n % 256).toString(16).padStart(2, '0')}`;
    for (const [cell, n] of [[row.cells[2], 2 * i], [row.cells[3], 2 * i + 1]]) {
      cell.firstChild.textContent = mac(n);
      cell.querySelector('.table-secondary').textContent = `ifIndex ${10101 + n}: GigabitEthernet1/0/${n + 1}`;
    }
    row.cells[6].textContent = `BRIDGE-MIB #${40 + i}: ${mac(i)} on bridge port 3, Q-BRIDGE-MIB #${90 + i}: ${mac(i)} on VLAN 1, bridge port 3 \u00b7 2 claim(s)`;
    const time = row.cells[7].querySelector('time');
    time.textContent = `2026-12-15T14:43:35.${String(i).padStart(3, '0')}Z`;
  }
  return rows.map((row) => row.cells[row.cells.length - 1].textContent.trim());
});
walk.check(observed.length > 0 && observed.every((v) => v.length > 0), `observed times in the appendix: ${observed}`);
const wanted = new Map();
for (const v of observed) wanted.set(v, (wanted.get(v) ?? 0) + 1);
for (const format of ['A4', 'Letter']) {
  const file = `${shots}/report-appendix-${format}.pdf`;
  await page.pdf({ path: file, format, landscape: true, printBackground: true });
  const lines = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
  const cut = [...wanted].filter(([v, n]) => lines.split(v).length - 1 < n).map(([v]) => v);
  walk.check(cut.length === 0,
    `on ${format} the appendix lost ${cut.length} of ${wanted.size} observed times whole, e.g. "${cut[0]}"`);
  console.log(`report appendix on ${format}: ${observed.length} observed times, ${cut.length} not whole`);
}
// The same rows on screen, the last one an attachment (the longest kind):
// from 1280 px up the appendix is shown whole in its section, the
// "Observed" column ending within what the section shows and no sideways
// scroll, while addresses, interface names and times stay whole and a kind
// takes two lines at most. A phone may scroll it sideways, as other wide
// tables do.
await page.evaluate(() => {
  document.querySelector('.report-relationships table').tBodies[0].rows[4].cells[1].textContent = 'Observed endpoint attachment';
});
await page.emulateMedia({ media: 'screen' });
for (const { width, height } of [{ width: 1366, height: 900 }, { width: 1280, height: 900 }, { width: 390, height: 844 }]) {
  await page.setViewportSize({ width, height });
  const seen = await walk.inPage(page, () => {
    const { lines, identifierSplits } = window.walkTools;
    const section = document.querySelector('.report-relationships');
    section.scrollLeft = 0;
    const shows = section.getBoundingClientRect().left + section.clientLeft + section.clientWidth;
    const rows = [...section.querySelector('table').rows];
    const ends = Math.max(...rows.map((row) => row.cells[row.cells.length - 1].getBoundingClientRect().right));
    return {
      ends,
      shows,
      scroll: section.scrollWidth - section.clientWidth,
      split: identifierSplits(section).found.map(({ parts }) => parts.join(' / ')),
      broken: [...section.querySelectorAll('time')].filter((t) => lines(t) > 1).map((t) => t.textContent),
      kinds: rows.slice(1).map((row) => row.cells[1]).filter((c) => lines(c) > 2)
        .map((c) => `"${c.textContent.trim()}" on ${lines(c)} lines in ${Math.round(c.getBoundingClientRect().width)} px`),
    };
  });
  console.log(`report appendix on screen at ${width} px: "Observed" ends at ${Math.round(seen.ends)} px, ` +
    `the section shows up to ${Math.round(seen.shows)} px (scrolls ${seen.scroll} px)`);
  if (width >= 1280) {
    walk.check(seen.ends <= seen.shows + 0.5 && seen.scroll <= 1,
      `report appendix at ${width} px: "Observed" ends at ${Math.round(seen.ends)} px, the section shows up to ${Math.round(seen.shows)} px`);
  }
  walk.check(seen.split.length === 0, `report appendix at ${width} px: identifiers split: ${seen.split.slice(0, 3).join(', ')}`);
  walk.check(seen.kinds.length === 0, `report appendix at ${width} px: kinds ${seen.kinds.slice(0, 3).join(', ')}`);
  walk.check(seen.broken.length === 0, `report appendix at ${width} px: times on two lines: ${seen.broken.slice(0, 3).join(', ')}`);
  await walk.screenshot(page, `report-appendix-${width}`);
}
await page.setViewportSize({ width: 1400, height: 1200 });
await page.emulateMedia({ media: 'print' });
await page.evaluate(() => {
  for (const part of document.querySelectorAll('.report-relationships, .topology-disclaimer')) part.style.display = 'none';
});
for (const format of ['A4', 'Letter']) {
  const drawing = `${shots}/report-drawing-${format}.pdf`;
  await page.pdf({ path: drawing, format, landscape: true, printBackground: true });
  const pages = pageCount(drawing, `${shots}/report-drawing-${format}`);
  walk.check(pages === 1, `the heading and drawing printed on ${pages} ${format} pages, not one`);
  console.log(`report drawing on ${format}: ${pages} page(s); whole report ${fullPages} page(s)`);
}

// ---- Selections at both screen sizes, in a page of their own. A node's
// inspector leaves the canvas at least 200 px each way and the page no wider
// than the screen; a relationship's evidence section lands below the top bar.
{
  const { context: selections, page: chosen } = await walk.newPage(browser, { expectedStatuses: [404, 503], label: 'selection' });
  await walk.signIn(chosen, base, username, password);
  for (const { width, height } of walk.screens) {
    await chosen.setViewportSize({ width, height });
    await chosen.goto(`${base}/topology?edge=3#edge-details`);
    await chosen.waitForFunction(() => new Promise((done) => {
      const at = window.scrollY;
      setTimeout(() => done(window.scrollY === at && at > 0), 300);
    }), null, { timeout: 10000 }).catch(() => {});
    // As the link left it (the toolbar's appearance may shift it since),
    // then scrolled to again by a script.
    for (const how of ['link', 'script']) {
      const { section, bar } = await chosen.evaluate((again) => {
        if (again) document.querySelector('#edge-details').scrollIntoView({ behavior: 'instant' });
        return {
          section: document.querySelector('#edge-details').getBoundingClientRect().top,
          bar: document.querySelector('.command-rail').getBoundingClientRect().bottom,
        };
      }, how === 'script');
      walk.check(section >= bar - 0.5,
        `edge evidence at ${width} px (${how}): its top (${Math.round(section)} px) is under the top bar (${Math.round(bar)} px)`);
      console.log(`edge evidence at ${width} px (${how}): top ${Math.round(section)} px, bar ends at ${Math.round(bar)} px`);
    }
    await walk.screenshot(chosen, `topology-edge-${width}`, { fullPage: false });
  }
  // The selected link's section beside its button, at both sizes.
  await chosen.goto(`${base}/topology?edge=3`);
  await walk.checkScreens(chosen, 'topology-selected');
  await chosen.setViewportSize({ width: 1366, height: 900 });
  await chosen.goto(`${base}/topology`);
  await chosen.focus('#node-11');
  await chosen.keyboard.press('Enter');
  await chosen.waitForSelector('#topology-inspector-content:not([hidden])');
  await walk.checkScreens(chosen, 'topology-inspector', async (width) => {
    const box = await chosen.locator('.topology-viewport').boundingBox();
    walk.check(box.width >= 200 && box.height >= 200,
      `inspector at ${width} px: the canvas is ${Math.round(box.width)} x ${Math.round(box.height)} px`);
    console.log(`inspector at ${width} px: canvas ${Math.round(box.width)} x ${Math.round(box.height)} px`);
  });
  await selections.close();
}

// ---- Tokens: sign out after many inspector loads.
// Every inspector load issues a token and the session keeps eight, so nine
// loads retire the token the page was rendered with; Sign out must still be
// accepted, with the newest token, and end the session.
{
  const { context: tokens, page: signOutPage } = await walk.newPage(browser, { expectedStatuses: [503], label: 'tokens' });
  await signOutPage.setViewportSize({ width: 1400, height: 1200 });
  await walk.signIn(signOutPage, base, username, password);
  await signOutPage.goto(`${base}/topology`);
  const rendered = await signOutPage.inputValue('form.signout input[name=csrf_token]');
  const loads = 9;
  for (let i = 0; i < loads; i += 1) {
    const [loaded] = await Promise.all([
      signOutPage.waitForResponse((r) => new URL(r.url()).pathname === '/devices/111/inspector'),
      signOutPage.locator('#node-11 rect').click(),
    ]);
    walk.check(loaded.status() === 200, `inspector load ${i + 1} answered ${loaded.status()}`);
    await signOutPage.waitForSelector('#topology-inspector-content:not([hidden])');
  }
  const inspectorToken = await signOutPage.inputValue('#topology-inspector-identity .topology-inspector-csrf');
  const signOutToken = await signOutPage.inputValue('form.signout input[name=csrf_token]');
  walk.check(signOutToken === inspectorToken && signOutToken !== rendered,
    `after ${loads} inspector loads the sign-out form kept ${signOutToken === rendered ? 'the page\'s' : 'another'} token`);
  const [signedOut] = await Promise.all([
    signOutPage.waitForResponse((r) => new URL(r.url()).pathname === '/logout' && r.request().method() === 'POST'),
    signOutPage.click('form.signout button[type=submit]'),
  ]);
  if (walk.check(signedOut.status() === 303 && signedOut.headers().location === '/login',
    `sign-out after ${loads} inspector loads answered ${signedOut.status()} to ${signedOut.headers().location}`)) {
    await signOutPage.waitForURL((url) => url.pathname === '/login');
    const after = await signOutPage.goto(`${base}/topology`);
    walk.check(new URL(signOutPage.url()).pathname === '/login',
      `the session outlived sign-out: ${after.status()} ${signOutPage.url()}`);
  }
  console.log(`sign-out after ${loads} inspector loads: ${signedOut.status()} to ${signedOut.headers().location}`);
  await tokens.close();
}

await walk.finish(browser);
