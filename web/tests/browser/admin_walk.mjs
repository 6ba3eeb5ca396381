// The six administration pages against the fake daemon: each with its own
// side entry marked, each form's flash shown once, the MIB preview of a
// bundle with an unresolved import ("Red alert · Blocked"), an install's
// flash, and no secret typed into a form ever in a page's source.
//
//   node admin_walk.mjs BASE USER PASSWORD SHOTS MIB_FILE
import * as walk from './common.mjs';

const { base, username, password, extra } = walk.args();
const [mibFile] = extra;
const browser = await walk.launch();
// The overview the sign-in lands on has no scripted answers (503); the
// browser asks for a favicon there is none of (404).
const { page } = await walk.newPage(browser, { expectedStatuses: [404, 503], label: 'admin' });
await walk.signIn(page, base, username, password);

const secrets = ['walk-smtp-secret', 'walk-bot-secret', 'walk-community-secret'];
const sources = [];
const keepSource = async () => sources.push({ url: page.url(), html: await page.content() });

const visit = async (path, title, entry) => {
  const answer = await page.goto(`${base}${path}`);
  walk.check(answer.status() === 200, `${path} answered ${answer.status()}`);
  walk.check((await page.title()) === `${title} · Corvane`, `${path} title ${await page.title()}`);
  const marked = page.locator('nav.admin-nav a[aria-current=page]');
  const names = await marked.locator('strong').allInnerTexts();
  walk.check(names.length === 1 && names[0] === entry, `${path} marks ${JSON.stringify(names)}`);
  await keepSource();
};

// Posts a form by its button and waits for the page the answer leads to.
const submit = async (button) => {
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.waitForEvent('framenavigated', (frame) => frame === page.mainFrame()),
    button.click(),
  ]);
  await page.waitForLoadState('load');
  return answer;
};

const flashes = (text) => page.locator('p[role=status]', { hasText: text }).count();

// One form: its answer 303 back to the page, the flash once, then gone.
const act = async (path, action, message, fill = async () => {}) => {
  const form = page.locator(`form[action="${action}"]`).first();
  await fill(form);
  const answer = await submit(form.locator('button[type=submit]').first());
  walk.check(answer.status() === 303 && answer.headers().location === path,
    `${action} answered ${answer.status()} to ${answer.headers().location}`);
  walk.check(new URL(page.url()).pathname === path, `${action} landed on ${page.url()}`);
  walk.check((await flashes(message)) === 1, `${action}: no flash "${message}"`);
  await keepSource();
  await page.reload();
  walk.check((await flashes(message)) === 0, `${action}: flash "${message}" shown twice`);
};

// Collection.
await visit('/admin/collection', 'Collection', 'Collection');
await walk.screenshot(page, 'admin-collection');
// At laptop width an interface card takes the room there is: its values on
// one line each.
await walk.checkScreens(page, 'admin-collection', async (width) => {
  if (width < 1300) return;
  const wrapped = await walk.inPage(page, () => [...document.querySelectorAll('.admin-registry-grid dd')]
    .filter((dd) => window.walkTools.lines(dd) > 1).map((dd) => `${window.walkTools.name(dd)} (${window.walkTools.lines(dd)} lines)`));
  for (const value of wrapped) walk.check(false, `collection at ${width} px: value ${value} wraps`);
});
await act('/admin/collection', '/admin/collection/snmp', 'enabled the standard SNMP discovery profile on eth0',
  (form) => form.locator('input[name=community]').fill('walk-community-secret'));
await act('/admin/collection', '/admin/collection/snmp/disable', 'disabled SNMP collection on eth0');

// Vendor registry.
await visit('/admin/registry', 'Vendor registry', 'Vendor registry');
await walk.screenshot(page, 'admin-registry');
await walk.checkScreens(page, 'admin-registry');
await act('/admin/registry', '/admin/registry/policy', 'saved IEEE registry policy connected');
await act('/admin/registry', '/admin/registry/update', 'started IEEE registry update in the background');

// MIB library: the rows, then an enablement, the preview and the install.
await visit('/admin/mibs', 'MIB library', 'MIB library');
walk.check((await page.locator('.mib-red-alert', { hasText: 'Recovery required' }).count()) === 1,
  'the degraded bundle offers no button');
