// The push-settings page served by the real service; the settings API is answered with
// fixtures, except in the first test, where the page works against the real API and database.
'use strict';

const {execFileSync} = require('node:child_process');
const path = require('node:path');
const {test} = require('node:test');
const assert = require('node:assert/strict');
const {openPage, answer, noticeTexts, useServiceAndBrowser} = require('./lib/harness');

const DEFAULT_ON = '{{.Name}} 任务执行成功，灯已开启';
const DEFAULT_OFF = '{{.Name}} 任务执行成功，灯已关闭';

const env = useServiceAndBrowser();

// Opens the page with GET answered by `config` and POST by `saveReply`; resolves with the
// page and the list of POSTed bodies once the form has been filled (or the fetch failed).
async function openSettings(config, saveReply = {json: {message: '配置已保存'}}) {
  const page = await openPage(env.browser);
  await answer(page, 'GET', '/api/serverchan/config', config);
  const posts = await answer(page, 'POST', '/api/serverchan/config', saveReply);
  await page.goto(env.service.baseURL + '/config.html');
  await page.waitForLoadState('networkidle');
  return {page, posts};
}

async function form(page) {
  return {
    enabled: await page.isChecked('#enabled'),
    sendKey: await page.inputValue('#sendKey'),
    onTemplate: await page.inputValue('#onTemplate'),
    offTemplate: await page.inputValue('#offTemplate'),
  };
}

// The send key as stored, read past the API (which only ever shows its mask).
function storedKey() {
  const db = path.join(env.service.dir, 'lumora.db');
  return execFileSync('sqlite3', [db, 'SELECT send_key FROM server_chan_configs'], {encoding: 'utf8'}).trim();
}

// Saves the form, checks the stored key, reloads the page and gives the form as it came back.
async function saveAndReload(page) {
  await page.click('#saveConfigBtn');
  await page.locator('#notifications', {hasText: '配置保存成功'}).waitFor();
  assert.equal(storedKey(), 'SCT123456TsecretKey');
  await page.reload();
  await page.waitForLoadState('networkidle');
  return form(page);
}

test('against the real API: saves, reloads with the masked key, saves again keeping the key', async () => {
  const page = await openPage(env.browser);
  await page.goto(env.service.baseURL + '/config.html');
  await page.waitForLoadState('networkidle');
  // Nothing stored yet: the API's fallback settings.
  assert.deepEqual(await form(page), {
    enabled: false, sendKey: '',
    onTemplate: 'Vesmor{{.Name}} 任务于{{ .Time }}执行成功，灯已开启',
    offTemplate: 'Vesmor{{.Name}} 任务于{{ .Time }}执行成功，灯已关闭',
  });

  await page.click('.toggle-row');
  await page.fill('#sendKey', 'SCT123456TsecretKey');
  await page.fill('#onTemplate', '{{.Name}} 开灯了');
  assert.deepEqual(await saveAndReload(page), {
    enabled: true, sendKey: 'SCT1******', onTemplate: '{{.Name}} 开灯了',
    offTemplate: 'Vesmor{{.Name}} 任务于{{ .Time }}执行成功，灯已关闭',
  });

  // Saving with the key as shown keeps the stored key.
  await page.fill('#offTemplate', '{{.Name}} 关灯了');
  assert.deepEqual(await saveAndReload(page), {
    enabled: true, sendKey: 'SCT1******', onTemplate: '{{.Name}} 开灯了', offTemplate: '{{.Name}} 关灯了',
  });

  // A refused body is reported with the API's own text.
  const reply = await page.evaluate(async () => {
    const r = await fetch('/api/serverchan/config', {method: 'POST', body: '{"enabled":"yes"}'});
    return {status: r.status, body: await r.json()};
  });
  assert.equal(reply.status, 400);
  assert.match(reply.body.error, /"enabled"/);
  assert.equal(storedKey(), 'SCT123456TsecretKey');
  await page.context().close();
});

test('the page: title, fields, masked key', async () => {
  const {page} = await openSettings({json: {enabled: false, sendKey: '', onTemplate: 'a', offTemplate: 'b'}});
  assert.equal(await page.title(), 'Lumora - 配置');
  assert.equal(await page.textContent('.config-card h2'), 'Server酱配置');
  assert.equal(await page.getAttribute('#sendKey', 'type'), 'password');
  assert.equal(await page.getAttribute('#sendKey', 'placeholder'), '请输入Server酱的SendKey');
  assert.equal(await page.getAttribute('#onTemplate', 'rows'), '3');
  assert.equal(await page.getAttribute('#offTemplate', 'placeholder'), '请输入关灯通知模板');
  assert.equal(await page.getAttribute('#homeLink', 'href'), '/');
  assert.equal(await page.getAttribute('#homeLink', 'aria-label'), '首页');
  await page.context().close();
});

