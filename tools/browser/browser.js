#!/usr/bin/node
// The browser peer of the tests: Debian's Chromium, headless, driven by playwright-core (never a downloaded
// browser). One command per run; the answer is one JSON line on standard output.
//
//   node tools/browser/browser.js video <url> [--seconds N]
//       A page holding <video muted autoplay src=url>; waits until currentTime passes 0 (or N seconds, 30 by
//       default) and prints {"currentTime", "readyState", "error", "requests": [urls the page asked for]}.
//
// CHROMIUM names another executable than /usr/bin/chromium.
'use strict';

const { chromium } = require('playwright-core');

function usage() {
  process.stderr.write('usage: browser.js video <url> [--seconds N]\n');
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

async function main() {
  const [command, url, ...rest] = process.argv.slice(2);
  if (command !== 'video' || !url) usage();
  let seconds = 30;
  for (let i = 0; i < rest.length; i++) {
    if (rest[i] === '--seconds' && i + 1 < rest.length) seconds = Number(rest[++i]);
    else usage();
  }
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Tests run as root, where Chromium's sandbox cannot start; the pages are the tests' own.
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
    timeout: 30000,
  });
  try {
    process.stdout.write(JSON.stringify(await video(browser, url, seconds)) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e && e.message || e) }) + '\n');
  process.exit(1);
});
