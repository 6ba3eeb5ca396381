// What every console walk shares: its arguments, a watched page (console
// errors, page errors and content-security-policy violations become
// problems), signing in, a screenshot that must not be a single colour, and
// the verdict. A walk prints one line per finding and exits 1 on a problem.
// signIn lands on the overview: a script that does not answer its requests
// makes it a 503, which the walk then lists in expectedStatuses.
//
//   import * as walk from './common.mjs';
//   const { base, username, password, shots, extra } = walk.args();
//   const browser = await walk.launch();
//   const { page } = await walk.newPage(browser);
//   await walk.signIn(page, base, username, password);
//   walk.check(await page.title() === 'Events · Corvane', 'events title');
//   await walk.screenshot(page, 'events');
//   await walk.finish(browser);
import { mkdirSync } from 'node:fs';
import { chromium } from 'playwright-core';

export const problems = [];
let shotDirectory = '.';

// Where a walk's screenshots go: CORVANE_WALK_SHOTS when it is set, so that
// one run of every walk leaves all its pictures in one place, else `given`.
export function shotsIn(given) {
  const kept = process.env.CORVANE_WALK_SHOTS;
  if (!kept) return given;
  mkdirSync(kept, { recursive: true });
  return kept;
}

// node WALK.mjs BASE_URL USERNAME PASSWORD SHOT_DIR [extra...]
export function args() {
  const [base, username, password, given, ...extra] = process.argv.slice(2);
  const shots = shotsIn(given);
  shotDirectory = shots;
  return { base, username, password, shots, extra };
}

export function check(condition, text) {
  if (!condition) problems.push(text);
  return condition;
}

export async function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium' });
}

