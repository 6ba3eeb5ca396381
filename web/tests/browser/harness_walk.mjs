// The harness itself: the sign-in page loads styled, the administrator signs
// in, and the sign-in page then sends the signed-in browser to the overview.
import * as walk from './common.mjs';

const { base, username, password } = walk.args();
const browser = await walk.launch();
const { page } = await walk.newPage(browser, { expectedStatuses: [503], label: 'harness' });
await page.goto(`${base}/login`);
walk.check((await page.title()) === 'Sign in · Corvane', `sign-in title ${await page.title()}`);
await walk.screenshot(page, 'sign-in');
await walk.signIn(page, base, username, password);
const cookies = await page.context().cookies();
walk.check(cookies.some((c) => c.name === 'corvane_session' && c.httpOnly), 'no session cookie after sign-in');
const again = await page.request.get(`${base}/login`, { maxRedirects: 0 });
walk.check(again.status() === 303 && again.headers().location === '/',
  `a signed-in /login answered ${again.status()} to ${again.headers().location}`);
console.log(`signed in as ${username}`);
await walk.finish(browser);
