// The login page as the real service renders it, with and without login settings.
'use strict';

const {describe, test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {LOGIN_ENV, launchBrowser, openPage, startService} = require('./lib/harness');

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

async function openLogin(service, query = '') {
  const page = await openPage(browser, {user: null});
  await page.goto(service.baseURL + '/login' + query);
  return page;
}

describe('without login settings', () => {
  let service;
  before(async () => {
    service = await startService();
  });
  after(async () => {
    if (service) await service.stop();
  });

  test('shows the inactive button and the footer about the missing configuration', async () => {
    const page = await openLogin(service);
    assert.equal(await page.title(), '登录 - Lumora');
    assert.equal(await page.textContent('.login-card h1'), 'Lumora');
    assert.equal(await page.textContent('.login-subtitle'), '请使用您的账户登录以继续');
    assert.equal(await page.locator('.login-logo i').getAttribute('class'), 'ri-lightbulb-flash-line');
    const button = page.locator('#loginUnavailable');
    assert.equal((await button.textContent()).trim(), 'OIDC 未配置');
    assert.equal(await button.isDisabled(), true);
    assert.equal(await button.locator('i').getAttribute('class'), 'ri-error-warning-line');
    assert.deepEqual(await page.locator('.login-footer p').allTextContents(),
                     ['OIDC 认证未配置', '请联系管理员配置认证系统或使用 Header 认证']);
    assert.equal(await page.locator('a').count(), 0);
    assert.equal(await page.isVisible('#loginError'), false);
    await page.context().close();
  });

  test('a page without identity is sent here with the not-configured text', async () => {
    const page = await openPage(browser, {user: null});
    await page.goto(service.baseURL + '/');
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).search,
                 '/login?error=oidc_not_configured');
    assert.equal(await page.textContent('#loginErrorText'),
                 'OIDC认证未配置，请联系管理员或使用Header认证');
    await page.context().close();
  });
});

describe('with login settings', () => {
  let service;
  before(async () => {
    service = await startService({env: LOGIN_ENV});
  });
  after(async () => {
    if (service) await service.stop();
  });

  test('shows the login link to the login route and its footer', async () => {
    const page = await openLogin(service);
    const link = page.locator('a#loginLink');
    assert.equal(await link.getAttribute('href'), '/auth/oidc/login');
    assert.equal(await link.textContent().then((t) => t.trim()), '使用 OIDC 登录');
    assert.equal(await link.locator('i.ri-login-circle-line').count(), 1);
    assert.equal(await page.isVisible('#loginLoader'), false);
    assert.deepEqual(await page.locator('.login-footer p').allTextContents(),
                     ['通过 OIDC 统一身份认证系统登录', '安全、便捷、统一管理']);
    assert.equal(await page.isVisible('#loginError'), false);
    await page.context().close();
  });

  test('the error parameter picks the text; mark-up is shown as text', async () => {
    const cases = [
      ['access_denied', '访问被拒绝，请检查您的权限'],
      ['invalid_request', '请求无效，请重试'],
      ['server_error', '服务器错误，请稍后重试'],
      ['token_failed', '登录失败: token_failed'],
      ['<img src=x onerror="window.hacked=1">', '登录失败: <img src=x onerror="window.hacked=1">'],
    ];
    for (const [code, text] of cases) {
      const page = await openLogin(service, '?error=' + encodeURIComponent(code));
      assert.equal(await page.isVisible('#loginError'), true, code);
      assert.equal(await page.textContent('#loginErrorText'), text);
      assert.equal(await page.locator('#loginError img').count(), 0);
      assert.equal(await page.evaluate(() => window.hacked), undefined);
      assert.equal(await page.isVisible('#loginLink'), true, code);
      await page.context().close();
    }
  });

  test('oidc_not_configured shows its text and hides the login link', async () => {
    const page = await openLogin(service, '?error=oidc_not_configured');
    assert.equal(await page.textContent('#loginErrorText'),
                 'OIDC认证未配置，请联系管理员或使用Header认证');
    assert.equal(await page.isVisible('#loginError'), true);
    assert.equal(await page.isHidden('#loginLink'), true);
    await page.context().close();
  });

  test('a click waits for the provider and gives the button back after 5000 ms', async () => {
    const page = await openPage(browser, {user: null});
    await page.clock.install({time: new Date('2026-03-02T08:00:00Z')});
    await page.clock.pauseAt(new Date('2026-03-02T08:00:01Z'));
    await page.goto(service.baseURL + '/login?error=server_error');
    // The provider does not take over: an answer without content leaves the page in place.
    await page.route((u) => u.pathname === '/auth/oidc/login', (r) => r.fulfill({status: 204}));
    const leaving = page.waitForRequest((r) => new URL(r.url()).pathname === '/auth/oidc/login');
    await page.click('#loginLink', {noWaitAfter: true});
    await leaving;

    const state = () => page.evaluate(() => ({
      text: document.getElementById('loginText').textContent,
      loader: !document.getElementById('loginLoader').hidden,
      clickable: getComputedStyle(document.getElementById('loginLink')).pointerEvents !== 'none',
      error: document.getElementById('loginError').hidden ? null :
                                                          document.getElementById('loginErrorText').textContent,
    }));
    assert.deepEqual(await state(), {text: '正在跳转...', loader: true, clickable: false, error: null});
    assert.equal(await page.locator('#loginLoader').evaluate((e) => getComputedStyle(e).animationDuration), '1s');
    await page.clock.runFor(4990);
    assert.deepEqual(await state(), {text: '正在跳转...', loader: true, clickable: false, error: null});
    await page.clock.runFor(10);
    assert.deepEqual(await state(), {
      text: '使用 OIDC 登录', loader: false, clickable: true, error: '登录超时，请检查网络连接或重试',
    });
    await page.context().close();
  });

  test('the stored theme is applied; context menu and developer-tools keys are suppressed',
       async () => {
         const page = await openPage(browser, {user: null, theme: 'light'});
         await page.goto(service.baseURL + '/login');
         assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')),
                      'light');
         const prevented = await page.evaluate(() => {
           const fire = (event) => !document.body.dispatchEvent(event);
           const key = (init) => fire(new KeyboardEvent('keydown', Object.assign({bubbles: true, cancelable: true}, init)));
           return {
             menu: fire(new MouseEvent('contextmenu', {bubbles: true, cancelable: true})),
             f12: key({key: 'F12'}),
             inspector: key({key: 'I', ctrlKey: true, shiftKey: true}),
             source: key({key: 'u', ctrlKey: true}),
             typing: key({key: 'i'}),
           };
         });
         assert.deepEqual(prevented, {menu: true, f12: true, inspector: true, source: true, typing: false});
         await page.context().close();
       });
});
