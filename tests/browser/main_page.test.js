// The main page in Chromium: the user card, the LED switch with its poll, and the page's
// chrome. Pages, scripts, the user information, the LED and the (empty) task list come from the
// real service and the fake platform; main_page_tasks.test.js has the task list and editor.
'use strict';

const {describe, test} = require('node:test');
const assert = require('node:assert/strict');
const {openPage, answer, noticeTexts, useServiceAndBrowser} = require('./lib/harness');
const {mainPageHelpers} = require('./lib/main_page');

const env = useServiceAndBrowser();
const {openMain} = mainPageHelpers(env);

// The page's timers and clock move only when the test moves them.
async function freezeClock(page) {
  await page.clock.install({time: new Date('2026-03-02T08:00:00Z')});
  await page.clock.pauseAt(new Date('2026-03-02T08:00:01Z'));
}

// Records, in the page, every LED-state request with the page's (controlled) time, every
// notice added and every write of the state text (one per answered LED-state request), and
// freezes the page's clock. `advance` moves the clock in small steps; after each, `settle`
// waits until every LED-state request made so far has been answered and handled, so that the
// page sets its timers at the times it would without the test in between.
async function watchLed(page) {
  await page.addInitScript(() => {
    window.ledFetches = [];
    window.scheduleFetches = [];
    window.noticeCount = 0;
    window.stateWrites = 0;
    const realFetch = window.fetch;
    window.fetch = function(url, init) {
      if (String(url).startsWith('/api/led-status')) window.ledFetches.push(Date.now());
      if (String(url).startsWith('/api/schedules')) window.scheduleFetches.push(Date.now());
      return realFetch.call(this, url, init);
    };
    document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver((records) => {
        for (const r of records) window.noticeCount += r.addedNodes.length;
      }).observe(document.getElementById('notifications'), {childList: true});
      new MutationObserver((records) => {
        window.stateWrites += records.length;
      }).observe(document.getElementById('ledStatus'), {childList: true});
    });
  });
  await freezeClock(page);
  const settle = () => page.waitForFunction(
      () => window.ledFetches.length > 0 && window.stateWrites === window.ledFetches.length);
  const advance = async (ms) => {
    for (let done = 0; done < ms; done += 250) {
      await page.clock.runFor(250);
      await settle();
    }
  };
  // Times of the LED-state requests, from the first.
  const times = async () => {
    const all = await page.evaluate(() => window.ledFetches);
    return all.map((t) => t - all[0]);
  };
  const gaps = async () => {
    const all = await page.evaluate(() => window.ledFetches);
    return all.slice(1).map((t, i) => t - all[i]);
  };
  return {settle, advance, times, gaps};
}

// Makes the page believe it was hidden or shown again.
function setVisible(page, visible) {
  return page.evaluate((v) => {
    Object.defineProperty(document, 'hidden', {value: !v, configurable: true});
    Object.defineProperty(document, 'visibilityState', {value: v ? 'visible' : 'hidden', configurable: true});
    document.dispatchEvent(new Event('visibilitychange'));
  }, visible);
}

async function ledStatusFromService() {
  const reply = await fetch(env.service.baseURL + '/api/led-status', {headers: {'x-qv-user-id': 'admin'}});
  assert.equal(reply.status, 200);
  return (await reply.json()).status;
}

