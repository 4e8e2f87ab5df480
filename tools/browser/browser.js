#!/usr/bin/node
// The browser peer of the tests: Debian's Chromium, headless, driven by playwright-core (never a downloaded
// browser). One command per run; the answer is one JSON line on standard output.
//
//   node tools/browser/browser.js video <url> [--seconds N]
//       A page holding <video muted autoplay src=url>; waits until currentTime passes 0 (or N seconds, 30 by
//       default) and prints {"currentTime", "readyState", "error", "requests": [urls the page asked for]}.
//
//   node tools/browser/browser.js session
//       Drives pages of one fresh browser context (a fresh profile, certificate errors ignored) by commands read
//       from standard input, one JSON object a line, each answered by one JSON line: {"ok": true, "value"} or
//       {"ok": false, "error"}. Commands ("page" names a tab; tabs share the context's storage):
//         open {page, url}            a new tab at url
//         goto {page, url}            navigate the tab
//         reload {page}               load the tab's address again
//         eval {page, expr}           the value of a JavaScript expression in the tab
//         click|fill|press {page, selector, value?}
//         wait {page, selector, state?, timeout?}   until an element is attached/visible/hidden/detached
//         texts {page, selector}      the textContent of every match
//         screenshot {page, path}     a full-page PNG
//         viewport {page, width, height}  resizes the tab's window
//         download {page, selector, path}  clicks and saves the download: {filename, text, url, failure}
//                                     (a download's request is not among the tab's requests in the log)
//         drag {page, selector, target}   drags one element onto another with the mouse (HTML drag and drop)
//         drag {page, selector, from, to, steps?}  presses the mouse at the fraction `from` of the element's
//                                     width (at half its height), moves to the fraction `to` and lets go there
//         log {clear?}                what the context saw: requests {page, method, url, authorization, body},
//                                     answers {page, method, url, status}, socket addresses, CSP violations,
//                                     dialogs, page errors
//         close
//       Every tab keeps the notices its page put up, also those taken down since, in window.__nvNotices
//       ({text, bad}); a test empties it to look for the next ones.
//
// CHROMIUM names another executable than /usr/bin/chromium.
'use strict';

const { chromium } = require('playwright-core');

function usage() {
  process.stderr.write('usage: browser.js video <url> [--seconds N] | browser.js session\n');
  process.exit(64);
}

async function video(browser, url, seconds) {
  const page = await browser.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.setContent('<!doctype html><video id="v" muted autoplay playsinline></video>');
  await page.evaluate((src) => {
    const v = document.getElementById('v');
    v.src = src;
    v.play().catch(() => {});
  }, url);
  const deadline = Date.now() + seconds * 1000;
  let state = {};
  while (Date.now() < deadline) {
    state = await page.evaluate(() => {
      const v = document.getElementById('v');
      return { currentTime: v.currentTime, readyState: v.readyState,
               error: v.error ? `${v.error.code} ${v.error.message}` : null };
    });
    if (state.currentTime > 0 || state.error) break;
    await new Promise((done) => setTimeout(done, 200));
  }
  return { ...state, requests };
}

// Reported to the test by the page itself, before any of its own scripts run.
function watchViolations() {
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__nvViolations = window.__nvViolations || [];
    window.__nvViolations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
}

