// Loads the test application's framed error page and the four assets in
// Debian's chromium, over plain HTTP/1.1 and over TLS (HTTP/2). Prints one
// line per finding; exits 1 when anything is wrong.
//   node check.mjs http://127.0.0.1:P https://127.0.0.1:Q SCREENSHOT_DIR
import { chromium } from 'playwright-core';
import { measure, shotsIn } from './common.mjs';

const [plain, tls, given] = process.argv.slice(2);
const shots = shotsIn(given);
const assets = ['/static/style.css', '/static/login.js', '/static/topology.js', '/static/print.js'];
const problems = [];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });

for (const [base, protocol] of [[plain, 'http/1.1'], [tls, 'h2']]) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  page.on('console', (message) => {
    const text = message.text();
    // The error page's own 404 is expected; a favicon may be missing.
    if (message.type() === 'error' && !/status of 404|favicon\.ico/.test(text)) problems.push(`${protocol}: console: ${text}`);
  });
  page.on('pageerror', (error) => problems.push(`${protocol}: page error: ${error.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error(`CSP violation: ${e.violatedDirective}`));
  });
  const response = await page.goto(`${base}/error`);
  if (response.status() !== 404) problems.push(`${protocol}: error page status ${response.status()}`);
  const title = await page.title();
  if (title !== 'Device not found · Corvane') problems.push(`${protocol}: title ${title}`);
  const hop = await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);
  if (hop !== protocol) problems.push(`${protocol}: nextHopProtocol ${hop}`);
  for (const path of assets) {
    const status = await page.evaluate(async (p) => (await fetch(p)).status, path);
    if (status !== 200) problems.push(`${protocol}: ${path} status ${status}`);
  }
  const styled = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  if (styled === 'rgba(0, 0, 0, 0)' || styled === 'rgb(255, 255, 255)') problems.push(`${protocol}: unstyled body (${styled})`);
  const png = await page.screenshot({ path: `${shots}/error-${protocol.replace('/', '')}.png`, fullPage: true });
  const { colours } = await measure(page, png);
  if (colours < 2) problems.push(`${protocol}: the screenshot is a single colour`);
  console.log(`${protocol}: status ${response.status()}, ${hop}, body ${styled}, ${colours} colours`);
  await context.close();
}
await browser.close();
for (const p of problems) console.log(`PROBLEM ${p}`);
process.exit(problems.length ? 1 : 0);