describe('user card', () => {
  test('a user the platform knows shows the nickname, uid and role', async () => {
    const page = await openMain({user: 'admin'});
    await page.locator('#userName').filter({hasText: 'Admin'}).waitFor();
    assert.equal(await page.textContent('#userName'), '您好！ Admin (admin)');
    assert.equal(await page.textContent('#userRole'), '角色: 管理员');
    assert.equal(await page.isVisible('#userRole'), true);
    await page.context().close();
  });

  test('a user the platform does not know has no detail: icon, fallback name, no role line',
       async () => {
         const page = await openMain({user: 'nobody'});
         await page.locator('#userName').filter({hasText: '没名字'}).waitFor();
         assert.equal(await page.textContent('#userName'), '您好！ 没名字的小Vesmor');
         assert.equal(await page.isVisible('#userRole'), false);
         assert.equal(await page.locator('#userAvatar i.ri-user-3-line').count(), 1);
         assert.equal(await page.locator('#userAvatar img').count(), 0);
         // No device headers came with the request: the device area is hidden.
         assert.equal(await page.isVisible('#deviceInfo'), false);
         await page.context().close();
       });

  // The card's rules over replies the platform cannot easily be made to give.
  const cases = [
    {
      what: 'nickname and uid, super admin, both device values',
      reply: {
        CurrentUserInfo: {DeviceID: 'box-7', DeviceVersion: '5.1.2', UserId: 'u1', UserRole: ''},
        Detail: {uid: 'u1', nickname: '小明', role: 2},
      },
      name: '您好！ 小明 (u1)', role: '角色: 超级管理员', device: ['设备ID: box-7', '版本: 5.1.2'],
    },
    {
      what: 'uid only, an unknown role number, only the device id',
      reply: {CurrentUserInfo: {DeviceID: 'box-7', DeviceVersion: ''}, Detail: {uid: 'u2', role: 7}},
      name: '您好！ u2', role: '角色: 普通用户', device: ['设备ID: box-7'],
    },
    {
      what: 'nickname without uid, role zero, only the version',
      reply: {CurrentUserInfo: {DeviceVersion: '5.0'}, Detail: {nickname: 'Ann', role: 0}},
      name: '您好！ Ann', role: null, device: ['版本: 5.0'],
    },
    {
      what: 'mark-up in nickname and device id stays text',
      reply: {
        CurrentUserInfo: {DeviceID: '<b id="dev">x</b>'},
        Detail: {nickname: '<img src=x onerror="window.hacked=1">', uid: '<i>u</i>'},
      },
      name: '您好！ <img src=x onerror="window.hacked=1"> (<i>u</i>)', role: null,
      device: ['设备ID: <b id="dev">x</b>'],
    },
  ];
  for (const c of cases) {
    test('rules: ' + c.what, async () => {
      const page = await openMain({
        beforeLoad: (p) => answer(p, 'GET', '/userinfo', {json: c.reply}),
      });
      await page.waitForFunction(() => document.querySelector('#userName').textContent !== '加载中...');
      assert.equal(await page.textContent('#userName'), c.name);
      assert.equal(await page.isVisible('#userRole'), c.role !== null);
      if (c.role) assert.equal(await page.textContent('#userRole'), c.role);
      const lines = await page.locator('#deviceInfo .device-line:visible').allTextContents();
      assert.deepEqual(lines, c.device);
      assert.equal(await page.locator('.user-card img, .user-card b, .user-card i:not([class])').count(), 0);
      assert.equal(await page.evaluate(() => window.hacked), undefined);
      await page.context().close();
    });
  }

  test('an avatar is shown as an image with its address', async () => {
    const page = await openMain({
      beforeLoad: (p) => answer(p, 'GET', '/userinfo', {
        json: {CurrentUserInfo: {}, Detail: {uid: 'u3', avatar: '/static/css/none.png?a="b"'}},
      }),
    });
    const img = page.locator('#userAvatar img');
    await img.waitFor({state: 'attached'});
    assert.equal(await img.getAttribute('alt'), '用户头像');
    assert.equal(await img.getAttribute('src'), '/static/css/none.png?a="b"');
    await page.context().close();
  });

  test('a failed user-information request leaves the card as it was and says so', async () => {
    const page = await openMain({
      beforeLoad: (p) => answer(p, 'GET', '/userinfo', {status: 500, body: ''}),
    });
    assert.ok((await noticeTexts(page)).includes('获取用户信息失败'));
    assert.equal(await page.textContent('#userName'), '加载中...');
    assert.equal(await page.textContent('#userRole'), '角色: 加载中...');
    await page.context().close();
  });
});