walk.check((await page.locator('button.mib-action-disable').count()) === 1, 'one Disable button');
walk.check((await page.locator('button.mib-action-enable').count()) === 1, 'one Enable button');
await walk.screenshot(page, 'admin-mibs');
await walk.checkScreens(page, 'admin-mibs');
await act('/admin/mibs', '/admin/mibs/enablement', 'enabled MIB bundle dddd');
// The browser lands on the preview's verdict, below the top bar, at both
// screen sizes.
const verdictPlace = async () => {
  await page.waitForFunction(() => new Promise((done) => {
    const at = window.scrollY;
    setTimeout(() => done(window.scrollY === at), 300);
  }), null, { timeout: 10000 }).catch(() => {});
  return page.evaluate(() => {
    const verdict = document.querySelector('.mib-result-summary .metric').getBoundingClientRect();
    return { top: verdict.top, bottom: verdict.bottom, bar: document.querySelector('.command-rail').getBoundingClientRect().bottom };
  });
};
const firstSize = page.viewportSize();
for (const { width, height } of walk.screens) {
  await page.setViewportSize({ width, height });
  await page.setInputFiles('input[name=mib_files]', mibFile);
  const preview = await submit(page.locator('button', { hasText: 'Validate bundle' }));
  walk.check(preview.status() === 200, `the preview at ${width} px answered ${preview.status()}`);
  const { top, bottom, bar } = await verdictPlace();
  walk.check(top >= bar - 0.5 && bottom <= height + 0.5,
    `MIB preview at ${width} px: the verdict stands at ${Math.round(top)}..${Math.round(bottom)} px, the screen shows ${Math.round(bar)}..${height}`);
  console.log(`MIB preview at ${width} px: verdict at ${Math.round(top)}..${Math.round(bottom)} px, top bar ends at ${Math.round(bar)} px`);
}
await page.setViewportSize(firstSize);
walk.check((await page.locator('section.mib-result-summary.mib-result-blocked').count()) === 1, 'no blocked summary');
walk.check((await page.locator('.mib-decision-blocked .mib-red-alert').innerText()) === 'Red alert · Blocked',
  'no red alert');
walk.check((await page.locator('#mib-unresolved-title').count()) === 1, 'no unresolved references');
walk.check((await page.locator('table[aria-label="Unresolved MIB references"] td', { hasText: 'AcmeName' }).count()) > 0,
  'the missing type is not named');
await keepSource();
await walk.screenshot(page, 'admin-mibs-preview');
await walk.checkScreens(page, 'admin-mibs-preview');
await page.setInputFiles('input[name=mib_files]', mibFile);
const installed = await submit(page.locator('button', { hasText: 'Validate and install disabled' }));
walk.check(installed.status() === 303 && installed.headers().location === '/admin/mibs',
  `the install answered ${installed.status()} to ${installed.headers().location}`);
const installFlash = 'installed MIB bundle 3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b as disabled';
walk.check((await flashes(installFlash)) === 1, 'no install flash');
await keepSource();
// The flash names the bundle by its 64-hex digest: it breaks inside the
// notice, and the page stays as wide as the screen.
await walk.checkScreens(page, 'admin-mibs-installed', async (width) => {
  const { right, needs, shows } = await page.locator('p[role=status]', { hasText: installFlash }).evaluate((p) => (
    { right: p.getBoundingClientRect().right, needs: p.scrollWidth, shows: p.clientWidth }));
  walk.check(needs <= shows && right <= width + 0.5,
    `the install flash at ${width} px needs ${needs} px, shows ${shows} px, ends at ${Math.round(right)} px`);
});
await page.reload();
walk.check((await flashes(installFlash)) === 0, 'the install flash showed twice');