// A page in a context of its own. `expectedStatuses` lists answer statuses
// the walk provokes on purpose (the browser logs each as a console error).
export async function newPage(browser, { javaScriptEnabled = true, expectedStatuses = [], label = 'page' } = {}) {
  const context = await browser.newContext({ javaScriptEnabled, acceptDownloads: true });
  const page = await context.newPage();
  const allowed = new RegExp(`status of (${[...expectedStatuses, 0].join('|')}) `);
  page.on('console', (message) => {
    const text = message.text();
    // The browser asks for a favicon the console does not have.
    const where = message.location()?.url ?? '';
    if (message.type() !== 'error' || /favicon\.ico/.test(where) || /favicon\.ico/.test(text)) return;
    if (text.startsWith('CSP violation') || !allowed.test(text)) {
      problems.push(`${label}: console: ${text} (${where || page.url()})`);
    }
  });
  page.on('pageerror', (error) => problems.push(`${label}: page error: ${error.message} (${page.url()})`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`));
  });
  return { context, page };
}

export async function signIn(page, base, username, password) {
  await page.goto(`${base}/login`);
  await page.fill('#login-username', username);
  await page.fill('#login-password', password);
  const [answer] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/login' && r.request().method() === 'POST'),
    page.click('button[type=submit]'),
  ]);
  check(answer.status() === 303 && answer.headers().location === '/',
    `sign-in answered ${answer.status()} to ${answer.headers().location}`);
  await page.waitForURL((url) => url.pathname === '/', { waitUntil: 'commit' });
}

// The colours (up to 16, sampled) and size of a PNG image.
export async function measure(page, png) {
  const blank = await page.context().newPage();
  const seen = await blank.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const g = canvas.getContext('2d');
    g.drawImage(image, 0, 0);
    const pixels = g.getImageData(0, 0, canvas.width, canvas.height).data;
    const colours = new Set();
    for (let i = 0; i < pixels.length && colours.size < 16; i += 4 * 97) colours.add(`${pixels[i]},${pixels[i + 1]},${pixels[i + 2]}`);
    return { colours: colours.size, width: image.width, height: image.height };
  }, png.toString('base64'));
  await blank.close();
  return seen;
}

// A full-page screenshot in the shot directory; a single-colour one (a blank
// or unstyled page) is a problem.
export async function screenshot(page, name) {
  const png = await page.screenshot({ path: `${shotDirectory}/${name}.png`, fullPage: true });
  const { colours } = await measure(page, png);
  check(colours >= 2, `${name}: the screenshot is a single colour`);
  console.log(`screenshot ${name}: ${colours} colours`);
  return colours;
}

export async function finish(browser) {
  await browser.close();
  for (const p of problems) console.log(`PROBLEM ${p}`);
  console.log(problems.length ? `${problems.length} problem(s)` : 'walk ok');
  process.exit(problems.length ? 1 : 0);
}

// The two screens a console page must serve: a laptop and a phone.
export const screens = [
  { width: 1366, height: 900 },
  { width: 390, height: 844 },
];

// Layout faults any framed page can show, measured in the page: a navigation
// link without a visible box (off-screen, scrolled away, cut short), a
// heading's eyebrow or lede beside its `h1` rather than above or below it,
// and a badge reaching past the panel it sits in. Badges in a scrolling
// table frame are reachable by scrolling and not judged.
function framedPageFaults() {
  const faults = [];
  const name = (e) => `"${e.textContent.trim().replace(/\s+/g, ' ').slice(0, 40)}"`;
  const viewport = document.documentElement.clientWidth;
  for (const link of document.querySelectorAll('nav a, nav button, .signout button')) {
    const r = link.getBoundingClientRect();
    let shown = r.width > 0 && r.height > 0 && r.left >= -0.5 && r.right <= viewport + 0.5
      && link.scrollWidth <= link.clientWidth + 1;
    for (let up = link.parentElement; shown && up; up = up.parentElement) {
      if (getComputedStyle(up).overflowX === 'visible') continue;
      const frame = up.getBoundingClientRect();
      shown = r.left >= frame.left - 0.5 && r.right <= frame.right + 0.5;
    }
    if (!shown) faults.push(`navigation link ${name(link)} has no visible box`);
  }
  for (const heading of document.querySelectorAll('.page-heading')) {
    const h1 = heading.querySelector('h1');
    if (!h1) continue;
    const title = h1.getBoundingClientRect();
    for (const part of heading.querySelectorAll('.eyebrow, .lede')) {
      const r = part.getBoundingClientRect();
      if (r.bottom > title.top + 0.5 && r.top < title.bottom - 0.5) faults.push(`heading text ${name(part)} sits beside the h1`);
    }
  }
  const badges = ['state', 'policy', 'severity', 'scan-status', 'interface-state', 'acknowledged', 'collection-state',
    'storage-pressure', 'certificate-status', 'provider-status', 'count', 'count-badge', 'state-pill', 'mib-red-alert'];
  for (const badge of document.querySelectorAll(badges.map((b) => `.${b}`).join(', '))) {
    const panel = badge.closest('.panel, .metric, .scan-card, .profile-card');
    const r = badge.getBoundingClientRect();
    if (!panel || badge.closest('.table-scroll') || r.width === 0) continue;
    const p = panel.getBoundingClientRect();
    if (r.left < p.left - 0.5 || r.right > p.right + 0.5) {
      faults.push(`badge ${name(badge)} (${Math.round(r.width)} px) reaches past its panel (${Math.round(p.left)}..${Math.round(p.right)})`);
    }
  }
  return faults;
}

// The page as it stands at both screen sizes: the faults above, then the
// caller's own checks (given the width), and a full-page screenshot
// NAME-WIDTH.png each. The viewport is put back afterwards.
export async function checkScreens(page, name, more = async () => {}) {
  const before = page.viewportSize();
  for (const { width, height } of screens) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => document.fonts.ready);
    for (const fault of await page.evaluate(framedPageFaults)) problems.push(`${name} at ${width} px: ${fault}`);
    await more(width);
    await screenshot(page, `${name}-${width}`);
  }
  if (before) await page.setViewportSize(before);
}