describe('LED switch', () => {
  test('shows the appliance state and switches it both ways', async () => {
    await env.service.platform.command('led off');
    const page = await openMain();
    assert.equal(await page.textContent('#ledStatus'), '已关闭');
    assert.equal(await page.isChecked('#ledSwitch'), false);
    assert.equal(await page.isEnabled('#ledSwitch'), true);

    const turns = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/ledcontrol') turns.push(new URL(r.url()).searchParams.get('turn'));
    });
    await page.click('#ledSwitch');
    await page.locator('#ledStatus', {hasText: '已开启'}).waitFor();
    assert.equal(await page.isChecked('#ledSwitch'), true);
    assert.ok((await noticeTexts(page)).includes('灯已开启'));
    assert.equal(await ledStatusFromService(), true);

    await page.click('#ledSwitch');
    await page.locator('#ledStatus', {hasText: '已关闭'}).waitFor();
    assert.ok((await noticeTexts(page)).includes('灯已关闭'));
    assert.equal(await ledStatusFromService(), false);
    assert.deepEqual(turns, ['on', 'off']);
    await page.context().close();
  });

  test('a refused switch shows the old state again and "操作失败"', async () => {
    await env.service.platform.command('led on');
    const page = await openMain();
    assert.equal(await page.textContent('#ledStatus'), '已开启');
    await env.service.platform.command('fail ChangePowerLed');
    try {
      await page.click('#ledSwitch');
      await page.locator('#notifications', {hasText: '操作失败'}).waitFor();
      assert.equal(await page.textContent('#ledStatus'), '已开启');
      assert.equal(await page.isChecked('#ledSwitch'), true);
      assert.equal(await page.isEnabled('#ledSwitch'), true);
    } finally {
      await env.service.platform.command('clear ChangePowerLed');
    }
    assert.equal(await ledStatusFromService(), true);
    await page.context().close();
  });

  test('a switch from a stale state shows the computed state until the next poll', async () => {
    await env.service.platform.command('led off');
    const page = await openPage(env.browser);
    const {settle, advance} = await watchLed(page);
    await page.goto(env.service.baseURL + '/');
    await settle();
    assert.equal(await page.textContent('#ledStatus'), '已关闭');

    // A timed task turns the LED on behind the page's back; the page still shows it off, so
    // its switch asks for "on", and the service turns the LED off (the opposite of what the
    // appliance has).
    await env.service.platform.command('led on');
    await page.click('#ledSwitch');
    await page.locator('#notifications', {hasText: '灯已开启'}).waitFor();
    assert.equal(await page.textContent('#ledStatus'), '已开启');
    assert.equal(await ledStatusFromService(), false);
    // The switch wrote the state text too; count from here on only the poll's answers.
    await page.evaluate(() => {
      window.stateWrites = window.ledFetches.length;
    });
    await advance(2000);
    assert.equal(await page.textContent('#ledStatus'), '已关闭');
    assert.equal(await page.isChecked('#ledSwitch'), false);
    await page.context().close();
  });

  test('a failing platform: unknown state, one notice per failure, 2 s then 5 s pacing, recovery',
       async () => {
         await env.service.platform.command('led on');
         const page = await openPage(env.browser);
              const {settle, advance, gaps} = await watchLed(page);
         await env.service.platform.command('fail QueryInfo');

         try {
           await page.goto(env.service.baseURL + '/');
           await settle();
           assert.equal(await page.textContent('#ledStatus'), '状态未知');
           assert.equal(await page.isChecked('#ledSwitch'), false);
           assert.equal(await page.isDisabled('#ledSwitch'), true);

           await advance(15000);
           // start, a retry 2 s later, then a 5 s poll with one retry 2 s after each failure
           assert.deepEqual(await gaps(), [2000, 5000, 2000, 5000]);
           const fetches = (await page.evaluate(() => window.ledFetches)).length;
           assert.equal(await page.evaluate(() => window.noticeCount), fetches);
           assert.ok((await noticeTexts(page)).every((t) => t === '无法获取LED状态'));
           assert.equal(await page.isDisabled('#ledSwitch'), true);

           // The platform comes back before the retry that is due 2 s after the failure at
           // 14 s: that retry succeeds and the poll goes back to every 2 s.
           await env.service.platform.command('clear QueryInfo');
           await advance(6500);
           assert.deepEqual((await gaps()).slice(4), [2000, 2000, 2000]);
           assert.equal(await page.evaluate(() => window.noticeCount), fetches);
           assert.equal(await page.textContent('#ledStatus'), '已开启');
           assert.equal(await page.isEnabled('#ledSwitch'), true);
           assert.equal(await page.isChecked('#ledSwitch'), true);
         } finally {
           await env.service.platform.command('clear QueryInfo');
         }
         await page.context().close();
       });
  test('hidden, the page stops polling; shown again, it fetches at once and polls again',
       async () => {
         await env.service.platform.command('led off');
         const page = await openPage(env.browser);
              const {settle, advance, times} = await watchLed(page);
         await page.goto(env.service.baseURL + '/');
         await settle();
         await advance(2250);
         assert.deepEqual(await times(), [0, 2000]);

         await setVisible(page, false);
         await advance(7000);
         assert.deepEqual(await times(), [0, 2000]);

         // Shown at 9250: the state and the tasks at once, then the poll every 2 s.
         await env.service.platform.command('led on');
         await setVisible(page, true);
         await settle();
         await advance(4000);
         assert.deepEqual(await times(), [0, 2000, 9250, 11250, 13250]);
         assert.equal(await page.evaluate(() => window.scheduleFetches.length), 2);
         assert.equal(await page.textContent('#ledStatus'), '已开启');
         await page.context().close();
       });

  test('a failure while a retry waits schedules no second retry', async () => {
    const page = await openPage(env.browser);
    const {settle, advance, times} = await watchLed(page);
    await env.service.platform.command('fail QueryInfo');
    try {
      await page.goto(env.service.baseURL + '/');
      await settle();
      // Shown again at 500 while the retry (due at 2000) waits: that fetch fails too.
      await advance(500);
      await setVisible(page, true);
      await settle();
      await advance(7000);
      assert.deepEqual(await times(), [0, 500, 2000, 7000]);
      assert.equal(await page.evaluate(() => window.noticeCount), 4);
    } finally {
      await env.service.platform.command('clear QueryInfo');
    }
    await page.context().close();
  });
});


