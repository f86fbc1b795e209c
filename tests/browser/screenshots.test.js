// Writes pictures of the three pages in both themes, at a desktop and a 400 px width, into
// the build directory, for people to look at. It checks only that the pages drew and that the
// narrow layout does not scroll sideways.
'use strict';

const path = require('node:path');
const {describe, test} = require('node:test');
const assert = require('node:assert/strict');
const {LOGIN_ENV, openPage, answer, screenshotDir, useServiceAndBrowser} = require('./lib/harness');

const TASKS = [
  {
    id: '6f1d2c3b-0000-4000-8000-000000000001', name: '晚安关灯', hour: 22, minute: 30, enabled: true,
    repeatDays: [1, 2, 3, 4, 5], creatorId: 'admin', allowEdit: false, operation: 'off',
    notifyViaServerChan: true,
  },
  {
    id: '6f1d2c3b-0000-4000-8000-000000000002', name: '周末早上开灯', hour: 7, minute: 5,
    enabled: false, repeatDays: [0, 6], creatorId: 'family', allowEdit: true, operation: 'on',
    notifyViaServerChan: false,
  },
  {
    id: '6f1d2c3b-0000-4000-8000-000000000003', name: '每月维护重启', hour: 3, minute: 0,
    enabled: true, repeatDays: null, creatorId: '', allowEdit: true, operation: 'reboot',
    notifyViaServerChan: false,
  },
];

const SIZES = [['desktop', 1280, 860], ['narrow', 400, 860]];

const env = useServiceAndBrowser({env: LOGIN_ENV});
const dir = screenshotDir();

// The whole page in one picture: the window is made as tall as the page, so that the fixed
// background layers cover all of it.
async function shoot(page, name, width) {
  await page.evaluate(() => document.fonts.ready);
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({width, height: Math.max(height, 860)});
  const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(scrollWidth <= width, `${name}: page is ${scrollWidth}px wide in a ${width}px window`);
  await page.screenshot({path: path.join(dir, name + '.png'), animations: 'disabled'});
}

for (const theme of ['dark', 'light']) {
  for (const [size, width, height] of SIZES) {
    test(`${theme} ${size}`, async () => {
      await env.service.platform.command('led on');
      const page = await openPage(env.browser, {theme, viewport: {width, height}, user: 'admin',
                                            headers: {'x-qv-device-id': 'VSM-2F8A91', 'x-qv-device-version': '5.2.1'}});
      await answer(page, 'GET', '/api/schedules', {json: TASKS});
      await answer(page, 'GET', '/api/serverchan/config',
                   {json: {enabled: true, sendKey: 'SCT0000', onTemplate: '', offTemplate: ''}});

      await page.goto(env.service.baseURL + '/');
      await page.locator('.task-item').first().waitFor();
      await page.locator('#ledStatus', {hasText: '已开启'}).waitFor();
      await shoot(page, `main-${theme}-${size}`, width);

      await page.setViewportSize({width, height});
      await page.click('.task-item .edit');
      await shoot(page, `editor-${theme}-${size}`, width);
      await page.keyboard.press('Escape');

      await page.goto(env.service.baseURL + '/config.html');
      await page.waitForFunction(() => document.getElementById('onTemplate').value !== '');
      await shoot(page, `settings-${theme}-${size}`, width);

      await page.goto(env.service.baseURL + '/login?error=access_denied');
      await shoot(page, `login-${theme}-${size}`, width);
      await page.context().close();
    });
  }
}

// The login page of a service without login settings.
describe('without login settings', () => {
  const bare = useServiceAndBrowser();
  for (const theme of ['dark', 'light']) {
    for (const [size, width, height] of SIZES) {
      test(`login, not configured, ${theme} ${size}`, async () => {
        const page = await openPage(bare.browser, {theme, viewport: {width, height}, user: null});
        await page.goto(bare.service.baseURL + '/login');
        await shoot(page, `login-unconfigured-${theme}-${size}`, width);
        await page.context().close();
      });
    }
  }
});