// Every notice the page puts up, kept after the page has taken it down again: a notice stays only seconds,
// and a test on a loaded machine may look only after that.
function keepNotices() {
  window.__nvNotices = [];
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const n of change.addedNodes) {
        if (n.nodeType === 1 && n.classList.contains('notice')) {
          window.__nvNotices.push({ text: n.textContent, bad: n.classList.contains('bad') });
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

async function session(browser) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, acceptDownloads: true });
  await context.addInitScript(watchViolations);
  await context.addInitScript(keepNotices);
  const pages = new Map();
  const log = { requests: [], responses: [], sockets: [], violations: [], dialogs: [], errors: [] };
  const watch = (name, page) => {
    page.on('request', (r) => log.requests.push({ page: name, method: r.method(), url: r.url(),
                                                  authorization: r.headers().authorization || null,
                                                  body: r.postData() || null }));
    page.on('response', (r) => log.responses.push({ page: name, method: r.request().method(), url: r.url(),
                                                    status: r.status() }));
    page.on('websocket', (ws) => log.sockets.push({ page: name, url: ws.url() }));
    page.on('dialog', (d) => { log.dialogs.push({ page: name, type: d.type(), message: d.message() }); d.dismiss().catch(() => {}); });
    page.on('pageerror', (e) => log.errors.push({ page: name, error: String(e && e.message || e) }));
    page.on('console', (m) => {
      if (/Content Security Policy/i.test(m.text())) log.violations.push({ page: name, text: m.text() });
    });
  };
  const tab = (name) => {
    const p = pages.get(name);
    if (!p) throw new Error('no tab named ' + name);
    return p;
  };
  const commands = {
    async open(c) {
      const page = await context.newPage();
      pages.set(c.page, page);
      watch(c.page, page);
      await page.goto(c.url);
    },
    async goto(c) { await tab(c.page).goto(c.url); },
    async reload(c) { await tab(c.page).reload(); },
    async eval(c) { return tab(c.page).evaluate(c.expr); },
    async click(c) { await tab(c.page).click(c.selector, { timeout: c.timeout || 10000 }); },
    async fill(c) { await tab(c.page).fill(c.selector, c.value, { timeout: c.timeout || 10000 }); },
    async press(c) { await tab(c.page).press(c.selector, c.value, { timeout: c.timeout || 10000 }); },
    async wait(c) {
      await tab(c.page).waitForSelector(c.selector, { state: c.state || 'visible', timeout: c.timeout || 15000 });
    },
    async drag(c) {
      const page = tab(c.page);
      if (c.target !== undefined) { await page.dragAndDrop(c.selector, c.target, { timeout: c.timeout || 10000 }); return; }
      const box = await page.locator(c.selector).first().boundingBox({ timeout: c.timeout || 10000 });
      if (!box) throw new Error('nothing to drag on at ' + c.selector);
      const y = box.y + box.height / 2;
      const x = (f) => box.x + Math.max(0, Math.min(0.999, f)) * box.width;
      await page.mouse.move(x(c.from), y);
      await page.mouse.down();
      await page.mouse.move(x(c.to), y, { steps: c.steps || 8 });
      await page.mouse.up();
    },
    async texts(c) { return tab(c.page).$$eval(c.selector, (all) => all.map((e) => e.textContent)); },
    async screenshot(c) { await tab(c.page).screenshot({ path: c.path, fullPage: true }); },
    async viewport(c) { await tab(c.page).setViewportSize({ width: c.width, height: c.height }); },
    async download(c) {
      const page = tab(c.page);
      const [d] = await Promise.all([page.waitForEvent('download', { timeout: 15000 }), page.click(c.selector)]);
      await d.saveAs(c.path);
      return { filename: d.suggestedFilename(), text: require('fs').readFileSync(c.path, 'utf8'), url: d.url(),
               failure: await d.failure() };
    },
    async log(c) {
      for (const [name, page] of pages) {
        const seen = await page.evaluate(() => window.__nvViolations || []).catch(() => []);
        for (const v of seen) log.violations.push({ page: name, text: v });
        await page.evaluate(() => { window.__nvViolations = []; }).catch(() => {});
      }
      const copy = JSON.parse(JSON.stringify(log));
      if (c.clear) for (const k of Object.keys(log)) log[k].length = 0;
      return copy;
    },
  };
  const lines = require('readline').createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    let answer;
    try {
      const c = JSON.parse(line);
      if (c.op === 'close') break;
      const run = commands[c.op];
      if (!run) throw new Error('unknown command ' + c.op);
      answer = { ok: true, value: (await run(c)) ?? null };
    } catch (e) {
      answer = { ok: false, error: String(e && e.message || e) };
    }
    process.stdout.write(JSON.stringify(answer) + '\n');
  }
  await context.close();
}

async function main() {
  const [command, url, ...rest] = process.argv.slice(2);
  // WebRTC host candidates as plain addresses, not as names Chromium would announce over multicast DNS.
  if (command === 'session' && !url) return runBrowser(session, ['--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-features=WebRtcHideLocalIpsWithMdns']);
  if (command !== 'video' || !url) usage();
  let seconds = 30;
  for (let i = 0; i < rest.length; i++) {
    if (rest[i] === '--seconds' && i + 1 < rest.length) seconds = Number(rest[++i]);
    else usage();
  }
  return runBrowser(async (browser) => {
    process.stdout.write(JSON.stringify(await video(browser, url, seconds)) + '\n');
  }, ['--autoplay-policy=no-user-gesture-required']);
}

async function runBrowser(work, args) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Tests run as root, where Chromium's sandbox cannot start; the pages are the tests' own.
    args: ['--no-sandbox', ...args],
    timeout: 30000,
  });
  try {
    await work(browser);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e && e.message || e) }) + '\n');
  process.exit(1);
});
