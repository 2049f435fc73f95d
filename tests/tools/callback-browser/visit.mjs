// Loads one address in Debian's chromium (headless, fresh profile) and prints, as one JSON line, what
// the page showed and which requests it made. Nothing leaves the loopback interface: every other
// host is unresolvable and every request to one is aborted (and listed under "outside").
//
//   node visit.mjs '{"url": "http://localhost:8088/auth/callback?code=x", "redirect": true}'
//   node visit.mjs '[{"url": ...}, {"url": ...}]'   (one browser, a fresh context for each visit;
//                                                    prints a JSON array of the results)
//
// Options: url; settleMs (how long to wait for the status text to change, default 8000);
// redirect (fast-forward the page's clock by 5 s and report where it navigated);
// waitFor (a CSS selector to wait for instead of the status text); abortPosts (every POST fails as
// if the server had gone away); cookies (added to the fresh profile first, as playwright's
// addCookies takes them); settleAll (then wait until every page the visit opened, popups
// included, has loaded, shows an outcome if it is a callback page, and its network is idle).
// Requests are those of every page and frame of the visit, each with how long it took until its
// response had arrived (durationMs). A visit whose page does not load reports only loadError.
import { chromium } from 'playwright-core';

const request = JSON.parse(process.argv[2]);
const WAITING_TEXT = 'Please wait while we securely log you in.';

const isLoopback = (address) => {
  const host = new URL(address).hostname;
  return host === '127.0.0.1' || host === 'localhost' || host === '[::1]';
};

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
  ],
});
async function visit(options) {
  const result = { requests: [], outside: [], console: [], redirectedTo: null };
  const context = await browser.newContext();
  if (options.cookies) await context.addCookies(options.cookies);
  const page = await context.newPage();
  const seen = [];
  context.on('request', (request) => { if (isLoopback(request.url())) seen.push(request); });
  page.on('console', (message) => result.console.push(message.text()));
  await context.route('**/*', async (route) => {
    const request = route.request();
    if (isLoopback(request.url())) {
      return options.abortPosts && request.method() === 'POST' ? route.abort('connectionrefused') : route.continue();
    }
    result.outside.push(request.url());
    if (options.redirect && request.isNavigationRequest()) {
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<title>web site</title>' });
    }
    return route.abort();
  });
  await page.clock.install();
  try {
    await page.goto(options.url, { waitUntil: 'load' });
  } catch (error) {
    // The page did not load (a connection reset, an empty reply): reported, and the next visit goes on.
    result.loadError = String(error.message).split('\n')[0];
    await context.close();
    return result;
  }
  try {
    if (options.waitFor) {
      await page.waitForSelector(options.waitFor, { state: 'attached', timeout: options.settleMs ?? 8000 });
    } else {
      await page.waitForFunction(
        (waiting) => document.getElementById('status').textContent !== waiting,
        WAITING_TEXT, { timeout: options.settleMs ?? 8000 });
    }
  } catch (error) {
    result.settleError = String(error.message).split('\n')[0];
  }
  if (options.settleAll) {
    // A starved browser can be quiet for a while before a popup's script posts: each callback page is
    // waited for until its status shows an outcome, not until its network has been idle for a moment.
    const outcome = { timeout: 60000 };
    await Promise.all(context.pages().map(async (opened) => {
      try {
        await opened.waitForLoadState('load', outcome);
        await opened.waitForFunction((waiting) => {
          const status = document.getElementById('status');
          return !status || status.textContent !== waiting;
        }, WAITING_TEXT, outcome);
        await opened.waitForLoadState('networkidle', outcome);
      } catch (error) {
        result.settleError = String(error.message).split('\n')[0];
      }
    }));
  }
  result.addressAfterScript = page.url();
  const shown = await page.evaluate(() => {
    const status = document.getElementById('status');
    const spinner = document.getElementById('spinner');
    const heading = document.querySelector('h2');
    const marker = document.getElementById('result');
    return {
      heading: heading ? heading.textContent : null,
      status: status ? status.textContent : null,
      statusClass: status ? status.className : null,
      statusColor: status ? getComputedStyle(status).color : null,
      spinnerDisplay: spinner ? getComputedStyle(spinner).display : null,
      resultText: marker ? marker.textContent : null,
    };
  });
  Object.assign(result, shown);
  const unanswered = new Promise((resolve) => setTimeout(() => resolve(null), 2000));
  const responses = await Promise.all(
    seen.map((request) => Promise.race([request.response().catch(() => null), unanswered])));
  for (const [index, request] of seen.entries()) {
    const response = responses[index];
    const timing = request.timing();
    result.requests.push({
      url: request.url(),
      method: request.method(),
      headers: await request.allHeaders(),
      postData: request.postData(),
      status: response ? response.status() : null,
      durationMs: response && timing.responseEnd >= 0 ? timing.responseEnd : null,
    });
  }
  if (options.redirect) {
    const before = page.url();
    await page.clock.runFor(5100);
    try {
      await page.waitForURL((address) => address.toString() !== before, { timeout: 5000 });
      result.redirectedTo = page.url();
    } catch (error) {
      result.redirectedTo = null;
    }
  }
  await context.close();
  return result;
}

try {
  const results = [];
  for (const options of [request].flat()) results.push(await visit(options));
  process.stdout.write(JSON.stringify(Array.isArray(request) ? results : results[0]) + '\n');
} finally {
  await browser.close();
}
