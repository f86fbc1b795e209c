// The main page's task list and editor in Chromium, against the real service's task API on
// a database of its own. A few replies that the service never gives (a task without its keys,
// failures without an error text) are answered in the page.
'use strict';

const {describe, test} = require('node:test');
const assert = require('node:assert/strict');
const {openPage, answer, useServiceAndBrowser} = require('./lib/harness');
const {mainPageHelpers} = require('./lib/main_page');

const env = useServiceAndBrowser();
const {
  newUser, api, storedTasks, seed, openMain, reload, watchRequests, task, openWithList,
} = mainPageHelpers(env);

describe('task list', () => {
  test('time, operation, repeat text, creator and notification mark', async () => {
    const user = newUser();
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
    ];
    await seed(user, rows.map((r, i) => ({
      name: 'T' + i, repeatDays: r.days, hour: i, minute: 5 * i, operation: ops[i % ops.length][0],
      notifyViaServerChan: i === 0, enabled: i !== 2,
    })));
    const page = await openMain({user});
    const items = page.locator('.task-item');
    for (let i = 0; i < rows.length; i++) {
      const item = items.nth(i);
      const meta = await item.locator('.task-meta-item').allTextContents();
      const op = ops[i % ops.length];
      assert.deepEqual(meta, [
        String(i).padStart(2, '0') + ':' + String(5 * i).padStart(2, '0'), op[1], rows[i].repeat,
        user, i === 0 ? '已启用通知' : '未启用通知',
      ], 'task ' + i);
      assert.equal(await item.locator('.task-name').textContent(), 'T' + i);
      assert.equal(await item.locator('.task-meta-item').nth(1).locator('i').getAttribute('class'), op[2]);
      assert.equal(await item.locator('.task-switch input').isChecked(), i !== 2);
    }
    assert.equal(await items.first().locator('.notify').evaluate((e) => e.classList.contains('active')), true);
    assert.equal(await page.isVisible('#emptyState'), false);
    await page.context().close();
  });

  test('values the service never sends: an unknown operation, no hour, no creator', async () => {
    const t = task({id: 'x1', name: 'U', operation: 'blink', creatorId: '', minute: 7});
    delete t.hour;
    const page = await openWithList([t]);
    assert.deepEqual(await page.locator('.task-meta-item').allTextContents(),
                     ['00:07', '未知', '工作日', '未知', '未启用通知']);
    assert.equal(await page.locator('.task-meta-item').nth(1).locator('i').getAttribute('class'),
                 'ri-question-mark');
    await page.context().close();
  });

  test('no tasks draws the empty state', async () => {
    const page = await openMain({user: newUser()});
    assert.equal(await page.isVisible('#emptyState'), true);
    assert.match(await page.textContent('#emptyState'), /暂无定时任务，点击右上角添加/);
    await page.context().close();
  });

  test('other users\' tasks are listed after the own ones while they allow edits', async () => {
    const me = newUser();
    const other = newUser();
    await seed(other, [{name: '别人的共享', allowEdit: true}, {name: '别人的私有'}]);
    await seed(me, [{name: '我的'}]);
    const page = await openMain({user: me});
    assert.deepEqual(await page.locator('.task-name').allTextContents(), ['我的', '别人的共享']);
    assert.deepEqual(await page.locator('.task-item').nth(1).locator('.task-meta-item').nth(3).textContent(),
                     other);
    await page.context().close();
  });

  test('a failed task fetch says "获取定时任务失败"', async () => {
    // What the page gets once its session has ended: the login page instead of JSON.
    const page = await openPage(env.browser);
    await answer(page, 'GET', '/api/schedules', {status: 302, body: '<html></html>', contentType: 'text/html'});
    await page.goto(env.service.baseURL + '/');
    await page.locator('#notifications', {hasText: '获取定时任务失败'}).waitFor();
    await page.context().close();
  });

  test('a task named with mark-up shows it as text and makes no element', async () => {
    const name = '<img src=x onerror="window.hacked=1"><b>粗</b>';
    const user = newUser('<script>window.hacked=2</script>');
    await seed(user, [{name}]);
    const page = await openMain({user});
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
  test('a task created, edited, toggled and deleted in the page; each change survives a reload',
       async () => {
         const user = newUser();
         const page = await openMain({user});
         page.on('dialog', (d) => d.accept());

         await page.click('#addTaskBtn');
         assert.equal(await page.getAttribute('#taskName', 'maxlength'), '256');
         await page.fill('#taskName', '晚上关灯');
         await page.fill('#taskTime', '21:30');
         await page.selectOption('#taskOperation', 'off');
         for (const day of ['一', '三', '五']) await page.click(`.day-chip:text-is("${day}")`);
         await page.click('#saveBtn');
         await page.locator('#notifications', {hasText: '任务已创建'}).waitFor();
         await reload(page, user);
         assert.equal(await page.textContent('.task-name'), '晚上关灯');
         assert.deepEqual(await page.locator('.task-meta-item').allTextContents(),
                          ['21:30', '关灯', '周一, 周三, 周五', user, '未启用通知']);
         assert.equal(await page.isChecked('.task-switch input'), true);

         await page.click('.task-actions .edit');
         await page.fill('#taskName', '深夜关机');
         await page.fill('#taskTime', '23:05');
         await page.selectOption('#taskOperation', 'shutdown');
         await page.click('.day-chip:text-is("三")');
         await page.click('.toggle-row:has-text("Server酱通知")');
         await page.click('#saveBtn');
         await page.locator('#notifications', {hasText: '任务已更新'}).waitFor();
         await reload(page, user);
         assert.equal(await page.textContent('.task-name'), '深夜关机');
         assert.deepEqual(await page.locator('.task-meta-item').allTextContents(),
                          ['23:05', '关机', '周一, 周五', user, '已启用通知']);

         await page.click('.task-switch');
         await page.locator('#notifications', {hasText: '任务已禁用'}).waitFor();
         await reload(page, user);
         assert.equal(await page.isChecked('.task-switch input'), false);
         assert.equal(await page.textContent('.task-name'), '深夜关机');
         const [stored] = await storedTasks(user);
         assert.equal(stored.enabled, false);
         assert.equal(stored.notifyViaServerChan, true);

         await page.click('.task-actions .danger');
         await page.locator('#notifications', {hasText: '任务已删除'}).waitFor();
         await reload(page, user);
         assert.equal(await page.isVisible('#emptyState'), true);
         assert.deepEqual(await storedTasks(user), []);
         await page.context().close();
       });

  test('the enable switch sends the eight keys, flips "enabled" and keeps the rest', async () => {
    const user = newUser();
    const [t] = await seed(user, [{
      name: '晚安', hour: 23, minute: 45, repeatDays: [0, 6], allowEdit: true, enabled: true,
      operation: 'off', notifyViaServerChan: true,
    }]);
    const page = await openMain({user});
    const gets = watchRequests(page, 'GET', '/api/schedules');
    const puts = watchRequests(page, 'PUT', '/api/schedules/');
    await page.click('.task-switch');
    await page.locator('#notifications', {hasText: '任务已禁用'}).waitFor();
    assert.equal(puts.length, 1);
    assert.equal(puts[0].path, '/api/schedules/' + t.id);
    assert.equal(puts[0].headers['content-type'], 'application/json');
    assert.deepEqual(puts[0].body, {
      name: '晚安', hour: 23, minute: 45, repeatDays: [0, 6], allowEdit: true,
      enabled: false, notifyViaServerChan: true, operation: 'off',
    });
    // The list was fetched again and shows the new state.
    assert.equal(gets.length, 1);
    assert.equal(await page.isChecked('.task-switch input'), false);

    await page.click('.task-switch');
    await page.locator('#notifications', {hasText: '任务已启用'}).waitFor();
    assert.equal(puts[1].body.enabled, true);
    const [stored] = await storedTasks(user);
    assert.equal(stored.enabled, true);
    assert.equal(stored.notifyViaServerChan, true);
    await page.context().close();
  });

  test('a switch refused by the service goes back and shows why', async () => {
    const user = newUser();
    const [t] = await seed(user, [{name: '被删了', enabled: true}]);
    const page = await openMain({user});
    // Deleted behind the page's back: the service cannot find it any more.
    await api('DELETE', '/api/schedules/' + t.id, user);
    await page.click('.task-switch');
    await page.locator('#notifications', {
      hasText: '更新任务状态失败: 更新任务失败: failed to get schedule: ent: schedule not found',
    }).waitFor();
    assert.equal(await page.isChecked('.task-switch input'), true);
    await page.context().close();
  });

  test('the enable switch fills missing keys; a refusal without a text has the fallback', async () => {
    const t = {id: 'x1', name: '只有名字', enabled: false};
    const page = await openWithList([t]);
    const puts = await answer(page, 'PUT', '/api/schedules/x1', {status: 500, body: ''});
    await page.click('.task-switch');
    await page.locator('#notifications', {hasText: '更新任务状态失败: 更新任务状态失败'}).waitFor();
    assert.deepEqual(puts[0].body, {
      name: '只有名字', hour: 0, minute: 0, repeatDays: [], allowEdit: false, enabled: true,
      notifyViaServerChan: false, operation: 'on',
    });
    assert.equal(await page.isChecked('.task-switch input'), false);
    await page.context().close();
  });

  test('delete asks first and only a confirmed delete is sent', async () => {
    const user = newUser();
    await seed(user, [{name: '删我'}]);
    const page = await openMain({user});
    const deletes = watchRequests(page, 'DELETE', '/api/schedules/');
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
    assert.equal((await storedTasks(user)).length, 1);

    accept = true;
    await page.click('.task-actions .danger');
    await page.locator('#notifications', {hasText: '任务已删除'}).waitFor();
    assert.equal(deletes.length, 1);
    assert.equal(deletes[0].body, null);
    assert.equal(await page.isVisible('#emptyState'), true);
    assert.deepEqual(await storedTasks(user), []);
    await page.context().close();
  });

  test('a refused delete shows the service\'s error, or the fallback text', async () => {
    const owner = newUser();
    const user = newUser();
    await seed(owner, [{name: '别人的', allowEdit: true}]);
    const page = await openMain({user});
    page.on('dialog', (d) => d.accept());
    await page.click('.task-actions .danger');
    await page.locator('#notifications', {
      hasText: '删除任务失败: 删除任务失败: only the creator can delete this schedule',
    }).waitFor();
    assert.equal(await page.locator('.task-item').count(), 1);
    assert.equal((await storedTasks(owner)).length, 1);

    await answer(page, 'DELETE', '/api/schedules/' + (await storedTasks(owner))[0].id,
                 {status: 500, body: 'oops'});
    await page.click('.task-actions .danger');
    await page.locator('.notification-message', {hasText: /^删除任务失败: 删除任务失败$/}).waitFor();
    assert.equal(await page.locator('.task-item').count(), 1);
    await page.context().close();
  });
});

describe('editor', () => {
  test('adding: defaults, chips in weekday order, POST body, list fetched again', async () => {
    const user = newUser();
    const page = await openMain({user});
    const posts = watchRequests(page, 'POST', '/api/schedules');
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
    const [stored] = await storedTasks(user);
    assert.deepEqual(
        [stored.name, stored.hour, stored.minute, stored.repeatDays, stored.operation, stored.creatorId],
        ['周末早起', 7, 5, [0, 6], 'reboot', user]);
    await page.context().close();
  });

  test('editing fills the form from the task and PUTs to its path', async () => {
    const user = newUser();
    const [t] = await seed(user, [{
      name: '旧名', hour: 6, minute: 30, repeatDays: [2, 4], allowEdit: true, enabled: false,
      notifyViaServerChan: true, operation: 'shutdown',
    }]);
    const page = await openMain({user});
    const puts = watchRequests(page, 'PUT', '/api/schedules/');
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
    assert.equal(puts[0].path, '/api/schedules/' + t.id);
    assert.deepEqual(puts[0].body, {
      name: '新名', hour: 6, minute: 30, repeatDays: [2, 4], allowEdit: true, enabled: false,
      notifyViaServerChan: true, operation: 'shutdown',
    });
    assert.equal(await page.textContent('.task-name'), '新名');

    // The add button afterwards starts from an empty form again.
    await page.click('#addTaskBtn');
    assert.equal(await page.inputValue('#taskName'), '');
    assert.equal(await page.locator('.day-chip.selected').count(), 0);
    assert.equal(await page.isChecked('#taskEnabled'), true);
    assert.equal(await page.isChecked('#notifyServerChan'), false);
    await page.context().close();
  });

  test('a save refused by the service keeps the editor open and shows why', async () => {
    const user = newUser();
    const [t] = await seed(user, [{name: '快没了'}]);
    const page = await openMain({user});
    await api('DELETE', '/api/schedules/' + t.id, user);
    await page.click('.task-actions .edit');
    await page.fill('#taskName', '名字');
    await page.click('#saveBtn');
    await page.locator('.notification-message', {
      hasText: '保存任务失败: 更新任务失败: failed to get schedule: ent: schedule not found',
    }).waitFor();
    assert.equal(await page.isVisible('#taskModal'), true);
    await page.context().close();
  });

  test('a refused save without an error text, or with mark-up in it', async () => {
    const page = await openWithList([task({id: 'e2'})]);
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
    const page = await openMain({user: newUser()});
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
