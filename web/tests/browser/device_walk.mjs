// The device page, its three forms, the two evidence pages (older and newest
// links, the page-size select through forms.js and "Apply" without scripts)
// and the inspector's JSON, against the fake daemon's one device 7.
import * as walk from './common.mjs';

const { base, username, password } = walk.args();
const browser = await walk.launch();
// The overview the sign-in and the deletion land on has no scripted answers
// (503), and the browser asks for a favicon there is none of (404).
const { page } = await walk.newPage(browser, { expectedStatuses: [404, 503], label: 'device' });
await walk.signIn(page, base, username, password);

const visit = async (target, path) => {
  const answer = await target.goto(`${base}${path}`);
  walk.check(answer.status() === 200, `${path} answered ${answer.status()}`);
  return answer;
};
const notice = async () => (await page.locator('p.notice').count()) ? page.locator('p.notice').innerText() : '';

await visit(page, '/devices/7');
walk.check((await page.title()) === 'core switch · Corvane', `device title ${await page.title()}`);
for (const heading of ['Observed identity', 'Identity', 'Monitoring policy', 'Expected attachment', 'Event history',
  'Addresses', 'Managed identity and interfaces', 'Vendor telemetry', 'Delete device']) {
  walk.check(await page.locator('h2', { hasText: heading }).count() > 0, `no panel ${heading}`);
}
walk.check(await page.locator('table[aria-label], div[aria-label="LLDP neighbor evidence"] table').count() > 0,
  'no LLDP table');
walk.check((await page.locator('details.panel').getAttribute('open')) === null, 'raw values open on load');
await walk.screenshot(page, 'device');
// The monitoring level shows its chosen text whole, or as much as the row
// holds.
const levelShown = () => {
  const { textWidth, padded } = window.walkTools;
  const select = document.querySelector('#device-monitoring-level');
  const text = select.selectedOptions[0].textContent;
  const row = select.form.parentElement;
  const style = getComputedStyle(row);
  const room = row.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const width = select.getBoundingClientRect().width;
  // A select the page draws lays its text out as content: whole when none
  // of it overflows the box.
  if (getComputedStyle(select).appearance === 'base-select') {
    const over = Math.max(select.scrollWidth - select.clientWidth, select.scrollHeight - select.clientHeight);
    return over <= 0.5 ? [] : [`the monitoring level select is ${Math.round(width)} px, its text overflows it by ${over} px`];
  }
  const wanted = Math.min(textWidth(select, text) + padded(select) + 20, room);
  return width + 0.5 >= wanted ? [] : [`the monitoring level select is ${Math.round(width)} px, its text wants ${Math.round(wanted)}`];
};
await walk.checkScreens(page, 'device', async (width) => {
  for (const fault of await walk.inPage(page, levelShown)) walk.check(false, `device at ${width} px: ${fault}`);
});

// Identity: one flash, then none.
await page.fill('#device-display-name', 'core switch');
await page.selectOption('#device-role', 'switch');
await page.fill('#device-tags', 'lab, core');
await Promise.all([page.waitForURL(`${base}/devices/7`), page.click('text=Save identity')]);
const saved = await notice();
walk.check(saved === 'updated device 7 identity (role switch, 2 tags)', `identity flash "${saved}"`);
await page.reload();
walk.check((await notice()) === '', 'the identity flash showed twice');

// Monitoring level.
await page.selectOption('#device-monitoring-level', 'critical');
await Promise.all([page.waitForURL(`${base}/devices/7`), page.click('text=Save policy')]);
const level = await notice();
walk.check(level === 'set device 7 monitoring level to critical', `level flash "${level}"`);

// Delete: the box must be ticked; then 303 to the overview.
await page.check('input[name=confirm]');
const [deleted] = await Promise.all([
  page.waitForResponse((r) => new URL(r.url()).pathname === '/devices/7/delete'),
  page.click('button.danger'),
]);
walk.check(deleted.status() === 303 && deleted.headers().location === '/',
  `delete answered ${deleted.status()} to ${deleted.headers().location}`);

// LLDP evidence: older, newest, and the select through forms.js.
await visit(page, '/devices/7/lldp');
walk.check((await page.title()) === 'LLDP evidence · core switch · Corvane', `lldp title ${await page.title()}`);
walk.check(await page.locator('text=← Newest evidence').count() === 0, 'newest link on the newest page');
await walk.screenshot(page, 'lldp');
await walk.checkScreens(page, 'lldp');
await Promise.all([page.waitForURL(/cursor_id=3/), page.click('text=Older evidence →')]);
await Promise.all([page.waitForURL(`${base}/devices/7/lldp?page_size=25`), page.click('text=← Newest evidence')]);
await Promise.all([page.waitForURL(`${base}/devices/7/lldp?page_size=50`),
  page.selectOption('#evidence-page-size', '50')]);

// The inspector from the page's origin.
const inspector = await page.evaluate(async () => {
  const r = await fetch('/devices/7/inspector', { headers: { Accept: 'application/json' } });
  return { status: r.status, type: r.headers.get('content-type'), body: await r.json() };
});
walk.check(inspector.status === 200 && inspector.type === 'application/json', `inspector ${inspector.status}`);
const keys = Object.keys(inspector.body);
walk.check(keys.length === 22 && keys[0] === 'csrf_token' && keys[21] === 'device_url', `inspector keys ${keys}`);
walk.check(inspector.body.label === 'core switch', `inspector label ${inspector.body.label}`);

// Forwarding evidence without JavaScript: "Apply" submits the size.
const plain = await walk.newPage(browser, { javaScriptEnabled: false, expectedStatuses: [404, 503], label: 'no-script' });
await walk.signIn(plain.page, base, username, password);
await visit(plain.page, '/devices/7/forwarding');
await walk.screenshot(plain.page, 'forwarding');
await walk.checkScreens(plain.page, 'forwarding');
await plain.page.selectOption('#evidence-page-size', '100');
await Promise.all([plain.page.waitForURL(`${base}/devices/7/forwarding?page_size=100`),
  plain.page.click('text=Apply')]);

console.log('device walk done');
await walk.finish(browser);