// Vendor profiles.
await visit('/admin/profiles', 'Vendor profiles', 'Vendor profiles');
await walk.screenshot(page, 'admin-profiles');
// A profile's values: no phrase one word a line, the digest in at most four
// lines, and each inside its card's padding.
await walk.checkScreens(page, 'admin-profiles', async (width) => {
  const faults = await walk.inPage(page, () => {
    const { name, lines } = window.walkTools;
    const found = [];
    for (const dd of document.querySelectorAll('.profile-facts dd')) {
      const card = dd.closest('.profile-card');
      const style = getComputedStyle(card);
      const right = card.getBoundingClientRect().right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
      const words = dd.textContent.trim().split(/\s+/).length;
      const range = document.createRange();
      range.selectNodeContents(dd);
      if (words >= 3 && lines(dd) >= words) found.push(`${name(dd)} takes one word a line`);
      if (dd.classList.contains('mono') && lines(dd) > 4) found.push(`${name(dd)} takes ${lines(dd)} lines`);
      if (range.getBoundingClientRect().right > right + 0.5) found.push(`${name(dd)} reaches the card's border`);
    }
    return found;
  });
  for (const fault of faults) walk.check(false, `profiles at ${width} px: ${fault}`);
});
await act('/admin/profiles', '/admin/profiles', 'created disabled vendor profile "core"', async (form) => {
  await form.locator('input[name=name]').fill('core');
  await form.locator('select[name=bundle_sha256]').selectOption('e'.repeat(64));
  await form.locator('textarea[name=sys_object_id_prefixes]').fill('1.3.6.1.4.1.99991');
  await form.locator('textarea[name=selectors]').fill('VENDOR-MIB::vendorName | scalar | Name');
});
await act('/admin/profiles', '/admin/profiles/enablement', 'enabled vendor profile "edge"');
await act('/admin/profiles', '/admin/profiles/delete', 'deleted vendor profile "edge"');

// Notification providers.
await visit('/admin/notifications', 'Notification providers', 'Notification providers');
await walk.screenshot(page, 'admin-notifications');
// The Telegram hint's address breaks only after a "/" or a ".".
await walk.checkScreens(page, 'admin-notifications', async (width) => {
  const breaks = await page.evaluate(() => {
    const span = document.querySelector('.telegram-credentials small .mono');
    const whole = span.textContent;
    const walker = document.createTreeWalker(span, NodeFilter.SHOW_TEXT);
    const found = [];
    let top = null;
    let at = 0;
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      for (let i = 0; i < text.length; i += 1, at += 1) {
        const range = document.createRange();
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        const r = range.getBoundingClientRect();
        if (top !== null && r.top > top + r.height / 2) found.push({ before: whole[at - 1], at: `${whole.slice(Math.max(0, at - 6), at)}|${whole.slice(at, at + 6)}` });
        top = r.top;
      }
    }
    return found;
  });
  for (const { before, at } of breaks) {
    walk.check('/.'.includes(before), `notifications at ${width} px: the Telegram hint breaks at "${at}"`);
  }
});
await act('/admin/notifications', '/admin/notifications/email', 'saved SMTP email provider', async (form) => {
  await form.locator('input[name=smtp_server]').fill('smtp.example.net');
  await form.locator('input[name=password]').fill('walk-smtp-secret');
  await form.locator('input[name=from]').fill('corvane@example.net');
  await form.locator('textarea[name=recipients]').fill('noc@example.net');
});
await act('/admin/notifications', '/admin/notifications/email/test', 'sent email test notification');
await act('/admin/notifications', '/admin/notifications/email/disable', 'disabled SMTP email provider');
await act('/admin/notifications', '/admin/notifications/telegram', 'saved Telegram provider', async (form) => {
  await form.locator('input[name=bot_token]').fill('walk-bot-secret');
  await form.locator('input[name=chat_id]').fill('123456789');
});
await act('/admin/notifications', '/admin/notifications/telegram/test', 'sent Telegram test notification');
await act('/admin/notifications', '/admin/notifications/telegram/disable', 'disabled Telegram provider');

// Storage.
await visit('/admin/storage', 'Appliance storage', 'Storage');
await walk.screenshot(page, 'admin-storage');
// The fake daemon's store was never pruned: the last pass gets the age a
// running appliance shows there.
await page.evaluate(() => {
  const dt = [...document.querySelectorAll('dt')].find((e) => e.textContent === 'Last completed');
  const time = document.createElement('time');
  time.dateTime = new Date(Date.now() - 120000).toISOString();
  time.textContent = '2 minutes ago';
  dt.nextElementSibling.replaceChildren(time);
});
await walk.checkScreens(page, 'admin-storage');
await act('/admin/storage', '/admin/storage/profile', 'switched retention to compact',
  (form) => form.locator('select[name=profile]').selectOption('compact'));
await act('/admin/storage', '/admin/storage/prune', 'ran 1 pruning pass');

for (const { url, html } of sources) {
  for (const secret of secrets) walk.check(!html.includes(secret), `${url} shows ${secret}`);
}
console.log(`${sources.length} page sources checked`);
console.log('admin walk done');
await walk.finish(browser);
