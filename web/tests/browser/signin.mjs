// The sign-in walk over HTTPS against `corvane-web serve` with its own local
// CA, which the browser trusts through the NSS database in HOME (no
// certificate errors are ignored). Prints one line per step and one
// "PROBLEM" line per finding; exits 1 when anything is wrong.
//   node signin.mjs https://10.99.0.2:8443 USERNAME PASSWORD SCREENSHOT_DIR
import { chromium } from 'playwright-core';
import * as walk from './common.mjs';

const { base, username, password } = walk.args();
const problem = (text) => walk.problems.push(text);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic'],
});

// The page behind "/" needs a daemon, which this walk does not run; and the
// throttled sign-in answers 429 on purpose.
const newPage = (label) => walk.newPage(browser, { expectedStatuses: [404, 429, 503], label });

async function submit(page, user, secret) {
  await page.fill('#login-username', user);
  await page.fill('#login-password', secret);
  const answer = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/login');
  await page.click('button[type=submit]');
  const response = await answer;
  await page.waitForLoadState('load');
  return response;
}

// 1. The sign-in page, its certificate checked by the browser, over h2.
const { context, page } = await newPage('sign-in');
const first = await page.goto(`${base}/login`);
if (first.status() !== 200) problem(`sign-in page status ${first.status()}`);
const hop = await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);
if (hop !== 'h2') problem(`sign-in page over ${hop}`);
if ((await page.title()) !== 'Sign in · Corvane') problem(`title ${await page.title()}`);
const security = await first.securityDetails();
if (!security) problem('no TLS details for the sign-in page');
console.log(`login page: ${first.status()} ${hop} issuer ${security?.issuer ?? '-'}`);

// The toggle shows the password and hides it again.
const type = () => page.getAttribute('#login-password', 'type');
if (!(await page.isVisible('#login-password-toggle'))) problem('the password toggle is hidden');
await page.click('#login-password-toggle');
const shown = await type();
if (shown !== 'text') problem(`toggle once: type ${shown}`);
if ((await page.getAttribute('#login-password-toggle', 'aria-pressed')) !== 'true') problem('toggle once: not pressed');
await page.click('#login-password-toggle');
const hidden = await type();
if (hidden !== 'password') problem(`toggle twice: type ${hidden}`);
console.log(`toggle: ${shown} then ${hidden}`);
await walk.screenshot(page, 'signin-page');

// 2. A wrong password: the page again, with the error.
const wrong = await submit(page, username, 'not the password');
if (wrong.status() !== 200) problem(`wrong password status ${wrong.status()}`);
const error = (await page.textContent('.error'))?.trim();
if (error !== 'Invalid username or password') problem(`wrong password error ${JSON.stringify(error)}`);
console.log(`wrong password: ${wrong.status()} ${error}`);
await walk.screenshot(page, 'signin-wrong');

// 3. The right one: 303 to "/" and the session cookie.
const before = (await context.cookies()).find((c) => c.name === 'corvane_session')?.value;
const right = await submit(page, username, password);
if (right.status() !== 303) problem(`sign-in status ${right.status()}`);
const location = (await right.allHeaders()).location;
if (location !== '/') problem(`sign-in location ${location}`);
const cookie = (await context.cookies()).find((c) => c.name === 'corvane_session');
if (!cookie) {
  problem('no session cookie after signing in');
} else {
  if (!cookie.httpOnly) problem('session cookie is not HttpOnly');
  if (!cookie.secure) problem('session cookie is not Secure');
  if (cookie.sameSite !== 'Strict') problem(`session cookie SameSite ${cookie.sameSite}`);
  const hours = (cookie.expires - Date.now() / 1000) / 3600;
  if (hours < 7.9 || hours > 8.1) problem(`session cookie lasts ${hours.toFixed(2)} h`);
  if (cookie.value === before) problem('the session id did not change at sign-in');
  console.log(`signed in: ${right.status()} to ${location}, cookie HttpOnly Secure ${cookie.sameSite} ${hours.toFixed(2)} h`);
}
await context.close();

// 4. Five failures from a fresh browser lock the address; the right password
// is refused too while it lasts.
const { context: locked, page: lockPage } = await newPage('lock');
await lockPage.goto(`${base}/login`);
let last;
for (let i = 0; i < 5; i += 1) last = await submit(lockPage, username, `wrong ${i}`);
if (last.status() !== 429) problem(`fifth failure status ${last.status()}`);
const retry = (await last.allHeaders())['retry-after'];
if (retry !== '300') problem(`fifth failure Retry-After ${retry}`);
const lockText = (await lockPage.textContent('.error'))?.trim();
if (lockText !== 'Too many failed sign-in attempts. Try again in 5 minutes.') problem(`lock text ${JSON.stringify(lockText)}`);
const still = await submit(lockPage, username, password);
if (still.status() !== 429) problem(`right password while locked: status ${still.status()}`);
console.log(`locked: ${last.status()} Retry-After ${retry}, then ${still.status()}`);
await walk.screenshot(lockPage, 'signin-locked');
await locked.close();

await walk.finish(browser);
