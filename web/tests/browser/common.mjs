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

// A full-page screenshot (or the viewport only) in the shot directory; a
// single-colour one (a blank or unstyled page) is a problem.
export async function screenshot(page, name, { fullPage = true } = {}) {
  const png = await page.screenshot({ path: `${shotDirectory}/${name}.png`, fullPage });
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

// Measures the walks share inside the page, installed as window.walkTools
// (page.evaluate takes no closures): how to name an element, how many lines
// its text takes, its contrast against what lies behind it.
function installTools() {
  const name = (e) => `"${e.textContent.trim().replace(/\s+/g, ' ').slice(0, 40)}"`;
  const shown = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
  // The line boxes of an element's content: its fragments grouped by the
  // vertical band they share.
  const lines = (e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    const bands = [];
    for (const r of range.getClientRects()) {
      if (r.width === 0 || r.height === 0) continue;
      const band = bands.find((b) => Math.min(b.bottom, r.bottom) - Math.max(b.top, r.top) > 0.5 * Math.min(b.bottom - b.top, r.height));
      if (band) {
        band.top = Math.min(band.top, r.top);
        band.bottom = Math.max(band.bottom, r.bottom);
      } else {
        bands.push({ top: r.top, bottom: r.bottom });
      }
    }
    return bands.length;
  };
  const rgba = (text) => {
    const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(text);
    return m ? [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])] : [0, 0, 0, 0];
  };
  // The colour behind an element: the first ancestor background that is
  // painted, blended over what lies behind it in turn.
  const backdrop = (e) => {
    const layers = [];
    for (let up = e; up; up = up.parentElement) {
      const colour = rgba(getComputedStyle(up).backgroundColor);
      if (colour[3] > 0) layers.push(colour);
      if (colour[3] >= 1) break;
    }
    let out = [255, 255, 255];
    for (const [r, g, b, a] of layers.reverse()) out = [r * a + out[0] * (1 - a), g * a + out[1] * (1 - a), b * a + out[2] * (1 - a)];
    return out;
  };
  const luminance = ([r, g, b]) => {
    const c = [r, g, b].map((v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const contrast = (e) => {
    const back = backdrop(e);
    const [r, g, b, a] = rgba(getComputedStyle(e).color);
    const front = [r * a + back[0] * (1 - a), g * a + back[1] * (1 - a), b * a + back[2] * (1 - a)];
    const [hi, lo] = [luminance(front), luminance(back)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  // The width a text takes in an element's font.
  const textWidth = (e, text) => {
    const style = getComputedStyle(e);
    const g = document.createElement('canvas').getContext('2d');
    g.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    return g.measureText(text).width;
  };
  const padded = (e) => {
    const s = getComputedStyle(e);
    return parseFloat(s.paddingLeft) + parseFloat(s.paddingRight) + parseFloat(s.borderLeftWidth) + parseFloat(s.borderRightWidth);
  };
  // Identifiers a line must never split: MAC addresses (with a subtype
  // prefix such as "mac_address:"), IPv4 and IPv6 addresses, OIDs (numeric
  // or after a table name) and interface names (eth0, ge-0/0/1, Gi1/0/2).
  const identifier = new RegExp([
    String.raw`^(?:[\w-]+:)?(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2}$`,
    String.raw`^\d{1,3}(?:\.\d{1,3}){3}(?:/\d{1,2})?$`,
    String.raw`^[0-9a-f]{0,4}(?::[0-9a-f]{0,4}){2,7}$`,
    String.raw`^(?:[a-z][\w-]*)?(?:\.\d+){2,}$|^\d+(?:\.\d+){3,}$`,
    String.raw`^[a-z][a-z-]*\d+(?:[/.:]\d+)*$`,
  ].join('|'), 'i');
  // Every identifier in the text under `root` (digests, which may wrap
  // anywhere, aside): how many, and those on more than one line, each with
  // its parts and the width of the box that holds it.
  const identifierSplits = (root) => {
    const found = [];
    let count = 0;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const holder = text.parentElement;
      if (holder.closest('svg, script, style, option, textarea, .wrap-anywhere') || !shown(holder)) continue;
      for (const m of text.textContent.matchAll(/[^\s,;()]+/g)) {
        const token = m[0].replace(/[.:]$/, '');
        if (!identifier.test(token)) continue;
        count += 1;
        const parts = [];
        let top = null;
        for (let i = 0; i < token.length; i += 1) {
          const range = document.createRange();
          range.setStart(text, m.index + i);
          range.setEnd(text, m.index + i + 1);
          const r = range.getBoundingClientRect();
          if (r.height === 0) continue;
          if (top === null || r.top > top + r.height / 2) {
            parts.push('');
            top = r.top;
          }
          parts[parts.length - 1] += token[i];
        }
        if (parts.length > 1) found.push({ token, parts, cell: Math.round(holder.closest('td, th, dd, li, p, div, span')?.getBoundingClientRect().width ?? 0) });
      }
    }
    return { found, count };
  };
  window.walkTools = { name, shown, lines, rgba, contrast, textWidth, padded, identifierSplits };
}

// Runs `fn(arg)` in the page with window.walkTools in place.
export async function inPage(page, fn, arg) {
  await page.evaluate(installTools);
  return page.evaluate(fn, arg);
}

// Layout faults any framed page can show, measured in the page:
// - a navigation link without a visible box (off-screen, scrolled away, cut
//   short), a heading's eyebrow or lede beside its `h1` rather than above or
//   below it, a badge reaching past the panel it sits in (badges in a
//   scrolling table frame are reachable by scrolling and not judged);
// - the page wider than the screen (named by the elements that start it);
// - a top bar that lets the page show through it;
// - a time, a button or a badge broken over two lines;
// - text boxes side by side in a table cell or a footer closer than a gap
//   (they read as one word), and a cell's content past its cell;
// - a block (grid, list, table frame, panel, card) touching what follows it;
// - at laptop width, a table wider than its scrolling frame (columns cut)
//   though what it cannot break would fit there;
// - text below 4.5:1 contrast against its background;
// - filter forms: a stretched button, or one not level with the field
//   beside it, and a page-size form whose button leaves the select's line;
// - a select that cuts its longest choice;
// - a MAC or IP address, an OID or an interface name split over two lines;
// - an administration menu above the page (phones) that takes more than
//   two rows or pushes the page's content off the first screen;
// - a disabled control that looks or points like an enabled one;
// - a heading, or a short label alone in a cell or a fact, on more than
//   two lines;
// - text running into its card's padding, a card alone on the last row of
//   a card grid, and a value indented under its name.
function framedPageFaults() {
  const { name, shown, lines, rgba, contrast, textWidth, padded, identifierSplits } = window.walkTools;
  const faults = [];
  const viewport = document.documentElement.clientWidth;
  for (const link of document.querySelectorAll('nav a, nav button, .signout button')) {
    const r = link.getBoundingClientRect();
    let visible = r.width > 0 && r.height > 0 && r.left >= -0.5 && r.right <= viewport + 0.5
      && link.scrollWidth <= link.clientWidth + 1;
    for (let up = link.parentElement; visible && up; up = up.parentElement) {
      if (getComputedStyle(up).overflowX === 'visible') continue;
      const frame = up.getBoundingClientRect();
      visible = r.left >= frame.left - 0.5 && r.right <= frame.right + 0.5;
    }
    if (!visible) faults.push(`navigation link ${name(link)} has no visible box`);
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
    'storage-pressure', 'certificate-status', 'provider-status', 'count', 'count-badge', 'state-pill', 'mib-red-alert']
    .map((b) => `.${b}`).join(', ');
  for (const badge of document.querySelectorAll(badges)) {
    const panel = badge.closest('.panel, .metric, .scan-card, .profile-card');
    const r = badge.getBoundingClientRect();
    if (!panel || badge.closest('.table-scroll') || r.width === 0) continue;
    const p = panel.getBoundingClientRect();
    if (r.left < p.left - 0.5 || r.right > p.right + 0.5) {
      faults.push(`badge ${name(badge)} (${Math.round(r.width)} px) reaches past its panel (${Math.round(p.left)}..${Math.round(p.right)})`);
    }
  }

  if (document.documentElement.scrollWidth > viewport + 0.5) {
    const clipped = (e) => { for (let up = e.parentElement; up && up !== document.body; up = up.parentElement) if (getComputedStyle(up).overflowX !== 'visible') return true; return false; };
    const past = (e) => e.getBoundingClientRect().right > viewport + 0.5 && !clipped(e);
    const starts = [...document.body.querySelectorAll('*')].filter((e) => past(e) && !past(e.parentElement)).slice(0, 3);
    faults.push(`the page is ${document.documentElement.scrollWidth} px wide, past the screen by ${starts
      .map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} ${name(e)} to ${Math.round(e.getBoundingClientRect().right)} px`).join(', ')}`);
  }

  const rail = document.querySelector('.command-rail');
  if (rail && rgba(getComputedStyle(rail).backgroundColor)[3] < 1) {
    faults.push(`the top bar lets the page show through (${getComputedStyle(rail).backgroundColor})`);
  }

  for (const [what, selector] of [['time', 'main time'], ['button', 'main button, main .button-link'], ['badge', badges]]) {
    for (const e of document.querySelectorAll(selector)) {
      if (shown(e) && lines(e) > 1) faults.push(`${what} ${name(e)} takes ${lines(e)} lines`);
    }
  }

  for (const holder of document.querySelectorAll('td, th, .system-footer')) {
    const items = [...holder.children].filter(shown).map((e) => ({ e, r: e.getBoundingClientRect() }));
    for (let i = 1; i < items.length; i += 1) {
      const [a, b] = [items[i - 1], items[i]];
      const sameLine = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top) > 0.5 * Math.min(a.r.height, b.r.height);
      if (sameLine && b.r.left - a.r.right < 8) faults.push(`${name(a.e)} runs into ${name(b.e)} (${(b.r.left - a.r.right).toFixed(1)} px apart)`);
    }
  }
  for (const cell of document.querySelectorAll('td, th')) {
    if (!shown(cell) || getComputedStyle(cell).overflowX !== 'visible') continue;
    const range = document.createRange();
    range.selectNodeContents(cell);
    const c = range.getBoundingClientRect();
    const box = cell.getBoundingClientRect();
    if (c.width > 0 && (c.left < box.left - 0.5 || c.right > box.right + 0.5)) {
      faults.push(`cell ${name(cell)} is ${Math.round(c.width)} px in a ${Math.round(box.width)} px cell`);
    }
  }

  // A block's drawn edge: its own box when it paints a background or a
  // border there, else the drawn edges of what it holds (a grid's height
  // includes its items' margins, which draw nothing).
  const painted = (e, side) => {
    const style = getComputedStyle(e);
    return rgba(style.backgroundColor)[3] > 0 || parseFloat(style[`border${side}Width`]) > 0;
  };
  const inkBottom = (e) => {
    if (painted(e, 'Bottom') || e.children.length === 0) return e.getBoundingClientRect().bottom;
    return Math.max(...[...e.children].filter(shown).map(inkBottom), -Infinity);
  };
  const inkTop = (e) => {
    if (painted(e, 'Top') || e.children.length === 0) return e.getBoundingClientRect().top;
    return Math.min(...[...e.children].filter(shown).map(inkTop), Infinity);
  };
  const blocks = '.metric-grid, .status-strip, .facts, .detail-grid, .profile-facts, .table-scroll, .panel, .metric, .empty-state';
  for (const block of document.querySelectorAll(`main :is(${blocks})`)) {
    let next = block.nextElementSibling;
    while (next && !shown(next)) next = next.nextElementSibling;
    if (!shown(block) || !next || getComputedStyle(next).position !== 'static') continue;
    const [a, b] = [block.getBoundingClientRect(), next.getBoundingClientRect()];
    const below = b.top > a.top + 0.5 && Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0;
    const gap = inkTop(next) - inkBottom(block);
    if (below && gap < 8) faults.push(`${name(block)} touches ${name(next)} (${gap.toFixed(1)} px apart)`);
  }

  // A table whose unbreakable contents (whole identifiers, times, badges)
  // need more than its frame scrolls there; any other is laid out whole.
  if (viewport >= 1300) {
    for (const frame of document.querySelectorAll('.table-scroll')) {
      if (shown(frame) && frame.scrollWidth > frame.clientWidth + 1) {
        const table = frame.querySelector('table');
        if (!table) continue;
        const [width, minWidth] = [table.style.width, table.style.minWidth];
        Object.assign(table.style, { width: 'min-content', minWidth: '0' });
        const least = table.getBoundingClientRect().width;
        Object.assign(table.style, { width, minWidth });
        if (least <= frame.clientWidth + 1) {
          faults.push(`table ${table.getAttribute('aria-label') ?? frame.getAttribute('aria-label') ?? name(frame)} is cut: ${frame.scrollWidth - frame.clientWidth} px past its frame`);
        }
      }
    }
  }

  for (const e of document.querySelectorAll('main *')) {
    if (e.closest('svg') || !shown(e) || getComputedStyle(e).visibility !== 'visible') continue;
    if (![...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) continue;
    const ratio = contrast(e);
    if (ratio < 4.5) faults.push(`text ${name(e)} has contrast ${ratio.toFixed(2)}:1`);
  }

  for (const form of document.querySelectorAll('form.filter-grid')) {
    for (const button of form.querySelectorAll('button')) {
      const r = button.getBoundingClientRect();
      const natural = textWidth(button, button.textContent.trim()) + padded(button);
      if (r.width > natural + 2) faults.push(`button ${name(button)} is stretched to ${Math.round(r.width)} px (its text needs ${Math.round(natural)})`);
      for (const field of form.querySelectorAll('input, select')) {
        const f = field.getBoundingClientRect();
        const row = field.closest('label').getBoundingClientRect();
        if (r.bottom > row.top && r.top < row.bottom && Math.abs(r.bottom - f.bottom) > 1) {
          faults.push(`button ${name(button)} ends at ${Math.round(r.bottom)} px, its row's field at ${Math.round(f.bottom)}`);
          break;
        }
      }
    }
  }
  for (const form of document.querySelectorAll('main form[method=get]')) {
    const fields = form.querySelectorAll('input:not([type=hidden]), select, textarea');
    const button = form.querySelector('button');
    if (fields.length !== 1 || fields[0].tagName !== 'SELECT' || !button || !shown(button)) continue;
    const [s, b] = [fields[0].getBoundingClientRect(), button.getBoundingClientRect()];
    const middle = (b.top + b.bottom) / 2;
    if (middle < s.top || middle > s.bottom) faults.push(`button ${name(button)} is not on its select's line`);
  }

  // Every select shows its longest choice whole. A select drawn by the
  // page (base-select) lays the choice out as content, measured as such;
  // a native one needs the text, its padding and border, and the arrow.
  for (const select of document.querySelectorAll('main select')) {
    if (!shown(select)) continue;
    const longest = [...select.options].reduce((a, b) =>
      (textWidth(select, b.textContent.trim()) > textWidth(select, a.textContent.trim()) ? b : a));
    const text = longest.textContent.trim();
    let [shows, needs] = [select.getBoundingClientRect().width, textWidth(select, text) + padded(select) + 20];
    if (getComputedStyle(select).appearance === 'base-select') {
      const was = select.selectedIndex;
      select.selectedIndex = longest.index;
      const overflow = Math.max(select.scrollWidth - select.clientWidth, select.scrollHeight - select.clientHeight);
      [shows, needs] = [select.clientWidth, select.clientWidth + Math.max(0, overflow)];
      select.selectedIndex = was;
    }
    if (shows + 0.5 < needs) {
      faults.push(`select ${select.id || select.name} shows ${Math.round(shows)} px of "${text}", which needs ${Math.round(needs)} px`);
    }
  }

  // A MAC or IP address, an OID or an interface name stands on one line.
  const split = identifierSplits(document.querySelector('main'));
  for (const { parts, cell } of split.found) {
    faults.push(`identifier ${parts.map((p) => `"${p}"`).join(' / ')} is split in a ${cell} px box (${split.found.length} of ${split.count})`);
  }

  // Where the administration menu stands above the page (phones), it takes
  // a line or two and the page's own content starts on the first screen.
  const sidebar = document.querySelector('.admin-sidebar');
  const workspace = document.querySelector('.admin-workspace');
  if (sidebar && workspace && sidebar.getBoundingClientRect().bottom <= workspace.getBoundingClientRect().top + 0.5) {
    const rows = new Set([...sidebar.querySelectorAll('.admin-nav a')].map((a) => Math.round(a.getBoundingClientRect().top)));
    const first = [...workspace.children].find(shown);
    const starts = first ? first.getBoundingClientRect().top + window.scrollY : 0;
    const menu = sidebar.getBoundingClientRect();
    if (rows.size > 2 || starts >= window.innerHeight) {
      faults.push(`the administration menu takes ${rows.size} rows (y ${Math.round(menu.top + window.scrollY)}..${Math.round(menu.bottom + window.scrollY)}) and the page's content starts at ${Math.round(starts)} px, the first screen ends at ${window.innerHeight}`);
    }
  }

  // Disabled controls look and point as disabled: each is measured in both
  // states (the attribute is put back).
  const looks = (e) => {
    const s = getComputedStyle(e);
    return { cursor: s.cursor, face: [s.opacity, s.color, s.backgroundColor, s.borderTopColor, s.filter].join(' ') };
  };
  for (const control of document.querySelectorAll('main :is(button, select, textarea, input:not([type=hidden]))')) {
    if (!shown(control)) continue;
    const was = control.disabled;
    control.disabled = false;
    const enabled = looks(control);
    control.disabled = true;
    const disabled = looks(control);
    control.disabled = was;
    if (disabled.cursor === 'pointer' || disabled.face === enabled.face) {
      const label = control.textContent.trim() ? name(control) : control.getAttribute('aria-label') ?? control.name ?? control.type;
      faults.push(`disabled ${control.tagName.toLowerCase()} ${label} looks and points as when enabled (cursor ${disabled.cursor}; opacity, colours: ${disabled.face})`);
    }
  }

  // Headings and short labels (up to four words and 40 characters, alone
  // in a cell or a fact) stay on one or two lines.
  const phrasing = new Set(['A', 'SPAN', 'STRONG', 'EM', 'TIME', 'CODE', 'B', 'I', 'SMALL']);
  const plain = (e) => [...e.children].every((c) => phrasing.has(c.tagName) && plain(c) && getComputedStyle(c).display.startsWith('inline'));
  for (const e of document.querySelectorAll('main :is(h1, h2, h3, .eyebrow, th, td, dt, dd)')) {
    if (!shown(e) || e.closest('svg')) continue;
    const text = e.textContent.trim();
    const heading = /^H[123]$/.test(e.tagName) || e.classList.contains('eyebrow');
    const short = text.split(/\s+/).length <= 4 && text.length <= 40 && plain(e) && !e.classList.contains('wrap-anywhere');
    if (!heading && !short) continue;
    if (lines(e) > 2) faults.push(`${heading ? 'heading' : 'label'} ${name(e)} takes ${lines(e)} lines in ${Math.round(e.getBoundingClientRect().width)} px`);
  }

  // Text stays inside its card's padding (a table frame scrolls instead).
  const cards = '.panel, .metric, .scan-card, .profile-card, .topology-inspector';
  const walker = document.createTreeWalker(document.querySelector('main'), NodeFilter.SHOW_TEXT);
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    const holder = text.parentElement;
    const card = holder.closest(cards);
    if (!card || !text.textContent.trim() || !shown(holder) || holder.closest('svg, .table-scroll, option, select, textarea')) continue;
    let clipped = false;
    for (let up = holder; up && up !== card; up = up.parentElement) if (getComputedStyle(up).overflowX !== 'visible') clipped = true;
    if (clipped) continue;
    const style = getComputedStyle(card);
    const box = card.getBoundingClientRect();
    const right = box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
    const range = document.createRange();
    range.selectNodeContents(text);
    const reach = Math.max(...[...range.getClientRects()].map((r) => r.right));
    if (reach > right + 0.5) faults.push(`text "${text.textContent.trim().slice(0, 40)}" runs ${Math.round(reach - right)} px into its card's padding`);
  }

  // A grid of cards leaves none alone on its last row below fuller rows.
  for (const grid of document.querySelectorAll('main :is(.metric-grid, .status-strip)')) {
    const rows = [];
    for (const card of [...grid.children].filter(shown)) {
      const top = Math.round(card.getBoundingClientRect().top);
      const row = rows.find((r) => Math.abs(r.top - top) < 2);
      if (row) row.count += 1; else rows.push({ top, count: 1 });
    }
    if (rows.length > 1 && rows.at(-1).count === 1 && rows.some((r) => r.count > 1)) {
      faults.push(`${grid.getAttribute('aria-label') ?? name(grid)}: ${rows.map((r) => r.count).join(' + ')} cards, one alone on the last row`);
    }
  }

  // A value under its name starts where its name does (no 40 px indent).
  for (const dd of document.querySelectorAll('main dd')) {
    let dt = dd.previousElementSibling;
    while (dt && dt.tagName !== 'DT') dt = dt.previousElementSibling;
    if (!dt || !shown(dd) || !shown(dt)) continue;
    const [t, d] = [dt.getBoundingClientRect(), dd.getBoundingClientRect()];
    if (d.top >= t.bottom - 0.5 && d.left > t.left + 1) faults.push(`value ${name(dd)} is indented ${Math.round(d.left - t.left)} px under ${name(dt)}`);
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
    for (const fault of await inPage(page, framedPageFaults)) problems.push(`${name} at ${width} px: ${fault}`);
    await more(width);
    await screenshot(page, `${name}-${width}`);
  }
  if (before) await page.setViewportSize(before);
}
