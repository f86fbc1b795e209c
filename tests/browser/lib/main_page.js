// The main page's tests: requests to the service's task API as a given user, pages opened once
// their task list is drawn, and task lists answered in the page for replies the service never
// gives. mainPageHelpers(env) binds them to the service of the calling test file.
'use strict';

const assert = require('node:assert/strict');
const {afterEach} = require('node:test');
const {openPage, answer} = require('./harness');

function mainPageHelpers(env) {
  // Every task test has a user of its own, whose tasks no other test sees; what it leaves is
  // deleted afterwards, so that its shared tasks do not show in later lists either.
  const usedUsers = [];
  function newUser(suffix = '') {
    const user = 'tasks-' + (usedUsers.length + 1) + suffix;
    usedUsers.push(user);
    return user;
  }

  // One request to the service's task API as user: {status, json}.
  async function api(method, path, user, body) {
    const headers = {'x-qv-user-id': user};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const reply = await fetch(env.service.baseURL + path, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await reply.text();
    return {status: reply.status, json: text ? JSON.parse(text) : undefined};
  }

  async function storedTasks(user) {
    const reply = await api('GET', '/api/schedules', user);
    assert.equal(reply.status, 200);
    return reply.json;
  }

  // Creates the tasks through the API, in order; gives them as the service answered.
  async function seed(user, bodies) {
    const created = [];
    for (const body of bodies) {
      const reply = await api('POST', '/api/schedules', user, body);
      assert.equal(reply.status, 201);
      created.push(reply.json);
    }
    return created;
  }

  afterEach(async () => {
    for (const user of usedUsers) {
      for (const t of await storedTasks(user)) {
        if (t.creatorId === user) await api('DELETE', '/api/schedules/' + t.id, user);
      }
    }
  });

  // Waits until the page has drawn a list of n tasks (or the empty state for none).
  function listDrawn(page, n) {
    return page.waitForFunction(
        (count) => document.querySelectorAll('.task-item').length === count ||
            (count === 0 && !document.querySelector('#emptyState').hidden),
        n);
  }

  // Opens the main page as options.user (default "admin") and resolves once the page has drawn
  // the user's list as the service has it.
  async function openMain(options = {}) {
    const page = await openPage(env.browser, options);
    if (options.beforeLoad) await options.beforeLoad(page);
    const count = (await storedTasks(options.user || 'admin')).length;
    await page.goto(env.service.baseURL + '/');
    await page.waitForFunction(() => document.querySelector('#ledStatus').textContent !== '加载中...');
    await listDrawn(page, count);
    return page;
  }

  // Reloads the page and waits for the user's list as the service has it.
  async function reload(page, user) {
    const count = (await storedTasks(user)).length;
    await page.reload();
    await listDrawn(page, count);
  }

  // The JSON bodies of the page's requests with method to paths beginning with prefix.
  function watchRequests(page, method, prefix) {
    const seen = [];
    page.on('request', (r) => {
      if (r.method() === method && new URL(r.url()).pathname.startsWith(prefix)) {
        seen.push({path: new URL(r.url()).pathname, headers: r.headers(), body: r.postDataJSON()});
      }
    });
    return seen;
  }

  // A schedule object as the service writes it, for the replies answered in the page.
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

  // Opens the main page with the task list answered in the page by `tasks` (an array, or a
  // function that gives the array for each GET).
  async function openWithList(tasks, options = {}) {
    const page = await openPage(env.browser, options);
    const list = typeof tasks === 'function' ? tasks : () => tasks;
    page.scheduleGets = await answer(page, 'GET', '/api/schedules', () => ({json: list()}));
    await page.goto(env.service.baseURL + '/');
    await page.waitForFunction(() => document.querySelector('#ledStatus').textContent !== '加载中...');
    await listDrawn(page, list().length);
    return page;
  }

  return {newUser, api, storedTasks, seed, listDrawn, openMain, reload, watchRequests, task, openWithList};
}

module.exports = {mainPageHelpers};