test('empty templates fill with the defaults, and saving posts them', async () => {
  const {page, posts} = await openSettings({json: {enabled: true, sendKey: 'SCT123', onTemplate: '', offTemplate: ''}});
  assert.deepEqual(await form(page), {
    enabled: true, sendKey: 'SCT123', onTemplate: DEFAULT_ON, offTemplate: DEFAULT_OFF,
  });
  await page.click('#saveConfigBtn');
  await page.locator('#notifications', {hasText: '配置保存成功'}).waitFor();
  assert.equal(posts.length, 1);
  assert.equal(posts[0].headers['content-type'], 'application/json');
  assert.deepEqual(posts[0].body, {
    enabled: true, sendKey: 'SCT123', onTemplate: DEFAULT_ON, offTemplate: DEFAULT_OFF,
  });
  await page.context().close();
});

test('missing members read as off and empty; typed values are posted as typed', async () => {
  const {page, posts} = await openSettings({json: {}});
  assert.deepEqual(await form(page), {
    enabled: false, sendKey: '', onTemplate: DEFAULT_ON, offTemplate: DEFAULT_OFF,
  });
  await page.click('.toggle-row');
  await page.fill('#sendKey', ' key with blanks ');
  await page.fill('#onTemplate', '{{.Name}} 开了 <b>{{.Time}}</b>\n第二行');
  await page.fill('#offTemplate', '');
  await page.click('#saveConfigBtn');
  await page.locator('#notifications', {hasText: '配置保存成功'}).waitFor();
  assert.deepEqual(posts[0].body, {
    enabled: true, sendKey: ' key with blanks ', onTemplate: '{{.Name}} 开了 <b>{{.Time}}</b>\n第二行',
    offTemplate: '',
  });
  await page.context().close();
});

test('the browser refuses to save an empty key', async () => {
  const {page, posts} = await openSettings({json: {enabled: true, sendKey: ''}});
  await page.click('#saveConfigBtn');
  assert.equal(await page.evaluate(() => document.getElementById('sendKey').validity.valueMissing), true);
  await page.fill('#sendKey', 'k');
  await page.click('#saveConfigBtn');
  await page.locator('#notifications', {hasText: '配置保存成功'}).waitFor();
  assert.equal(posts.length, 1);
  await page.context().close();
});

test('a refused save shows "配置保存失败: " with the error as text and keeps the form', async () => {
  const cases = [
    [{status: 500, json: {error: '保存配置失败: disk <b>full</b>'}}, '配置保存失败: 保存配置失败: disk <b>full</b>'],
    [{status: 400, json: {error: 'json: cannot unmarshal'}}, '配置保存失败: json: cannot unmarshal'],
    [{status: 502, body: '<html>bad gateway</html>', contentType: 'text/html'}, '配置保存失败: 保存配置失败'],
  ];
  for (const [reply, text] of cases) {
    const {page} = await openSettings({json: {enabled: false, sendKey: 'k1', onTemplate: 'on', offTemplate: 'off'}}, reply);
    await page.fill('#onTemplate', '改过的');
    await page.click('#saveConfigBtn');
    await page.locator('.notification.error').waitFor();
    assert.deepEqual(await noticeTexts(page), [text]);
    assert.equal(await page.locator('#notifications b').count(), 0);
    assert.deepEqual(await form(page), {enabled: false, sendKey: 'k1', onTemplate: '改过的', offTemplate: 'off'});
    await page.context().close();
  }
});

test('a failed fetch says "获取配置失败" and leaves the form empty', async () => {
  for (const reply of [{status: 500, json: {error: 'x'}}, {status: 200, body: '<html></html>', contentType: 'text/html'}]) {
    const {page} = await openSettings(reply);
    await page.locator('#notifications', {hasText: '获取配置失败'}).waitFor();
    assert.deepEqual(await form(page), {enabled: false, sendKey: '', onTemplate: '', offTemplate: ''});
    await page.context().close();
  }
});

test('the theme button switches the stored theme shared with the main page', async () => {
  const {page} = await openSettings({json: {}});
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  await page.click('#themeToggle');
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
  await answer(page, 'GET', '/api/schedules', {json: []});
  await page.goto(env.service.baseURL + '/');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
  await page.context().close();
});