describe('page chrome', () => {
  test('the theme is dark by default, switches, and is kept across a reload', async () => {
    const page = await openMain();
    const theme = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    assert.equal(await theme(), 'dark');
    assert.equal(await page.isVisible('.drawing-dark'), true);
    assert.equal(await page.isVisible('.drawing-light'), false);

    await page.click('#themeToggle');
    assert.equal(await theme(), 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
    assert.equal(await page.isVisible('.drawing-light'), true);

    await page.reload();
    await page.waitForLoadState('networkidle');
    assert.equal(await theme(), 'light');
    assert.equal(await page.isVisible('.drawing-dark'), false);
    await page.context().close();
  });

  test('notices: kind icon, shown after 10 ms, closed after 3000 ms, gone 300 ms later',
       async () => {
         const page = await openPage(env.browser);
         await answer(page, 'GET', '/api/schedules', {status: 500, body: ''});
         await freezeClock(page);
         await page.goto(env.service.baseURL + '/');
         const notice = page.locator('.notification', {hasText: '获取定时任务失败'});
         await notice.waitFor();
         assert.equal(await notice.locator('.notification-icon').getAttribute('class'),
                      'ri-error-warning-line notification-icon');
         assert.equal(await notice.getAttribute('class'), 'notification error');
         await page.clock.runFor(10);
         assert.equal(await notice.getAttribute('class'), 'notification error show');
         await page.clock.runFor(2980);
         assert.equal(await notice.getAttribute('class'), 'notification error show');
         await page.clock.runFor(20);
         assert.equal(await notice.getAttribute('class'), 'notification error');
         await page.clock.runFor(270);
         assert.equal(await notice.count(), 1);
         await page.clock.runFor(30);
         assert.equal(await notice.count(), 0);
         await page.context().close();
       });

  test('logout asks, then shows "退出中..." and goes to /logout', async () => {
    const page = await openMain();
    const questions = [];
    page.once('dialog', (d) => {
      questions.push(d.message());
      d.dismiss();
    });
    await page.click('#logoutBtn');
    assert.deepEqual(questions, ['确定要退出登录吗？']);
    assert.equal(page.url(), env.service.baseURL + '/');

    // A "no content" answer leaves the page where it is, so that it can be looked at.
    await page.route((u) => u.pathname === '/logout', (route) => route.fulfill({status: 204}));
    const leaving = page.waitForRequest((r) => new URL(r.url()).pathname === '/logout');
    page.once('dialog', (d) => d.accept());
    await page.click('#logoutBtn', {noWaitAfter: true});
    await leaving;
    assert.equal(await page.isDisabled('#logoutBtn'), true);
    assert.equal(await page.textContent('#logoutBtn'), '退出中...');
    assert.equal(await page.locator('#logoutBtn i.ri-loader-4-line').count(), 1);
    await page.context().close();
  });
});
