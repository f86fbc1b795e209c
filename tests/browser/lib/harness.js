// What every browser test needs: the service under test, a headless Chromium, pages with a
// user identity and a theme, and small helpers to answer or watch the page's requests.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {chromium} = require('playwright-core');
const {before, after} = require('node:test');
const {startService} = require('./service');

const CHROMIUM = process.env.LUMORA_CHROMIUM || '/usr/bin/chromium';

// Complete login settings for a service that should offer the login; the provider they name
// is never reached by the page tests.
const LOGIN_ENV = {
  VESMOR_AUTH_OIDC_CLIENT_ID: 'lumora-test',
  VESMOR_AUTH_OIDC_CLIENT_SECRET: 'not-a-secret',
  VESMOR_AUTH_OIDC_AUTH_URI: 'http://127.0.0.1:9/authorize',
  VESMOR_AUTH_OIDC_TOKEN_URI: 'http://127.0.0.1:9/token',
  VESMOR_AUTH_OIDC_USERINFO_URI: 'http://127.0.0.1:9/userinfo',
};

// Playwright gives every launch a fresh profile directory of its own (it refuses a
// --user-data-dir argument), so no state leaks from one run into the next.
async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Starts a service and a browser before the tests of the file (or suite) that calls it and
// stops both afterwards; the returned object holds them as `service` and `browser`.
function useServiceAndBrowser(serviceOptions) {
  const held = {service: null, browser: null};
  before(async () => {
    held.service = await startService(serviceOptions);
    held.browser = await launchBrowser();
  });
  after(async () => {
    if (held.browser) await held.browser.close();
    if (held.service) await held.service.stop();
  });
  return held;
}

// A page in a context of its own. `user` becomes the identity header (null: none); `theme`
// is stored before the page's scripts run (undefined: nothing stored).
async function openPage(browser, {user = 'admin', theme, viewport, headers = {}} = {}) {
  const extraHTTPHeaders = Object.assign({}, headers);
  if (user !== null) extraHTTPHeaders['x-qv-user-id'] = user;
  const context = await browser.newContext({
    viewport: viewport || {width: 1280, height: 860},
    extraHTTPHeaders,
    locale: 'zh-CN',
  });
  if (theme !== undefined) {
    await context.addInitScript((t) => {
      if (!sessionStorage.getItem('theme-seeded')) {
        localStorage.setItem('theme', t);
        sessionStorage.setItem('theme-seeded', '1');
      }
    }, theme);
  }
  const page = await context.newPage();
  page.on('pageerror', (err) => {
    page.pageErrors = page.pageErrors || [];
    page.pageErrors.push(err);
  });
  return page;
}

// Answers requests whose path matches `pathname` (exactly; query ignored) with the JSON reply
// that `handler(request)` returns: {status, json} or {status, body}. Every request is recorded
// in the returned list, with its parsed JSON body.
async function answer(page, method, pathname, handler) {
  const seen = [];
  await page.route((url) => url.pathname === pathname, async (route) => {
    const request = route.request();
    if (request.method() !== method) return route.fallback();
    let body;
    try {
      body = request.postData() ? JSON.parse(request.postData()) : undefined;
    } catch (e) {
      body = request.postData();
    }
    seen.push({url: request.url(), method: request.method(), headers: request.headers(), body});
    const reply = (typeof handler === 'function' ? handler(request, body) : handler) || {};
    if ('json' in reply) {
      return route.fulfill({status: reply.status || 200, json: reply.json});
    }
    return route.fulfill({
      status: reply.status || 200,
      contentType: reply.contentType || 'text/plain; charset=utf-8',
      body: reply.body || '',
    });
  });
  return seen;
}

// The texts of the notices on the page, in order.
async function noticeTexts(page) {
  return page.locator('#notifications .notification .notification-message').allTextContents();
}

function screenshotDir() {
  const dir = process.env.LUMORA_SCREENSHOT_DIR || path.join(os.tmpdir(), 'lumora-screenshots');
  fs.mkdirSync(dir, {recursive: true});
  return dir;
}

module.exports = {
  LOGIN_ENV, launchBrowser, openPage, answer, noticeTexts, screenshotDir, startService,
  useServiceAndBrowser,
};
