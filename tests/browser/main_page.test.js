// The main page in Chromium: user card, LED switch and its poll, the task list and editor.
// Pages, scripts, the user information and the LED come from the real service and the fake
// platform; the schedule API is answered with fixtures.
'use strict';

const {describe, test} = require('node:test');
const assert = require('node:assert/strict');
const {openPage, answer, noticeTexts, useServiceAndBrowser} = require('./lib/harness');

const env = useServiceAndBrowser();

function task(fields) {
  return Object.assign({
    id: '0b3f1c2e-4a5d-4e6f-8a9b-0c1d2e3f4a5b',
    name: '任务',
    hour: 22,
    minute: 0,
    enabled: true,
    repeatDays: [1, 2, 3, 4, 5],
    creatorId: 'admin',
    allowEdit: false,
    operation: 'on',
    notifyViaServerChan: false,
    createdAt: '2026-01-01T00:00:00Z',
    lastModified: '2026-01-01T00:00:00Z',
  }, fields);
}

// Opens the main page with the task list answered by `tasks` (an array, or a function that
// gives the array for each GET). Resolves once the page has drawn its list.
async function openMain(tasks = [], options = {}) {
  const page = await openPage(env.browser, options);
  const list = typeof tasks === 'function' ? tasks : () => tasks;
  page.scheduleGets = await answer(page, 'GET', '/api/schedules', () => ({json: list()}));
  if (options.beforeLoad) await options.beforeLoad(page);
  await page.goto(env.service.baseURL + '/');
  await page.waitForFunction(() => document.querySelector('#ledStatus').textContent !== '加载中...');
  await page.waitForFunction(
      (n) => document.querySelectorAll('.task-item').length === n ||
          (n === 0 && !document.querySelector('#emptyState').hidden),
      list().length);
  return page;
}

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
    const page = await openMain([], {user: 'admin'});
    await page.locator('#userName').filter({hasText: 'Admin'}).waitFor();
    assert.equal(await page.textContent('#userName'), '您好！ Admin (admin)');
    assert.equal(await page.textContent('#userRole'), '角色: 管理员');
    assert.equal(await page.isVisible('#userRole'), true);
    await page.context().close();
  });

  test('a user the platform does not know has no detail: icon, fallback name, no role line',
       async () => {
         const page = await openMain([], {user: 'nobody'});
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
      const page = await openMain([], {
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
    const page = await openMain([], {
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
    const page = await openMain([], {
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
    await answer(page, 'GET', '/api/schedules', {json: []});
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
         await answer(page, 'GET', '/api/schedules', {json: []});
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
         await answer(page, 'GET', '/api/schedules', {json: []});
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
    await answer(page, 'GET', '/api/schedules', {json: []});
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

describe('task list', () => {
  test('time, operation, repeat text, creator and notification mark', async () => {
    const rows = [
      {days: [1, 2, 3, 4, 5], repeat: '工作日'},
      {days: [5, 4, 3, 2, 1], repeat: '工作日'},
      {days: [0, 6], repeat: '周日, 周六'},
      {days: [1, 2, 3, 4, 5, 6], repeat: '周一, 周二, 周三, 周四, 周五, 周六'},
      {days: [1, 2, 3, 4, 6], repeat: '周一, 周二, 周三, 周四, 周六'},
      {days: [6, 5, 4, 3, 2, 1, 0], repeat: '每天'},
      {days: null, repeat: '无重复'},
      {days: [], repeat: '无重复'},
    ];
    const ops = [
      ['on', '开灯', 'ri-lightbulb-flash-line'], ['off', '关灯', 'ri-lightbulb-line'],
      ['shutdown', '关机', 'ri-shut-down-fill'], ['reboot', '重启', 'ri-restart-fill'],
      ['blink', '未知', 'ri-question-mark'],
    ];
    const tasks = rows.map((r, i) => task({
      id: 'id-' + i, name: 'T' + i, repeatDays: r.days, hour: i, minute: 5 * i,
      operation: ops[i % ops.length][0], creatorId: i === 1 ? '' : 'c' + i,
      notifyViaServerChan: i === 0, enabled: i !== 2,
    }));
    delete tasks[3].hour;  // a missing hour reads as 0
    const page = await openMain(tasks);
    const items = page.locator('.task-item');
    for (let i = 0; i < rows.length; i++) {
      const item = items.nth(i);
      const meta = await item.locator('.task-meta-item').allTextContents();
      const op = ops[i % ops.length];
      const hour = i === 3 ? '00' : String(i).padStart(2, '0');
      assert.deepEqual(meta, [
        hour + ':' + String(5 * i).padStart(2, '0'), op[1], rows[i].repeat,
        i === 1 ? '未知' : 'c' + i, i === 0 ? '已启用通知' : '未启用通知',
      ], 'task ' + i);
      assert.equal(await item.locator('.task-name').textContent(), 'T' + i);
      assert.equal(await item.locator('.task-meta-item').nth(1).locator('i').getAttribute('class'), op[2]);
      assert.equal(await item.locator('.task-switch input').isChecked(), i !== 2);
    }
    assert.equal(await items.first().locator('.notify').evaluate((e) => e.classList.contains('active')), true);
    assert.equal(await page.isVisible('#emptyState'), false);
    await page.context().close();
  });

  test('no tasks draws the empty state', async () => {
    const page = await openMain([]);
    assert.equal(await page.isVisible('#emptyState'), true);
    assert.match(await page.textContent('#emptyState'), /暂无定时任务，点击右上角添加/);
    await page.context().close();
  });

  test('a failed task fetch says "获取定时任务失败"', async () => {
    const page = await openPage(env.browser);
    await answer(page, 'GET', '/api/schedules', {status: 302, body: '<html></html>', contentType: 'text/html'});
    await page.goto(env.service.baseURL + '/');
    await page.locator('#notifications', {hasText: '获取定时任务失败'}).waitFor();
    await page.context().close();
  });

  test('a task named with mark-up shows it as text and makes no element', async () => {
    const name = '<img src=x onerror="window.hacked=1"><b>粗</b>';
    const page = await openMain([task({name, creatorId: '<script>window.hacked=2</script>'})]);
    assert.equal(await page.locator('.task-name').textContent(), name);
    assert.equal(await page.locator('#taskList img, #taskList b, #taskList script').count(), 0);
    assert.ok((await page.locator('.task-meta').textContent()).includes('<script>window.hacked=2</script>'));
    await page.click('.task-actions .edit');
    assert.equal(await page.inputValue('#taskName'), name);
    assert.equal(await page.evaluate(() => window.hacked), undefined);
    await page.context().close();
  });
});

describe('task changes', () => {
  test('the enable switch sends the eight keys, flips "enabled" and keeps the rest', async () => {
    let enabled = true;
    const t = task({
      name: '晚安', hour: 23, minute: 45, repeatDays: [0, 6], allowEdit: true,
      operation: 'off', notifyViaServerChan: true,
    });
    const page = await openMain(() => [Object.assign({}, t, {enabled})]);
    const puts = await answer(page, 'PUT', '/api/schedules/' + t.id, (req, body) => {
      enabled = body.enabled;
      return {json: Object.assign({}, t, {enabled})};
    });
    await page.click('.task-switch');
    await page.locator('#notifications', {hasText: '任务已禁用'}).waitFor();
    assert.equal(puts.length, 1);
    assert.equal(puts[0].headers['content-type'], 'application/json');
    assert.deepEqual(puts[0].body, {
      name: '晚安', hour: 23, minute: 45, repeatDays: [0, 6], allowEdit: true,
      enabled: false, notifyViaServerChan: true, operation: 'off',
    });
    // The list was fetched again and shows the new state.
    assert.equal(page.scheduleGets.length, 2);
    assert.equal(await page.isChecked('.task-switch input'), false);

    await page.click('.task-switch');
    await page.locator('#notifications', {hasText: '任务已启用'}).waitFor();
    assert.equal(puts[1].body.enabled, true);
    assert.equal(puts[1].body.notifyViaServerChan, true);
    await page.context().close();
  });

  test('the enable switch fills missing keys and goes back when refused', async () => {
    const t = {id: 'x1', name: '只有名字', enabled: false};
    const page = await openMain([t]);
    const cases = [
      [{status: 403, json: {error: '无权修改此任务'}}, '更新任务状态失败: 无权修改此任务'],
      [{status: 500, body: ''}, '更新任务状态失败: 更新任务状态失败'],
    ];
    for (const [reply, text] of cases) {
      await page.unroute((u) => u.pathname === '/api/schedules/x1');
      const puts = await answer(page, 'PUT', '/api/schedules/x1', reply);
      await page.click('.task-switch');
      await page.locator('#notifications', {hasText: text}).waitFor();
      assert.deepEqual(puts[0].body, {
        name: '只有名字', hour: 0, minute: 0, repeatDays: [], allowEdit: false, enabled: true,
        notifyViaServerChan: false, operation: 'on',
      });
      assert.equal(await page.isChecked('.task-switch input'), false);
    }
    await page.context().close();
  });

  test('delete asks first and only a confirmed delete is sent', async () => {
    let tasks = [task({id: 'd1', name: '删我'})];
    const page = await openMain(() => tasks);
    const deletes = await answer(page, 'DELETE', '/api/schedules/d1', () => {
      tasks = [];
      return {json: {message: '任务已删除'}};
    });
    const questions = [];
    let accept = false;
    page.on('dialog', (d) => {
      questions.push([d.type(), d.message()]);
      accept ? d.accept() : d.dismiss();
    });

    await page.click('.task-actions .danger');
    await page.waitForFunction(() => true);
    assert.deepEqual(questions, [['confirm', '确定要删除这个任务吗？']]);
    assert.equal(deletes.length, 0);

    accept = true;
    await page.click('.task-actions .danger');
    await page.locator('#notifications', {hasText: '任务已删除'}).waitFor();
    assert.equal(deletes.length, 1);
    assert.equal(deletes[0].body, undefined);
    assert.equal(await page.isVisible('#emptyState'), true);
    await page.context().close();
  });

  test('a refused delete shows the server error or the fallback text', async () => {
    const page = await openMain([task({id: 'd2'})]);
    page.on('dialog', (d) => d.accept());
    let reply = {status: 403, json: {error: '只有创建者可以删除'}};
    await answer(page, 'DELETE', '/api/schedules/d2', () => reply);
    await page.click('.task-actions .danger');
    await page.locator('#notifications', {hasText: '删除任务失败: 只有创建者可以删除'}).waitFor();
    reply = {status: 500, body: 'oops'};
    await page.click('.task-actions .danger');
    await page.locator('#notifications', {hasText: '删除任务失败: 删除任务失败'}).waitFor();
    assert.equal(await page.locator('.task-item').count(), 1);
    await page.context().close();
  });
});

describe('editor', () => {
  test('adding: defaults, chips in weekday order, POST body, list fetched again', async () => {
    let tasks = [];
    const page = await openMain(() => tasks);
    const posts = await answer(page, 'POST', '/api/schedules', (req, body) => {
      tasks = [task(Object.assign({id: 'n1'}, body))];
      return {status: 201, json: tasks[0]};
    });
    await page.click('#addTaskBtn');
    assert.equal(await page.textContent('#modalTitle'), '添加定时任务');
    assert.equal(await page.inputValue('#taskTime'), '22:00');
    assert.equal(await page.inputValue('#taskOperation'), 'on');
    assert.equal(await page.isChecked('#taskEnabled'), true);
    assert.equal(await page.isChecked('#allowEdit'), false);
    assert.equal(await page.isChecked('#notifyServerChan'), false);
    assert.equal(await page.locator('.day-chip.selected').count(), 0);

    await page.fill('#taskName', '周末早起');
    await page.fill('#taskTime', '07:05');
    await page.selectOption('#taskOperation', 'reboot');
    for (const day of ['六', '日', '三']) await page.click(`.day-chip:text-is("${day}")`);
    await page.click('.day-chip:text-is("三")');  // a second click unselects
    await page.click('.toggle-row:has-text("Server酱通知")');
    await page.click('#saveBtn');
    await page.locator('#notifications', {hasText: '任务已创建'}).waitFor();

    assert.equal(posts.length, 1);
    assert.equal(posts[0].headers['content-type'], 'application/json');
    assert.deepEqual(posts[0].body, {
      name: '周末早起', hour: 7, minute: 5, repeatDays: [0, 6], allowEdit: false, enabled: true,
      notifyViaServerChan: true, operation: 'reboot',
    });
    assert.equal(await page.isHidden('#taskModal'), true);
    assert.equal(await page.locator('.task-item').count(), 1);
    await page.context().close();
  });

  test('editing fills the form from the task and PUTs to its path', async () => {
    const t = task({
      id: 'e1', name: '旧名', hour: 6, minute: 30, repeatDays: [2, 4], allowEdit: true,
      enabled: false, notifyViaServerChan: true, operation: 'shutdown',
    });
    const page = await openMain([t]);
    const puts = await answer(page, 'PUT', '/api/schedules/e1', {json: t});
    await page.click('.task-actions .edit');
    assert.equal(await page.textContent('#modalTitle'), '编辑定时任务');
    assert.equal(await page.inputValue('#taskName'), '旧名');
    assert.equal(await page.inputValue('#taskTime'), '06:30');
    assert.equal(await page.inputValue('#taskOperation'), 'shutdown');
    assert.deepEqual(await page.locator('.day-chip.selected').allTextContents(), ['二', '四']);
    assert.equal(await page.isChecked('#allowEdit'), true);
    assert.equal(await page.isChecked('#taskEnabled'), false);
    assert.equal(await page.isChecked('#notifyServerChan'), true);

    await page.fill('#taskName', '新名');
    await page.click('#saveBtn');
    await page.locator('#notifications', {hasText: '任务已更新'}).waitFor();
    assert.deepEqual(puts[0].body, {
      name: '新名', hour: 6, minute: 30, repeatDays: [2, 4], allowEdit: true, enabled: false,
      notifyViaServerChan: true, operation: 'shutdown',
    });

    // The add button afterwards starts from an empty form again.
    await page.click('#addTaskBtn');
    assert.equal(await page.inputValue('#taskName'), '');
    assert.equal(await page.locator('.day-chip.selected').count(), 0);
    assert.equal(await page.isChecked('#taskEnabled'), true);
    assert.equal(await page.isChecked('#notifyServerChan'), false);
    await page.context().close();
  });

  test('a refused save keeps the editor open and shows why', async () => {
    const page = await openMain([task({id: 'e2'})]);
    const cases = [
      ['POST', '/api/schedules', '#addTaskBtn', {status: 400, json: {error: 'bad <b>json</b>'}},
       '保存任务失败: bad <b>json</b>'],
      ['POST', '/api/schedules', '#addTaskBtn', {status: 500, body: ''}, '保存任务失败: 创建任务失败'],
      ['PUT', '/api/schedules/e2', '.task-actions .edit', {status: 500, json: {}},
       '保存任务失败: 更新任务失败'],
    ];
    for (const [method, path, opener, reply, text] of cases) {
      await answer(page, method, path, reply);
      await page.click(opener);
      await page.fill('#taskName', '名字');
      await page.click('#saveBtn');
      await page.locator('.notification-message', {hasText: text}).waitFor();
      assert.equal(await page.isVisible('#taskModal'), true);
      assert.equal(await page.locator('#notifications b').count(), 0);
      await page.click('#cancelBtn');
    }
    await page.context().close();
  });

  test('the editor closes on its button, 取消, a click outside and Escape', async () => {
    const page = await openMain([]);
    const closers = [
      () => page.click('#modalClose'),
      () => page.click('#cancelBtn'),
      () => page.mouse.click(5, 5),
      () => page.keyboard.press('Escape'),
    ];
    for (const close of closers) {
      await page.click('#addTaskBtn');
      assert.equal(await page.isVisible('#taskModal'), true);
      await close();
      assert.equal(await page.isHidden('#taskModal'), true);
    }
    // A click inside the editor does not close it.
    await page.click('#addTaskBtn');
    await page.click('#modalTitle');
    assert.equal(await page.isVisible('#taskModal'), true);
    await page.context().close();
  });
});

describe('page chrome', () => {
  test('the theme is dark by default, switches, and is kept across a reload', async () => {
    const page = await openMain([]);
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
    const page = await openMain([]);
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
